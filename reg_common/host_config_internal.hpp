// The network arithmetic of the firewall rules: a pure function of its
// arguments (address text conversion only).
#ifndef REG_COMMON_HOST_CONFIG_INTERNAL_HPP_
#define REG_COMMON_HOST_CONFIG_INTERNAL_HPP_

#include <optional>
#include <string>

namespace reg_common {

// The network of the interface address address/prefix (IPv4 or IPv6): the
// address with its host bits cleared, "/" and the prefix length, e.g.
// "192.0.2.0/24" for ("192.0.2.57", 24). Nothing when address is no address
// text or prefix lies outside 0 to its width.
std::optional<std::string> LocalNetwork(const std::string& address, int prefix);

}  // namespace reg_common

#endif  // REG_COMMON_HOST_CONFIG_INTERNAL_HPP_
