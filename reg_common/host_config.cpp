// DNS through a systemd-resolved drop-in and inbound rules through ufw.
#include "reg_common/host_config_internal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "reg_common.hpp"
#include "reg_common/log_internal.hpp"

namespace reg_common {

using base::StdoutErrorLine;
using base::StdoutLine;

std::optional<std::string> LocalNetwork(const std::string& address, int prefix) {
  if (address.find('\0') != std::string::npos) return std::nullopt;
  unsigned char bytes[16] = {};
  int family = AF_INET;
  int width = 32;
  if (::inet_pton(AF_INET, address.c_str(), bytes) != 1) {
    if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return std::nullopt;
    family = AF_INET6;
    width = 128;
  }
  if (prefix < 0 || prefix > width) return std::nullopt;
  for (int bit = prefix; bit < width; ++bit)
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
  return std::string(text) + "/" + std::to_string(prefix);
}

bool IsOneDnsEntry(const std::string& address) {
  return !base::HoldsControl(address) && address.find(' ') == std::string::npos;
}

namespace {

// Writes the refusal of a firewall rule whose piece (named by what) holds a
// control character, and returns true; returns false for a clean piece. The
// piece's text is not written: it is what must not reach standard output.
bool RefusedForControlCharacter(const char* what, const std::string& piece) {
  if (!base::HoldsControl(piece)) return false;
  StdoutErrorLine(std::string("The ") + what +
                  " holds a control character; no firewall rule added");
  return true;
}

}  // namespace

void dns_setup(const std::string& adapter_ip) {
  // Anything that breaks the address out of its one entry would add lines or
  // servers of the caller's choosing to resolved's configuration. The message
  // is the one callers know from the line breaks, whatever the character.
  if (!IsOneDnsEntry(adapter_ip)) {
    StdoutErrorLine("The DNS server address holds a line break; DNS is left unchanged");
    return;
  }
  // Does nothing when the folder is already there.
  create_directory("/usr/lib/systemd/resolved.conf.d");
  create_file("01-quorvane.conf", "/usr/lib/systemd/resolved.conf.d/",
              "#Quorvane Added file\n[Resolve]\nDNS=" + adapter_ip + "\n");
  LogDebug("Successfully created %s", {"/usr/lib/systemd/resolved.conf.d/01-quorvane.conf"});
  LogDebug("Restarting network service to apply dns changes");
  run_cmd({"systemctl", "restart", "systemd-networkd"});
  run_cmd({"systemctl", "restart", "systemd-resolved"});
}

void ufw_add_rules(const std::string& adapter_ip, int adapter_prefix, const std::string& port,
                   const std::string& protocol, const std::string& source) {
  // A control character in a piece would reach the echoed lines as it is (a
  // line feed forges a "-Running command:" line of its own) and ufw's
  // arguments (a NUL cuts one): the rule is refused before anything is
  // written or run. The address is a piece of the local rule only.
  if (source == "local") {
    if (RefusedForControlCharacter("address", adapter_ip) ||
        RefusedForControlCharacter("port", port) ||
        RefusedForControlCharacter("protocol", protocol))
      return;
    std::optional<std::string> local = LocalNetwork(adapter_ip, adapter_prefix);
    if (!local) {
      StdoutErrorLine("Address " + adapter_ip + " with prefix length " +
                      std::to_string(adapter_prefix) +
                      " is not an interface address; no firewall rule added");
      return;
    }
    const std::string& network = *local;
    StdoutLine("Adding firewall rule to allow inbound " + port + " from local network");
    StdoutLine("-Running command: ufw allow from " + network + " to any port " + port + " proto " +
               protocol);
    LogDebug("Local subnet: %s", {network});
    run_cmd({"ufw", "allow", "from", network, "to", "any", "port", port, "proto", protocol});
  } else if (source == "any") {
    if (RefusedForControlCharacter("port", port) ||
        RefusedForControlCharacter("protocol", protocol))
      return;
    std::string rule = port + "/" + protocol;
    StdoutLine("Adding firewall rule to allow inbound " + port + " from anywhere");
    StdoutLine("-Running command: ufw allow " + rule);
    run_cmd({"ufw", "allow", rule});
  }
}

}  // namespace reg_common
