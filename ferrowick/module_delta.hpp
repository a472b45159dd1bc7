// The download module's use of a delta (fetch/delta.hpp): the build that an
// accepted release record names, made from the copy in place and the delta
// the record lists from it, where the whole build would otherwise move.
// Everything here runs inside the module, with libzstd; the launcher never
// loads it.
#ifndef FERROWICK_MODULE_DELTA_HPP_
#define FERROWICK_MODULE_DELTA_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fetch/fetch.hpp"
#include "fetch/release_record.hpp"
#include "fetch/signature.hpp"

namespace ferrowick {

// What became of the delta of one attempt.
enum class DeltaUse {
  kUsed,     // the build is in the output file, checked and synced
  kNone,     // the record lists none from the copy (or there is no copy)
  kNotUsed,  // one is listed but failed: the output file is empty, the cause kept
};

// What BuildFromDelta works with: the accepted record's build at url,
// fetched over session; the copy in place (copy_fd -1: none) and its
// SHA-256; the output file, the build's own temporary file; the release
// keys its signature file must verify with.
struct DeltaRequest {
  fetch::Session* session = nullptr;
  std::string url;
  const fetch::ReleaseRecord* record = nullptr;
  int copy_fd = -1;
  std::optional<std::string> copy_sha256;
  int out_fd = -1;
  const std::vector<fetch::PublicKey>* keys = nullptr;
};

// What BuildFromDelta found: with kUsed, the build's verified signature
// file and its timestamp; the delta's length when one is listed; with
// kNotUsed, why it was not used.
struct DeltaBuild {
  std::string signature;
  std::int64_t timestamp = 0;
  std::uint64_t delta_size = 0;
  std::string cause;
};

// When request.record lists a delta from the copy: fetches the build's
// signature file, then the delta (request.url's DeltaUrl) into an unnamed
// file beside the copy (its body bound by the delta's length), checks its
// length and SHA-256 against the record, decodes it against the copy into
// request.out_fd, checks the result's length and SHA-256 and its signature
// as a whole build's are, and syncs it: kUsed. The rollback floor is the
// caller's to check, as for a whole build. kNone when no delta is listed
// (nothing asked); kNotUsed on any failure, out_fd then emptied and
// built->cause set. The copy is only read.
DeltaUse BuildFromDelta(const DeltaRequest& request, DeltaBuild* built);

// The text of a delta's use for the status: "used (N of M bytes)" with N
// the delta's length and M the build's, "not used: <cause>" or "none from
// the copy". Pure.
std::string DeltaText(DeltaUse use, std::uint64_t delta_size, std::uint64_t build_size,
                      const std::string& cause);

}  // namespace ferrowick

#endif  // FERROWICK_MODULE_DELTA_HPP_
