// reg_common: host set-up operations shared by the Quorvane registration
// programs.
//
// Every operation is a free function that reads the host or a remote service
// and returns a plain value. Operations documented as "fatal" write one
// message to standard output and end the process with exit status 1 when
// they cannot go on; nothing of the caller runs after that.
//
// Log records go to the spdlog logger named "root". Register your own "root"
// logger (any sinks, any level) before the first call to receive them; when
// none is registered by the first record, the library registers one that
// writes warnings and errors to standard error as LEVEL:root:message.
//
// The library keeps no state and starts no threads; it is not meant to be
// called from several threads at once.
#ifndef REG_COMMON_HPP_
#define REG_COMMON_HPP_

#include <sys/types.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Marks the operations below as the library's interface: the library is
// built with every other name hidden, and a shared libreg_common exports
// these alone.
#define REG_COMMON_EXPORT __attribute__((visibility("default")))

namespace reg_common {

// One address of an adapter: its text form (dotted quad for IPv4, the
// inet_ntop form without a zone for IPv6) and its prefix length in bits.
struct AdapterAddress {
  std::string ip;
  int network_prefix;
};

// A network adapter as the host enumerates it, with all of its addresses.
struct Adapter {
  std::string name;
  std::vector<AdapterAddress> ips;
};

// The outcome of one command run by run_cmd. returncode is the exit status,
// or the number of the signal that ended the command, negated.
struct CommandResult {
  int returncode;
  std::string stdout;
  std::string stderr;
};

// The release record of one network version: bundle keys to bundle URLs.
using ProductMetadata = nlohmann::json;

// ---- Platform and privilege checks ----------------------------------------

// True when the machine hardware name (uname) contains "arm" (case
// sensitive): armv7l is ARM, aarch64 and x86_64 are not. Never fails.
REG_COMMON_EXPORT bool arm_check();

// Returns when the effective user id is 0. Fatal otherwise.
REG_COMMON_EXPORT void root_check();

// Returns when /usr/lib/systemd/systemd or /bin/systemd is a regular file
// (symbolic links followed). Fatal otherwise.
REG_COMMON_EXPORT void systemd_check();

// Returns when /usr/sbin/ufw is a regular file (links followed). Fatal
// otherwise.
REG_COMMON_EXPORT void ufw_check();

// ---- Command runner and service control -----------------------------------

// Runs cmd (program first, looked up in PATH; no shell) in the folder cwd
// with the caller's environment and standard input, capturing standard
// output and standard error. Returns the outcome for failed commands too; a
// program that cannot be started gives status 127 (not found) or 126
// (cannot be run) with the reason in stderr; so does, with 126, a command
// whose output there is no memory to hold, which is then ended. Never
// throws.
REG_COMMON_EXPORT CommandResult run_cmd(const std::vector<std::string>& cmd,
                                        const std::string& cwd = "/");

// Enables and starts ("start") or disables and stops ("stop") a systemd
// unit. Returns (0, "Action Sucessful"), or the second command's status and
// its standard error text. Any other action runs nothing and returns a
// non-zero status with a message naming it.
REG_COMMON_EXPORT std::pair<int, std::string> manage_services(const std::string& service_name,
                                                              const std::string& action);

// ---- File helpers -- none of them ever passes a failure to the caller -----

// Creates directory_path with its parents unless something is present there;
// only the last folder gets exactly `permissions`. Reports a failure on
// standard output and returns.
REG_COMMON_EXPORT void create_directory(const std::string& directory_path,
                                        mode_t permissions = 0755);

// Writes content to path + name (joined with no separator) and sets its mode
// to exactly `permissions`: a new file, flushed and renamed over the one
// there only once whole, so that a failure leaves that one as it was.
// Returns the full path whether or not the write succeeded; a failure shows
// only as a debug record.
REG_COMMON_EXPORT std::string create_file(const std::string& name, const std::string& path,
                                          const std::string& content = "",
                                          mode_t permissions = 0644);

// Deletes the entry at path when present (a symbolic link itself, never its
// target). Reports a failure on standard output and returns.
REG_COMMON_EXPORT void remove_file(const std::string& path);

// ---- Adapter discovery -----------------------------------------------------

// Every adapter of the host except "lo", in interface-index order, each with
// its IPv4 and IPv6 addresses. May be empty.
REG_COMMON_EXPORT std::vector<Adapter> get_adapter_list();

// Returns when the host has exactly one adapter besides "lo" and that
// adapter at most two addresses. Fatal otherwise, with the message of
// reg_type ("router" or "tunnel") or one saying no adapter was found.
REG_COMMON_EXPORT void adapter_count_check(const std::string& reg_type);

// Chooses (address, adapter name, prefix length): the first address of the
// first adapter besides "lo", or, with an override, the last address of any
// adapter ("lo" included) whose text equals the override. Fatal when nothing
// fits.
REG_COMMON_EXPORT std::tuple<std::string, std::string, int> tunnler_adapter_check(
    const std::optional<std::string>& adapter_override = std::nullopt);

// True when value is a dotted-quad IPv4 address (fields 0-255, leading zeros
// allowed; one final line feed tolerated).
REG_COMMON_EXPORT bool ip_check(const std::string& value);

// ---- Reachability and the controller certificate --------------------------

// One IPv4 TCP connection attempt bounded by `timeout` seconds. True when the
// port accepted it, or when QV_PORT_BYPASS equals `port` as text (no
// connection then). False on any failure; writes nothing.
REG_COMMON_EXPORT bool check_port(const std::string& ip_host, const std::string& port,
                                  double timeout);

// Up to two check_port attempts of 2 seconds, with a 1-second pause after
// each failed one.
REG_COMMON_EXPORT bool check_host(const std::string& ip_host, const std::string& port);

// True when controller_host equals a DNS name of the certificate presented
// on port 443, or occurs inside its subject common name. Fatal otherwise.
// The host's addresses are raced, each starting 250 ms after the one before
// (at once when that one failed); connection and handshake take at most
// 10 seconds.
REG_COMMON_EXPORT bool check_controller_certificate(const std::string& controller_host);

// ---- Controller version and release metadata ------------------------------

// Asks controller_url + "/edge/v1/version" for the controller's version and
// returns it with its leading "v" cut. Fatal on any failure. Like the next,
// the query ends within 60 seconds, and an answer over 4 MiB, nested deeper
// than 512 levels or too large for memory cannot be read.
REG_COMMON_EXPORT std::string get_yult_controller_version(const std::string& controller_url);

// Asks the management gateway for the release record of `version`. Fatal on
// any failure.
REG_COMMON_EXPORT ProductMetadata get_oxa_product_metadata(const std::string& version);

// Returns the bundle URL under key_name ("yultBinaryBundleLinuxAMD64" is
// read as "yultBinaryBundleLinuxARM" on ARM). Fatal when it is missing.
REG_COMMON_EXPORT std::string parse_metadata(const ProductMetadata& product_metadata,
                                             bool arm_machine, const std::string& key_name);

// ---- Bundle and login-message downloads -----------------------------------

// Fetches the bundle into /opt/quorvane/yult/ and extracts yult, and
// yult-router and yult-tunnel where their folders exist, each renamed over
// the old program only once the whole archive has been read. Fatal on
// failure, the programs in place then left as they were.
REG_COMMON_EXPORT void download_bundle(const std::string& bundle_download_url);

// Refreshes /etc/profile.d/qv_login_msg.sh, replacing it only with a script
// that holds no NUL byte and that /bin/sh -n accepts. Warns on failure and
// returns.
REG_COMMON_EXPORT void download_qvhelp();

// ---- DNS and firewall ------------------------------------------------------

// Points systemd-resolved at adapter_ip through a drop-in file and restarts
// systemd-networkd and systemd-resolved. Refuses an address holding a line
// break.
REG_COMMON_EXPORT void dns_setup(const std::string& adapter_ip);

// Allows inbound port/protocol through ufw from the local network of
// adapter_ip/adapter_prefix (source "local") or from anywhere ("any"). Any
// other source does nothing. For "local", an address and prefix length that
// form no interface address are reported on standard output and nothing is
// run.
REG_COMMON_EXPORT void ufw_add_rules(const std::string& adapter_ip, int adapter_prefix,
                                     const std::string& port, const std::string& protocol,
                                     const std::string& source);

}  // namespace reg_common

#endif  // REG_COMMON_HPP_
