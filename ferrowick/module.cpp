#include "ferrowick/module.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "base/hex.hpp"
#include "base/messages.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "ferrowick/module_delta.hpp"
#include "ferrowick/module_host.hpp"
#include "ferrowick/release_policy.hpp"
#include "ferrowick/retry_policy.hpp"
#include "fetch/fetch.hpp"
#include "fetch/naming.hpp"
#include "fetch/release_record.hpp"
#include "fetch/release_record_fetch.hpp"
#include "fetch/sha256.hpp"
#include "fetch/signature.hpp"

namespace {

static_assert(FERROWICK_FETCH_SIGNATURE_SIZE >= fetch::kMaxSignatureFileSize,
              "the call must hold any signature file fetched");
static_assert(FERROWICK_FETCH_RECORD_SIZE >= fetch::kMaxReleaseRecordSize,
              "the call must hold any release record accepted");

// Copies text into one of the call's buffers, cut to fit.
void CopyOut(const char* text, char (&out)[FERROWICK_FETCH_TEXT_SIZE]) {
  std::snprintf(out, sizeof out, "%s", text);
}

// Copies a validator into out and returns 1, or returns 0 when there is none
// or it does not fit whole.
int CopyValidator(const std::optional<std::string>& value, char (&out)[FERROWICK_FETCH_TEXT_SIZE]) {
  if (!value || value->size() >= sizeof out) return 0;
  CopyOut(value->c_str(), out);
  return 1;
}

// Sets the call's error to description, its control characters escaped:
// the error crosses as a C string, which a NUL would cut.
int Failed(const std::string& description, ferrowick_fetch_call* call) {
  CopyOut(base::EscapeControls(description).c_str(), call->out.error);
  return FERROWICK_FETCH_FAILED;
}

using fetch::FetchOutcome;

// What one fetch of the build brought: the answer and, with keys and a
// body, its verified signature file and the timestamp it was signed at;
// and, whatever the outcome, the last answer's status and Retry-After.
struct Build {
  fetch::FetchResult result;
  std::string signature;
  std::int64_t timestamp = 0;
  long http_status = 0;
  std::optional<std::int64_t> retry_after;
  // With channel keys: the release record accepted at the address, and
  // whether it names the copy (nothing else was then fetched).
  std::optional<fetch::VerifiedRecord> record;
  bool current = false;
  std::string sha256;              // with a record: the copy's or the build's
  std::string delta;               // with a record and a build: the delta's use (DeltaText)
  ferrowick::HostVerdict verdict;  // with a record: what the host does with it
};

// What a call keeps across its attempts: the keys, the sequence floor, the
// copy's SHA-256 once known, and what the addresses answered.
struct Context {
  ferrowick_fetch_call* call = nullptr;
  const std::vector<fetch::PublicKey>* keys = nullptr;     // null: releases unsigned
  const std::vector<fetch::PublicKey>* channel = nullptr;  // null: no release records
  fetch::RecordFloor floor;
  std::optional<std::string> copy_sha256;  // in hexadecimal, once known
  bool copy_hashed = false;
  bool copy_unverified = false;  // the call found the copy not to verify
  bool refused = false;          // an address's answer was refused
  std::optional<std::string> stale_cause;
  std::vector<std::string> causes;  // each address's last cause ("": none)
  ferrowick::HostContext host;
};

// The origin of url, "https://host[:port]".
std::string OriginOf(const std::string& url) {
  const size_t start = url.find("://");
  const size_t end = url.find('/', start == std::string::npos ? 0 : start + 3);
  return url.substr(0, end);
}

std::string HexOf(const fetch::Sha256Digest& digest) {
  return base::HexText(digest.data(), digest.size());
}

// Takes the status and Retry-After of the transfer that ended with outcome
// into *build, and returns outcome.
FetchOutcome Took(FetchOutcome outcome, const fetch::FetchResult& answer, Build* build) {
  build->http_status = answer.http_status;
  build->retry_after = answer.retry_after;
  return outcome;
}

// Empties the file the build goes to, for an attempt that starts anew.
bool EmptyFile(int fd, std::string* description) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
    return base::ErrnoFailure("Unable to empty the download's file", errno, description);
  return true;
}

// True when the build in fd has the length and SHA-256 that record names
// (its SHA-256 then in *sha256); otherwise false with *description set.
bool IsRecordsBuild(int fd, const fetch::ReleaseRecord& record, const std::string& url,
                    std::string* sha256, std::string* description) {
  fetch::Sha256Digest digest;
  std::uint64_t size = 0;
  if (!fetch::Sha256OfFile(fd, &digest, &size, description)) return false;
  *sha256 = HexOf(digest);
  if (size == record.size && *sha256 == record.sha256) return true;
  *description = "the build at " + url + " is not the one its release record names (" +
                 std::to_string(size) + " bytes, SHA-256 " + *sha256 +
                 "; the record: " + std::to_string(record.size) + " bytes, SHA-256 " +
                 record.sha256 + "), refused";
  return false;
}

// Fetches url into call->in.fd, emptied first, with the call's validators when
// conditional, checking the room for the body first; with keys (none:
// releases unsigned), a body must verify against its signature file from
// the same address, and with a record (release records), be the build it
// names. Returns kFetched, or the failure's kind with *description set and
// *refused set when the address's answer was refused (a signature file
// that is no such file or does not verify, a build not the record's).
FetchOutcome FetchBuild(fetch::Session* session, const ferrowick_fetch_call* call,
                        const std::vector<fetch::PublicKey>* keys, const std::string& url,
                        bool conditional, Build* build, std::string* description, bool* refused) {
  if (!EmptyFile(call->in.fd, description)) return FetchOutcome::kFailed;
  fetch::FetchOptions options;
  if (conditional && call->in.if_none_match)
    options.headers.push_back(std::string("If-None-Match: ") + call->in.if_none_match);
  if (conditional && call->in.if_modified_since)
    options.headers.push_back(std::string("If-Modified-Since: ") + call->in.if_modified_since);
  options.accept_not_modified = !options.headers.empty();
  options.sync = true;
  options.check_space = true;
  options.max_size = call->in.max_size != 0 ? call->in.max_size : QV_MAX_BUILD_SIZE;

  // The signature file is fetched first, so that a release without one
  // fails before its body moves; a conditional fetch, which a 304 most
  // often answers, fetches it only when a body came.
  const std::string signature_url = fetch::SignatureUrl(url);
  const bool signature_first = keys && !options.accept_not_modified;
  fetch::FetchResult signature_answer;
  if (signature_first) {
    FetchOutcome got = fetch::FetchSignatureFile(session, signature_url, &build->signature,
                                                 &signature_answer, description);
    *refused = got == FetchOutcome::kFailed;
    if (got != FetchOutcome::kFetched) return Took(got, signature_answer, build);
  }
  fetch::Blake2bDigest digest;
  if (keys) {
    options.blake2b = &digest;
    // The signature, verified below, proves the body whole.
    options.proven_whole_by_caller = true;
  }

  FetchOutcome got = session->FetchToFd(url, call->in.fd, options, &build->result, description);
  Took(got, build->result, build);
  if (got != FetchOutcome::kFetched) return got;
  if (!keys || build->result.not_modified) return FetchOutcome::kFetched;
  if (!signature_first) {
    got = fetch::FetchSignatureFile(session, signature_url, &build->signature, &signature_answer,
                                    description);
    *refused = got == FetchOutcome::kFailed;
    if (got != FetchOutcome::kFetched) return Took(got, signature_answer, build);
  }
  *refused = true;
  if (build->record &&
      !IsRecordsBuild(call->in.fd, build->record->record, url, &build->sha256, description))
    return FetchOutcome::kFailed;
  if (!fetch::VerifySignature(build->signature, digest, *keys, fetch::StoredName(url),
                              &build->timestamp, description))
    return FetchOutcome::kFailed;
  *refused = false;
  return FetchOutcome::kFetched;
}

// True when the copy in place still verifies against the signature kept for
// it; otherwise false with *description set.
bool CopyVerifies(const ferrowick_fetch_call* call, const std::vector<fetch::PublicKey>& keys,
                  std::string* description) {
  if (call->in.copy_fd < 0 || !call->in.copy_signature) {
    *description = "signature: none is kept for the copy";
    return false;
  }
  std::string_view kept(call->in.copy_signature, call->in.copy_signature_size);
  std::int64_t timestamp = 0;
  return fetch::VerifyFileSignature(call->in.copy_fd, kept, keys,
                                    fetch::StoredName(call->in.urls[0]), &timestamp, description);
}

// The timestamp that the trusted comment of signature_file claims for
// file_name, read without checking any signature: only to tell whether
// checking the copy could raise the floor. Nothing when the file or its
// comment is not of their form, which the check would refuse too.
std::optional<std::int64_t> ClaimedTimestamp(std::string_view signature_file,
                                             std::string_view file_name) {
  fetch::Signature signature;
  std::string ignored;
  std::int64_t timestamp = 0;
  if (!fetch::ParseSignature(signature_file, &signature, &ignored) ||
      !fetch::CheckTrustedComment(signature.trusted_comment, file_name, &timestamp, &ignored))
    return std::nullopt;
  return timestamp;
}

// The rollback floor (ferrowick/release_policy.hpp) for a build signed at
// timestamp: the launcher's, raised to the timestamp of the signature kept
// for the copy in place when the copy verifies against it. The copy is
// hashed only when its signature would refuse the build.
unsigned long long Floor(const ferrowick_fetch_call* call,
                         const std::vector<fetch::PublicKey>& keys, std::int64_t timestamp) {
  const unsigned long long floor = call->in.rollback_floor;
  if (call->in.copy_fd < 0 || !call->in.copy_signature) return floor;
  const std::string_view kept(call->in.copy_signature, call->in.copy_signature_size);
  const std::string name = fetch::StoredName(call->in.urls[0]);
  std::optional<std::int64_t> claimed = ClaimedTimestamp(kept, name);
  if (!claimed || !ferrowick::KeptSignatureCouldRefuse(*claimed, timestamp, floor)) return floor;
  std::int64_t verified = 0;
  std::string ignored;
  if (!fetch::VerifyFileSignature(call->in.copy_fd, kept, keys, name, &verified, &ignored))
    return floor;
  return ferrowick::RaisedFloor(floor, verified);
}

// The failures after which the next address is asked: the answer could
// not be had there, and nothing it said is a reason to refuse the build.
bool MovesOn(FetchOutcome outcome) {
  return outcome == FetchOutcome::kNoConnection || outcome == FetchOutcome::kTimedOut ||
         outcome == FetchOutcome::kServerError || outcome == FetchOutcome::kTooManyRequests ||
         outcome == FetchOutcome::kNotFound;
}

// The copy's SHA-256 in hexadecimal: the caller's, or the copy hashed once
// for the call; nothing when there is no copy or it cannot be read.
const std::optional<std::string>& CopySha256(Context* context) {
  const ferrowick_fetch_in& in = context->call->in;
  if (context->copy_hashed) return context->copy_sha256;
  context->copy_hashed = true;
  if (in.copy_sha256 && fetch::IsDigestText(in.copy_sha256)) {
    context->copy_sha256 = in.copy_sha256;
  } else if (in.copy_fd >= 0) {
    fetch::Sha256Digest digest;
    std::uint64_t size = 0;
    std::string ignored;
    if (fetch::Sha256OfFile(in.copy_fd, &digest, &size, &ignored))
      context->copy_sha256 = HexOf(digest);
  }
  return context->copy_sha256;
}

// True when record names the copy in place: its SHA-256, and its length.
bool NamesTheCopy(Context* context, const fetch::ReleaseRecord& record) {
  const int copy_fd = context->call->in.copy_fd;
  struct stat st {};
  if (copy_fd < 0 || ::fstat(copy_fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != record.size)
    return false;
  const std::optional<std::string>& sha256 = CopySha256(context);
  return sha256 && *sha256 == record.sha256;
}

// Asks url's release record and its signature, verifies it with the
// channel keys and judges it against the floor and the clock; an expired
// record or a replay is kept as the call's stale cause when it is the
// first. Returns kFetched with build->record set, or the failure's kind
// with *description set (kFailed with *refused for a record refused).
FetchOutcome AskRecord(fetch::Session* session, Context* context, const std::string& url,
                       Build* build, std::string* description, bool* refused) {
  const std::string origin = OriginOf(url);
  std::string text, signature;
  fetch::FetchResult answer;
  FetchOutcome got =
      fetch::FetchReleaseRecord(session, origin, url, &text, &signature, &answer, description);
  Took(got, answer, build);
  *refused = got == FetchOutcome::kFailed;
  if (got != FetchOutcome::kFetched) return got;
  fetch::VerifiedRecord verified;
  *refused = true;
  if (!fetch::VerifyReleaseRecord(origin, text, signature, *context->channel, &verified,
                                  description))
    return FetchOutcome::kFailed;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const fetch::RecordVerdict verdict =
      fetch::JudgeReleaseRecord(verified, context->floor, now, origin, description);
  if (verdict == fetch::RecordVerdict::kExpired || verdict == fetch::RecordVerdict::kReplay) {
    if (!context->stale_cause) context->stale_cause = *description;
  }
  if (verdict != fetch::RecordVerdict::kAccepted) return FetchOutcome::kFailed;
  *refused = false;
  build->record = std::move(verified);
  return FetchOutcome::kFetched;
}

// With a release record: the build it names made from the copy and the
// delta the record lists from it, into call->in.fd (ferrowick/module_delta.hpp).
// True when it was, *build then holding its signature file and time as a
// whole fetch would; otherwise false, in.fd empty, and the whole build is
// to be fetched. Either way build->delta says what became of the delta.
bool TookDelta(fetch::Session* session, Context* context, const std::string& url, Build* build) {
  const fetch::ReleaseRecord& record = build->record->record;
  ferrowick::DeltaRequest request;
  request.session = session;
  request.url = url;
  request.record = &record;
  request.copy_fd = context->call->in.copy_fd;
  if (request.copy_fd >= 0) request.copy_sha256 = CopySha256(context);
  request.out_fd = context->call->in.fd;
  request.keys = context->keys;
  ferrowick::DeltaBuild made;
  const ferrowick::DeltaUse use = ferrowick::BuildFromDelta(request, &made);
  build->delta = ferrowick::DeltaText(use, made.delta_size, record.size, made.cause);
  if (use != ferrowick::DeltaUse::kUsed) return false;
  build->signature = std::move(made.signature);
  build->timestamp = made.timestamp;
  build->sha256 = record.sha256;
  build->http_status = 200;
  return true;
}

// One attempt at address index of call->in.urls. With channel keys, its
// release record first: one that names the copy ends the attempt (the copy
// is current), otherwise the build it names is fetched from the same
// address without validators, made from a delta where the record lists
// one from the copy (TookDelta) and whole otherwise. Without them, the build fetched (with the
// validators there alone), a 304 checked against the copy's signature (the
// build fetched whole from the same address when the copy no longer
// verifies). Either way a body's signing time is checked against the
// floor, which no address escapes. Returns kFetched, or the failure's kind
// with *description set, and *refused set when the address's answer was
// refused.
FetchOutcome Attempt(fetch::Session* session, Context* context, unsigned long index, Build* build,
                     std::string* description, bool* refused) {
  ferrowick_fetch_call* call = context->call;
  const std::vector<fetch::PublicKey>* keys = context->keys;
  const std::string url = call->in.urls[index];
  bool conditional = index == call->in.validators_from;
  if (context->channel) {
    FetchOutcome got = AskRecord(session, context, url, build, description, refused);
    if (got != FetchOutcome::kFetched) return got;
    const bool named = NamesTheCopy(context, build->record->record);
    if (std::optional<FetchOutcome> judged = ferrowick::JudgeRecordForHost(
            call, keys, build->record->record, url, CopySha256(context), named, &context->host,
            &build->verdict, &build->sha256, description))
      return *judged;
    if (named) {
      build->current = true;
      build->sha256 = build->record->record.sha256;
      return FetchOutcome::kFetched;
    }
    // An ETag cannot tell two builds of the same length and time apart.
    conditional = false;
  }
  FetchOutcome got = FetchOutcome::kFetched;
  if (!context->channel || !TookDelta(session, context, url, build))
    got = FetchBuild(session, call, keys, url, conditional, build, description, refused);
  if (got != FetchOutcome::kFetched) return got;
  if (build->result.not_modified && keys && !CopyVerifies(call, *keys, description)) {
    // The copy was changed where it lies: nothing was written to fd, and
    // the build is fetched whole instead.
    context->copy_unverified = true;
    call->out.fetched_whole = 1;
    CopyOut(("the copy does not verify against its signature: " + *description).c_str(),
            call->out.whole_cause);
    *build = Build();
    got = FetchBuild(session, call, keys, url, false, build, description, refused);
    if (got != FetchOutcome::kFetched) return got;
  }
  if (!build->result.not_modified && keys) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!ferrowick::IsAcceptableSigningTime(build->timestamp, Floor(call, *keys, build->timestamp),
                                            now, description)) {
      *refused = true;
      return FetchOutcome::kFailed;
    }
  }
  return FetchOutcome::kFetched;
}

// A draw uniform in [0, 1], for the jitter of the wait between rounds.
double Uniform() {
  std::random_device device;
  return std::uniform_real_distribution<double>(0.0, 1.0)(device);
}

// The description of the failure that ended the call at address index (the
// last tried), of url_count: as it stands when only the first address was
// tried, and otherwise saying which of them it was.
std::string FailureAt(const std::string& description, unsigned long index, unsigned long url_count,
                      bool several_tried) {
  if (!several_tried || url_count == 1) return description;
  if (index + 1 == url_count)
    return "the last of " + std::to_string(url_count) + " addresses: " + description;
  return "address " + std::to_string(index + 1) + " of " + std::to_string(url_count) + ": " +
         description;
}

// The causes of every address of the call but skip, "; " between, each
// naming its origin (unless it does already).
std::string OtherCauses(const Context& context, const std::string& skip) {
  std::string joined;
  for (size_t index = 0; index < context.causes.size(); ++index) {
    const std::string& cause = context.causes[index];
    if (cause.empty() || cause == skip) continue;
    const std::string origin = OriginOf(context.call->in.urls[index]);
    if (!joined.empty()) joined += "; ";
    joined += cause.find(origin) == std::string::npos ? origin + ": " + cause : cause;
  }
  return joined;
}

// The description of a failed call whose last failure is description, at
// address index: the stale record's cause first when there is one; every
// address's cause when several gave one; otherwise as FailureAt has it.
std::string CallFailure(const Context& context, const std::string& description, unsigned long index,
                        bool several_tried) {
  if (context.stale_cause) {
    const std::string others = OtherCauses(context, *context.stale_cause);
    return *context.stale_cause + (others.empty() ? "" : "; " + others);
  }
  const auto with_cause = std::count_if(context.causes.begin(), context.causes.end(),
                                        [](const std::string& cause) { return !cause.empty(); });
  if (with_cause > 1) return OtherCauses(context, "");
  return FailureAt(description, index, context.call->in.url_count, several_tried);
}

// Copies bytes (at most size) into a buffer of the call's answer; returns
// the count copied.
template <size_t N>
unsigned long CopyBytes(const std::string& bytes, char (&out)[N]) {
  const size_t size = std::min(bytes.size(), N);
  std::memcpy(out, bytes.data(), size);
  return size;
}

// Fills the call's answer from a build fetched (or a record naming the
// copy).
int Answer(const Build& build, const std::vector<fetch::PublicKey>* keys,
           ferrowick_fetch_call* call) {
  if (!build.result.not_modified && !build.current && !build.verdict.NothingFetched() && keys) {
    call->out.signature_size = CopyBytes(build.signature, call->out.signature);
    call->out.signature_timestamp = static_cast<unsigned long long>(build.timestamp);
    call->out.has_signature = 1;
  }
  if (build.record) {
    call->out.current = build.current ? 1 : 0;
    call->out.has_record = 1;
    call->out.record_size = CopyBytes(build.record->text, call->out.record);
    call->out.record_signature_size =
        CopyBytes(build.record->signature, call->out.record_signature);
    call->out.release_sequence = build.record->record.sequence;
    call->out.release_expires = build.record->record.expires;
    std::snprintf(call->out.copy_sha256, sizeof call->out.copy_sha256, "%s", build.sha256.c_str());
    CopyOut(base::EscapeControls(build.delta).c_str(), call->out.delta);
  }
  call->out.not_modified = build.result.not_modified ? 1 : 0;
  call->out.has_etag = CopyValidator(build.result.etag, call->out.etag);
  call->out.has_last_modified = CopyValidator(build.result.last_modified, call->out.last_modified);
  return FERROWICK_FETCH_OK;
}

// The call's deadline (in.deadline seconds from its start), if it has one.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> end;
  unsigned long seconds = 0;
  // True when it has passed, or will have after wait seconds more.
  bool Passed(double wait = 0) const {
    return end && std::chrono::steady_clock::now() + std::chrono::duration<double>(wait) >= *end;
  }
};
// Fills the answer of a failed call with what it knows past the error:
// whether an address refused, a stale record, every address's cause, the
// kept floor's record, and whether the copy verifies now.
void AnswerFailure(const Context& context) {
  ferrowick_fetch_out& out = context.call->out;
  const ferrowick_fetch_in& in = context.call->in;
  out.refused = context.refused ? 1 : 0;
  out.stale = context.stale_cause ? 1 : 0;
  if (in.url_count > 1) {
    for (size_t index = 0; index < context.causes.size(); ++index) {
      if (context.causes[index].empty() || out.cause_count == FERROWICK_FETCH_MAX_CAUSES) continue;
      ferrowick_fetch_cause& cause = out.causes[out.cause_count++];
      cause.url = index;
      CopyOut(base::EscapeControls(context.causes[index]).c_str(), cause.cause);
    }
  }
  fetch::ReleaseRecord kept;
  std::string ignored;
  if (context.floor.sequence > 0 &&
      fetch::ParseReleaseRecord(context.floor.text, &kept, &ignored)) {
    out.release_sequence = kept.sequence;
    out.release_expires = kept.expires;
  }
  if (context.keys && !context.copy_unverified && in.copy_fd >= 0)
    out.copy_verifies = CopyVerifies(context.call, *context.keys, &ignored) ? 1 : 0;
  ferrowick::AnswerHost(ferrowick::HostVerdict(), context.host, &out);
}

// How a round over the addresses ended without the build.
struct Round {
  bool transient_only = true;  // every attempt failed to connect, timed out, or got 429 or 5xx
  std::optional<std::int64_t> largest_retry_after;
};

// One round: each address of call->in.urls in turn until one gives the build
// (the call answered) or fails in a way that ends the call (the call
// failed); either way returns the call's code. Otherwise returns nothing,
// with *round saying how the attempts failed, *description the last one's
// failure. several_tried: an earlier round ran.
std::optional<int> RunRound(fetch::Session* session, Context* context, bool several_tried,
                            const Deadline& deadline, Round* round, std::string* description) {
  ferrowick_fetch_call* call = context->call;
  for (unsigned long index = 0; index < call->in.url_count; ++index) {
    if (index > 0 && deadline.Passed()) break;
    Build build;
    bool refused = false;
    FetchOutcome got = Attempt(session, context, index, &build, description, &refused);
    call->out.answered = index;
    call->out.http_status = build.http_status;
    if (got == FetchOutcome::kFetched) {
      ferrowick::AnswerHost(build.verdict, context->host, &call->out);
      return Answer(build, context->keys, call);
    }
    context->causes[index] = *description;
    if (refused) {
      // Refused here, it may still be had from the next address.
      context->refused = true;
      round->transient_only = false;
      continue;
    }
    if (!MovesOn(got)) {
      // A full disk is no answer of the repository's either.
      call->out.unreachable = got == FetchOutcome::kNoSpace ? 1 : 0;
      AnswerFailure(*context);
      return Failed(CallFailure(*context, *description, index, several_tried || index > 0), call);
    }
    if (got == FetchOutcome::kNotFound) {
      round->transient_only = false;
    } else if (build.retry_after) {
      round->largest_retry_after =
          std::max(round->largest_retry_after.value_or(0), *build.retry_after);
    }
  }
  return std::nullopt;
}

// Parses the call's keys into *keys and, with channel keys, *channel, and
// points context at them. Returns false with *description set.
bool TakeKeys(Context* context, std::vector<fetch::PublicKey>* keys,
              std::vector<fetch::PublicKey>* channel, std::string* description) {
  const ferrowick_fetch_in& in = context->call->in;
  const bool signed_releases = in.public_keys && in.public_keys[0] != '\0';
  if (signed_releases && !fetch::ParsePublicKeys(in.public_keys, keys, description)) {
    *description = "QV_RELEASE_PUBLIC_KEYS: " + *description;
    return false;
  }
  if (signed_releases) context->keys = keys;
  if (!in.channel_keys || in.channel_keys[0] == '\0') return true;
  if (!signed_releases) {
    *description = "QV_CHANNEL_PUBLIC_KEYS: given without QV_RELEASE_PUBLIC_KEYS";
    return false;
  }
  if (!fetch::ParsePublicKeys(in.channel_keys, channel, description)) {
    *description = "QV_CHANNEL_PUBLIC_KEYS: " + *description;
    return false;
  }
  context->channel = channel;
  return true;
}

// The text of one of the caller's kept texts ("" for none).
std::string BytesOf(const ferrowick_fetch_bytes& bytes) {
  return bytes.data ? std::string(bytes.data, bytes.size) : std::string();
}

int Fetch(ferrowick_fetch_call* call) {
  // The keys are parsed once for the call, whole fetch included.
  std::string description;
  Context context;
  context.call = call;
  std::vector<fetch::PublicKey> keys, channel;
  if (!TakeKeys(&context, &keys, &channel, &description)) return Failed(description, call);
  if (call->in.url_count == 0 || !call->in.urls)
    return Failed("No address to fetch the build from", call);
  context.causes.resize(call->in.url_count);
  if (context.channel) {
    const ferrowick_fetch_in& in = call->in;
    context.floor =
        fetch::KeptRecordFloor({{BytesOf(in.state_record), BytesOf(in.state_record_signature)},
                                {BytesOf(in.kept_record), BytesOf(in.kept_record_signature)}},
                               channel);
  }

  fetch::SessionSettings settings;
  Deadline deadline;
  if (call->in.deadline != 0) {
    // Above a century it is a century: no refresh waits that long, and the
    // clock's arithmetic stays in range whatever the caller gave.
    constexpr unsigned long kLongestDeadline = 100UL * 365 * 86400;
    deadline.seconds = std::min(call->in.deadline, kLongestDeadline);
    deadline.end = std::chrono::steady_clock::now() +
                   std::chrono::seconds(static_cast<long>(deadline.seconds));
    settings.deadline = deadline.end;
  }
  if (call->in.proxy) settings.proxy = call->in.proxy;
  if (call->in.no_proxy) settings.no_proxy = call->in.no_proxy;
  if (call->in.ca_file) settings.ca_file = call->in.ca_file;
  fetch::Session session(std::move(settings));
  const unsigned long retries = std::min(call->in.retries, ferrowick::kMaxRetries);
  // Whether every attempt so far failed without an answer to trust, and
  // whether a wait was not begun for the deadline.
  bool unreachable = true;
  bool stopped = false;
  for (unsigned long number = 0;; ++number) {
    Round round;
    std::optional<int> code =
        RunRound(&session, &context, number > 0, deadline, &round, &description);
    if (code) return *code;
    unreachable = unreachable && round.transient_only;
    if (!round.transient_only || number >= retries || deadline.Passed()) break;
    std::optional<double> wait =
        ferrowick::RetryDelaySeconds(number, Uniform(), round.largest_retry_after);
    // No wait that would end past the deadline begins.
    if (wait && deadline.Passed(*wait)) {
      stopped = true;
      break;
    }
    if (!wait) break;
    base::SleepSeconds(*wait);
  }
  call->out.unreachable = unreachable ? 1 : 0;
  if (stopped || deadline.Passed())
    description = "The refresh did not end within its deadline of " +
                  std::to_string(deadline.seconds) + " seconds: " + description;
  AnswerFailure(context);
  return Failed(CallFailure(context, description, call->in.url_count - 1, true), call);
}

}  // namespace

// Nothing may leave through the C caller: every exception, whatever its
// type, becomes a failure with a description.
extern "C" __attribute__((visibility("default"))) int ferrowick_fetch_to_fd(
    ferrowick_fetch_call* call) {
  if (call->version != FERROWICK_FETCH_VERSION) return FERROWICK_FETCH_MISMATCH;
  if (call->size != sizeof(ferrowick_fetch_call)) return FERROWICK_FETCH_MISMATCH;
  call->out = ferrowick_fetch_out{};
  try {
    return Fetch(call);
  } catch (const std::exception& e) {
    CopyOut(e.what(), call->out.error);
  } catch (...) {
    CopyOut("The download failed with an unknown exception", call->out.error);
  }
  return FERROWICK_FETCH_FAILED;
}
