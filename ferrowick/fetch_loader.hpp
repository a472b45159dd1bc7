// The download code, loaded only when the copy needs a refresh, so that a
// start with a fresh copy loads none of libcurl or OpenSSL.
#ifndef FERROWICK_FETCH_LOADER_HPP_
#define FERROWICK_FETCH_LOADER_HPP_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ferrowick/module.hpp"

namespace ferrowick {

// One fetch of the copy: the address, the file the body goes to, and the
// validators of the copy in place, sent so that an unchanged build is
// answered with a 304.
struct FetchRequest {
  std::string url;
  int fd = -1;
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
  // The release keys; empty when releases are not signed.
  std::string public_keys;
  // The timestamp of the last release signature accepted (0: none): a
  // release signed earlier is refused as a downgrade.
  std::uint64_t rollback_floor = 0;
  // The copy in place and the signature file kept for it, when releases are
  // signed: a 304 is checked against them, and a release older than the
  // kept signature is refused when the copy verifies against it.
  int copy_fd = -1;
  std::optional<std::string> copy_signature;
  // The same build at each mirror (origin and the same path), tried in
  // order after url when an attempt fails to connect, times out, or is
  // answered 404, 429 or 5xx.
  std::vector<std::string> mirror_urls;
  // Which address the validators belong to (0: url, i: mirror_urls[i - 1]);
  // they are sent to that one alone, as an ETag from one server means
  // nothing to another.
  std::size_t validators_from = 0;
  // The refresh's own proxy, no_proxy list and trust store; unset: the
  // environment's proxy settings and the platform's trust store.
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  std::optional<std::string> ca_file;
  // How many more rounds over the addresses after a round of transient
  // failures only (0 to 5).
  int retries = 0;
};

// What the repository answered besides the body.
struct FetchAnswer {
  // Set when a 304 was refused because the copy does not verify against
  // its signature (the reason): the build was then fetched whole.
  std::optional<std::string> copy_refused;
  bool not_modified = false;  // a 304: nothing was written to fd
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // With signed releases, for a body: its signature file, verified, and
  // the timestamp of its trusted comment.
  std::optional<std::string> signature;
  std::uint64_t signature_timestamp = 0;
  // Which address answered (0: url, i: mirror_urls[i - 1]): on success the
  // one the build or the 304 came from, on failure the last one tried.
  std::size_t answered = 0;
  // The HTTP status of that answer; 0 when none arrived.
  long http_status = 0;
  // On failure: true when no address gave a trustworthy answer at all (each
  // attempt failed to connect, timed out, or was answered 429 or 5xx, or
  // the disk was full), so that a copy in place may still be run; false for
  // any other failure, a refused signature or downgrade among them.
  bool unreachable = false;
};

// Opens the download module beside the launcher (see FERROWICK_MODULE_PATH)
// and sets *fetch to its entry point. It loads only a regular file (run as
// root, one owned by root that group and others cannot write), checked on
// the file opened without following a link or waiting for a writer, as for
// the copy. Returns false with *error set when the module cannot be opened
// or loaded; for a module it refuses (a FIFO in its place among them),
// *refused is set too and *error is "<module path> must be owned by root
// and not writable by group or others".
bool LoadFetchModule(ferrowick_fetch_fn* fetch, std::string* error, bool* refused);

// Streams request.url into request.fd through the module's entry point,
// hashed, checked against X-Checksum-Sha256 and synced, or takes a 304 when
// a validator was sent. With public keys, the body must verify against its
// signature file, signed no earlier than the rollback floor (or the copy's
// kept signature) and no more than a day ahead of the clock, and a 304
// counts only when the copy still verifies against the kept one: otherwise
// the module fetches the build whole and answer->copy_refused says why,
// whatever the outcome. Returns false with *error set when the fetch fails
// (or the module was built for another launcher); fd then holds whatever
// part arrived.
bool FetchWithModule(ferrowick_fetch_fn fetch, const FetchRequest& request, FetchAnswer* answer,
                     std::string* error);

}  // namespace ferrowick

#endif  // FERROWICK_FETCH_LOADER_HPP_
