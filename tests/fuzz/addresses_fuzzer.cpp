// The address rules: LocalNetwork (the firewall's network of an interface
// address) and IsIpAddress (the TLS server-name rule) on any text.
//
// Input: the first byte, as a signed number, is the prefix length; the rest
// is the address text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "reg_common/host_config_internal.hpp"
#include "reg_common/reachability_internal.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  if (size == 0) return 0;
  int prefix = static_cast<int8_t>(data[0]);
  std::string address(reinterpret_cast<const char*>(data + 1), size - 1);

  bool is_address = reg_common::IsIpAddress(address);
  Require(reg_common::LocalNetwork(address, 0).has_value() == is_address,
          "LocalNetwork takes exactly the addresses IsIpAddress knows");
  std::optional<std::string> network = reg_common::LocalNetwork(address, prefix);
  if (!network) return 0;
  Require(is_address, "a network only of an address");

  // The network reads back: an address of the same family with no host bits
  // set, "/", the prefix length; and it is its own network.
  size_t slash = network->rfind('/');
  Require(slash != std::string::npos, "the network holds a /");
  std::string base = network->substr(0, slash);
  Require(network->substr(slash + 1) == std::to_string(prefix), "the prefix length follows the /");
  unsigned char given[16] = {};
  unsigned char cleared[16] = {};
  int family = ::inet_pton(AF_INET, address.c_str(), given) == 1 ? AF_INET : AF_INET6;
  if (family == AF_INET6) Require(::inet_pton(AF_INET6, address.c_str(), given) == 1, "IPv6 text");
  Require(::inet_pton(family, base.c_str(), cleared) == 1, "the network's address reads back");
  int width = family == AF_INET ? 32 : 128;
  Require(prefix >= 0 && prefix <= width, "the prefix length fits the family");
  for (int bit = 0; bit < width; ++bit) {
    bool set = cleared[bit / 8] & (0x80u >> (bit % 8));
    bool was = given[bit / 8] & (0x80u >> (bit % 8));
    Require(bit < prefix ? set == was : !set, "network bits kept, host bits cleared");
  }
  Require(reg_common::LocalNetwork(base, prefix) == network, "a network is its own network");
  return 0;
}
