// The host's id as the rollout's buckets take it: the 16 bytes of
// /etc/machine-id (systemd's), or of the id the launcher keeps beside the
// copy where that file gives none. Pure.
#ifndef BASE_HOST_ID_HPP_
#define BASE_HOST_ID_HPP_

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using HostId = std::array<unsigned char, 16>;

// The host id that the text of /etc/machine-id (or of a file of the same
// form) spells: 32 lower-case hexadecimal digits and a line feed, not all
// zeros. nullopt for anything else.
std::optional<HostId> ParseHostId(std::string_view text);

// id as ParseHostId reads it: 32 lower-case hexadecimal digits and a line
// feed.
std::string HostIdText(const HostId& id);

}  // namespace base

#endif  // BASE_HOST_ID_HPP_
