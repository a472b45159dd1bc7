// The download module's part of the rollout and of revocation: what the
// host does with a release record it accepted (fetch/rollout.hpp), judged
// with the call's host id, rollout mode, previous copy and builds recorded
// bad (module.hpp), and the answer that says so. Internal to the module.
#ifndef FERROWICK_MODULE_HOST_HPP_
#define FERROWICK_MODULE_HOST_HPP_

#include <optional>
#include <string>
#include <vector>

#include "ferrowick/module.hpp"
#include "fetch/fetch.hpp"
#include "fetch/rollout.hpp"
#include "fetch/signature_format.hpp"

namespace ferrowick {

// What a call keeps across its addresses: the previous copy's SHA-256 once
// hashed, and whether any accepted record revoked the copy or the previous
// copy (which stays so whatever a later address answers).
struct HostContext {
  bool previous_hashed = false;
  std::optional<std::string> previous_sha256;
  bool copy_revoked = false;
  bool previous_revoked = false;
};

// One address's judgment, when a record was judged.
struct HostVerdict {
  std::optional<fetch::HostJudgment> judgment;
  // True when the attempt ends with the copies as they are (held back, or
  // the previous copy named): nothing was fetched.
  bool NothingFetched() const;
};

// Judges record, accepted at url, for the call's host, whose copy has
// copy_sha256 (none: no copy) and is named by the record or not (named).
// Returns nothing when the attempt goes on as before: the copy current
// when named, otherwise the build fetched. Otherwise returns the outcome
// that ends the attempt: kFetched with *verdict held back or naming the
// previous copy (*sha256 then the copy's or the build's), or kFailed with
// *description set (a build recorded bad, or revoked with no copy to run).
std::optional<fetch::FetchOutcome> JudgeRecordForHost(
    const ferrowick_fetch_call* call, const std::vector<fetch::PublicKey>* keys,
    const fetch::ReleaseRecord& record, const std::string& url,
    const std::optional<std::string>& copy_sha256, bool named, HostContext* host,
    HostVerdict* verdict, std::string* sha256, std::string* description);

// Fills the host's part of the answer out: verdict's (for an attempt that
// answered) and the revocations host saw.
void AnswerHost(const HostVerdict& verdict, const HostContext& host, ferrowick_fetch_out* out);

}  // namespace ferrowick

#endif  // FERROWICK_MODULE_HOST_HPP_
