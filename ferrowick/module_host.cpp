/*
 * Turns the judgment of an accepted release record into the outcome of one fetch attempt and into
 * answer fields for the caller. JudgeRecordForHost gathers the host id, rollout mode, copy digests
 * and bad builds from the call, stores the judgment in the HostVerdict, and either lets the
 * attempt go on or ends it. The HostContext is shared between addresses, so the previous copy's
 * digest and the revocations seen carry over. AnswerHost then writes both into the answer.
 */
#include "ferrowick/module_host.hpp"

#include <cstdint>
#include <string_view>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "ferrowick/previous.hpp"
#include "fetch/naming.hpp"
#include "fetch/sha256.hpp"
#include "fetch/signature.hpp"

namespace ferrowick {
namespace {

fetch::RolloutMode ModeOf(int rollout) {
  switch (rollout) {
    case FERROWICK_ROLLOUT_EARLY: return fetch::RolloutMode::kEarly;
    case FERROWICK_ROLLOUT_LATE: return fetch::RolloutMode::kLate;
    // A value that is neither early nor late follows the rollout instead of failing the call.
    default: return fetch::RolloutMode::kFollow;
  }
}

// The SHA-256 texts of in.bad_builds, one a line; lines of another form
// skipped.
std::vector<std::string> BadBuildsOf(const ferrowick_fetch_in& in) {
  std::vector<std::string> builds;
  for (std::string_view line : base::Split(in.bad_builds ? in.bad_builds : "", '\n'))
    if (fetch::IsDigestText(line)) builds.emplace_back(line);
  return builds;
}

// The previous copy's SHA-256, hashed once for the call; nothing when there
// is none or it cannot be read.
const std::optional<std::string>& PreviousSha256(const ferrowick_fetch_in& in, HostContext* host) {
  if (host->previous_hashed) return host->previous_sha256;
  // Set before hashing, so a missing or unreadable previous copy is remembered too and not tried
  // again at the next address.
  host->previous_hashed = true;
  fetch::Sha256Digest digest;
  std::uint64_t size = 0;
  std::string ignored;
  if (in.previous_fd >= 0 && in.copy_fd >= 0 &&
      fetch::Sha256OfFile(in.previous_fd, &digest, &size, &ignored))
    host->previous_sha256 = base::HexText(digest.data(), digest.size());
  return host->previous_sha256;
}

// True when the previous copy may be put back as the record's build: with
// public keys, it still verifies against the signature file kept for it
// (it was accepted before, so the floor is not asked again).
bool PreviousVerifies(const ferrowick_fetch_in& in, const std::vector<fetch::PublicKey>* keys,
                      const std::string& url) {
  if (!keys) return true;
  // With keys, a missing signature file rules out the put-back, and the caller then fetches the
  // build instead.
  if (!in.previous_signature) return false;
  std::int64_t timestamp = 0;
  std::string ignored;
  return fetch::VerifyFileSignature(
      in.previous_fd, std::string_view(in.previous_signature, in.previous_signature_size), *keys,
      fetch::StoredName(url), &timestamp, &ignored);
}

}  // namespace

bool HostVerdict::NothingFetched() const {
  return judgment && (judgment->action == fetch::HostAction::kHeldBack ||
                      judgment->action == fetch::HostAction::kPutBackPrevious);
}

std::optional<fetch::FetchOutcome> JudgeRecordForHost(
    const ferrowick_fetch_call* call, const std::vector<fetch::PublicKey>* keys,
    const fetch::ReleaseRecord& record, const std::string& url,
    const std::optional<std::string>& copy_sha256, bool named, HostContext* host,
    HostVerdict* verdict, std::string* sha256, std::string* description) {
  const ferrowick_fetch_in& in = call->in;
  std::optional<fetch::HostId> id;
  // Only the exact value 1 counts; otherwise id stays empty and the record is judged without one.
  if (in.has_host_id == 1) {
    id.emplace();
    std::copy(std::begin(in.host_id), std::end(in.host_id), id->begin());
  }
  fetch::HostCopies copies;
  copies.copy = copy_sha256;
  copies.copy_named = named;
  // The previous copy matters only when the record does not simply name
  // the copy.
  if (!named || !record.revoked.empty()) copies.previous = PreviousSha256(in, host);
  fetch::HostJudgment judgment =
      fetch::JudgeForHost(record, ModeOf(in.rollout), id, copies, BadBuildsOf(in));
  // Combined with or, so a later record that revokes nothing cannot clear what an earlier one
  // reported.
  host->copy_revoked = host->copy_revoked || judgment.copy_revoked;
  host->previous_revoked = host->previous_revoked || judgment.previous_revoked;
  // Must come before the judgment is stored: otherwise NothingFetched and previous_current would
  // be true for an attempt that goes on to fetch.
  if (judgment.action == fetch::HostAction::kPutBackPrevious && !PreviousVerifies(in, keys, url))
    judgment.action = fetch::HostAction::kFetch;
  verdict->judgment = judgment;
  switch (judgment.action) {
    case fetch::HostAction::kCurrent:
    case fetch::HostAction::kFetch: return std::nullopt;
    case fetch::HostAction::kHeldBack:
      *sha256 = copy_sha256.value_or("");
      // Here kFetched means only that the attempt succeeded; NothingFetched tells that no build
      // was downloaded.
      return fetch::FetchOutcome::kFetched;
    case fetch::HostAction::kPutBackPrevious:
      *sha256 = record.sha256;
      return fetch::FetchOutcome::kFetched;
    case fetch::HostAction::kBadBuild:
      *description = "The build " + record.sha256 + " is recorded bad in " + kBadBuildsPath +
                     "; the copy is left as it is";
      return fetch::FetchOutcome::kFailed;
    case fetch::HostAction::kRevokedBuild: break;
  }
  *description =
      "the release record names the build " + record.sha256 + " and revokes it: no copy to run";
  return fetch::FetchOutcome::kFailed;
}

void AnswerHost(const HostVerdict& verdict, const HostContext& host, ferrowick_fetch_out* out) {
  out->copy_revoked = host.copy_revoked ? 1 : 0;
  out->previous_revoked = host.previous_revoked ? 1 : 0;
  // With no record judged, the fields below keep the values the caller gave them.
  if (!verdict.judgment) return;
  const fetch::HostJudgment& judgment = *verdict.judgment;
  out->held_back = judgment.action == fetch::HostAction::kHeldBack ? 1 : 0;
  out->previous_current = judgment.action == fetch::HostAction::kPutBackPrevious ? 1 : 0;
  out->has_rollout_bucket = judgment.bucket ? 1 : 0;
  // Bucket 0 and no bucket both give 0 here; has_rollout_bucket tells them apart, being 1 for the
  // first and 0 for the second.
  out->rollout_bucket = judgment.bucket.value_or(0);
  out->rollout_bp = judgment.basis_points;
}

}  // namespace ferrowick
