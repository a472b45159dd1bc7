// The host id the rollout's buckets are drawn from (base/host_id.hpp):
// /etc/machine-id's when it holds one, otherwise a random id made once and
// kept beside the copy. Read on the refresh path alone, and only with
// release records; it is never sent anywhere.
#ifndef FERROWICK_HOST_ID_HPP_
#define FERROWICK_HOST_ID_HPP_

#include <optional>
#include <string>

#include "base/host_id.hpp"

namespace ferrowick {

inline constexpr const char kMachineIdPath[] = "/etc/machine-id";
inline constexpr const char kHostIdPath[] = "/opt/quorvane/.fwick.id";
inline constexpr const char kHostIdName[] = ".fwick.id";

// The host id: that of /etc/machine-id when it is of its form
// (base::ParseHostId); otherwise the one at kHostIdPath when that is a
// regular file only root can write and of the same form; otherwise a new
// random one, kept there (ReplaceInFolder, mode 0600: written, synced,
// renamed, the folder synced). A new id that cannot be kept still serves
// this refresh, with a note on standard error, and the next refresh makes
// another. Nothing when no random bytes can be had.
std::optional<base::HostId> ReadHostId();

}  // namespace ferrowick

#endif  // FERROWICK_HOST_ID_HPP_
