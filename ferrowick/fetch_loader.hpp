// The download code, loaded only when the copy needs a refresh, so that a
// start with a fresh copy loads none of libcurl or OpenSSL.
#ifndef FERROWICK_FETCH_LOADER_HPP_
#define FERROWICK_FETCH_LOADER_HPP_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "ferrowick/module.hpp"

namespace ferrowick {

// The C++ form of a call's part in (struct ferrowick_fetch_in; module.hpp
// says what each field means): url and mirror_urls are its urls, the
// optional texts null when unset.
struct FetchRequest {
  std::string url;
  std::vector<std::string> mirror_urls;
  std::size_t validators_from = 0;
  int fd = -1;
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
  std::string public_keys;  // empty when releases are not signed
  std::uint64_t rollback_floor = 0;
  int copy_fd = -1;
  std::optional<std::string> copy_signature;
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  std::optional<std::string> ca_file;
  int retries = 0;
  std::uint64_t max_size = 0;  // 0: the module's build-time bound
  long deadline = 0;           // seconds; 0: none
  // With channel keys: the kept records and their signature files (the
  // state's, the files beside the copy), and the copy's SHA-256 when the
  // state still describes it.
  std::string channel_keys;  // empty: no release records
  std::optional<std::string> state_record;
  std::optional<std::string> state_record_signature;
  std::optional<std::string> kept_record;
  std::optional<std::string> kept_record_signature;
  std::optional<std::string> copy_sha256;
  // With channel keys: the host id (none: no rollout judged), the rollout
  // mode (FERROWICK_ROLLOUT_*), the previous good copy and its signature
  // file, and the builds recorded bad, one a line.
  std::optional<std::array<unsigned char, FERROWICK_FETCH_HOST_ID_SIZE>> host_id;
  int rollout = FERROWICK_ROLLOUT_FOLLOW;
  int previous_fd = -1;
  std::optional<std::string> previous_signature;
  std::string bad_builds;
};

// One address's cause of a failed fetch: its index (0 the repository's,
// then each mirror's) and the cause.
struct AddressCause {
  std::size_t address = 0;
  std::string cause;
};

// The C++ form of a call's part out (struct ferrowick_fetch_out), each
// has_ flag an optional: copy_refused is whole_cause when fetched_whole;
// unreachable is set on failure alone.
struct FetchAnswer {
  std::optional<std::string> copy_refused;
  bool not_modified = false;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> signature;
  std::uint64_t signature_timestamp = 0;
  std::size_t answered = 0;
  long http_status = 0;
  bool unreachable = false;
  // On failure: an address's answer refused, a stale record, whether the
  // copy verifies against its kept signature now, every address's cause.
  bool refused = false;
  bool stale = false;
  bool copy_verifies = false;
  std::vector<AddressCause> causes;
  // With channel keys: the copy named current by the accepted record, that
  // record and its signature file, its sequence and expiry (those of the
  // highest kept one on failure; 0 none), and the SHA-256 of the copy or
  // the build fetched.
  bool current = false;
  std::optional<std::string> record;
  std::optional<std::string> record_signature;
  std::int64_t release_sequence = 0;
  std::int64_t release_expires = 0;
  std::optional<std::string> copy_sha256;
  // With channel keys and a build fetched: what became of a delta from the
  // copy ("used (N of M bytes)", "not used: <cause>", "none from the copy").
  std::optional<std::string> delta;
  // With channel keys: the host held back (copy_sha256 the copy's), or the
  // record naming the previous copy; the host's bucket (with a rollout
  // line) and the rollout's basis points; and, on success and failure,
  // whether an accepted record revokes the copy or the previous copy.
  bool held_back = false;
  bool previous_current = false;
  std::optional<long> rollout_bucket;
  long rollout_bp = 0;
  bool copy_revoked = false;
  bool previous_revoked = false;
};

// Opens the download module beside the launcher (see FERROWICK_MODULE_PATH)
// and sets *fetch to its entry point. It loads only a regular file (run as
// root, one owned by root that group and others cannot write), checked on
// the file opened without following a link or waiting for a writer. Its
// folders are not walked as the copy's are: the module lies in the
// installation (or a build tree) that the launcher itself was started
// from, which a sandbox through a user namespace shows as nobody's. Returns
// false with *error set when the module cannot be opened or loaded; for a
// module it refuses (a FIFO in its place among them), *refused is set too
// and *error is base::RootOnlyRefusal of its path ("<module path> must be
// owned by root and not writable by group or others").
bool LoadFetchModule(ferrowick_fetch_fn* fetch, std::string* error, bool* refused);

// The check of LoadFetchModule without the load: opens the module into
// *file, its path in *path. Returns false as LoadFetchModule does (with
// *refused set for a module it refuses).
bool OpenFetchModule(base::ScopedFd* file, std::string* path, std::string* error, bool* refused);

// Calls the module's entry point fetch with request (ferrowick_fetch_to_fd,
// module.hpp) and fills *answer from what it answered. Returns false with
// *error set when the fetch fails (or the module was built for another
// launcher); request.fd then holds whatever part arrived.
bool FetchWithModule(ferrowick_fetch_fn fetch, const FetchRequest& request, FetchAnswer* answer,
                     std::string* error);

}  // namespace ferrowick

#endif  // FERROWICK_FETCH_LOADER_HPP_
