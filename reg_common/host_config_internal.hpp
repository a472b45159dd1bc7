// The network arithmetic of the firewall rules and the checks of the texts
// that go into the DNS drop-in and the firewall lines: pure functions of their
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

// True when address can stand on resolved's "DNS=" line as one entry: no
// control character (a NUL ends the line for resolved's parser as CR and LF
// do) and no blank (which starts another server). The empty text passes.
bool IsOneDnsEntry(const std::string& address);

}  // namespace reg_common

#endif  // REG_COMMON_HOST_CONFIG_INTERNAL_HPP_
