#include "ferrowick/module.hpp"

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
#include "base/messages.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "ferrowick/release_policy.hpp"
#include "ferrowick/retry_policy.hpp"
#include "fetch/fetch.hpp"
#include "fetch/naming.hpp"
#include "fetch/signature.hpp"

namespace {

static_assert(FERROWICK_FETCH_SIGNATURE_SIZE >= fetch::kMaxSignatureFileSize,
              "the call must hold any signature file fetched");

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
};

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

// Fetches url into call->in.fd, emptied first, with the call's validators when
// conditional, checking the room for the body first; with keys (none:
// releases unsigned), a body must verify against its signature file from
// the same address. Returns kFetched, or the failure's kind with
// *description set.
FetchOutcome FetchBuild(fetch::Session* session, const ferrowick_fetch_call* call,
                        const std::vector<fetch::PublicKey>* keys, const std::string& url,
                        bool conditional, Build* build, std::string* description) {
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
    if (got != FetchOutcome::kFetched) return Took(got, signature_answer, build);
  }
  if (!fetch::VerifySignature(build->signature, digest, *keys, fetch::StoredName(url),
                              &build->timestamp, description))
    return FetchOutcome::kFailed;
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

// One attempt at address index of call->in.urls: the build fetched (with the
// validators there alone), a 304 checked against the copy's signature (the
// build fetched whole from the same address when the copy no longer
// verifies), and a body's signing time against the floor, which no address
// escapes. Returns kFetched, or the failure's kind with *description set.
FetchOutcome Attempt(fetch::Session* session, ferrowick_fetch_call* call,
                     const std::vector<fetch::PublicKey>* keys, unsigned long index, Build* build,
                     std::string* description) {
  const std::string url = call->in.urls[index];
  const bool conditional = index == call->in.validators_from;
  FetchOutcome got = FetchBuild(session, call, keys, url, conditional, build, description);
  if (got != FetchOutcome::kFetched) return got;
  if (build->result.not_modified && keys && !CopyVerifies(call, *keys, description)) {
    // The copy was changed where it lies: nothing was written to fd, and
    // the build is fetched whole instead.
    call->out.fetched_whole = 1;
    CopyOut(("the copy does not verify against its signature: " + *description).c_str(),
            call->out.whole_cause);
    *build = Build();
    got = FetchBuild(session, call, keys, url, false, build, description);
    if (got != FetchOutcome::kFetched) return got;
  }
  if (!build->result.not_modified && keys) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!ferrowick::IsAcceptableSigningTime(build->timestamp, Floor(call, *keys, build->timestamp),
                                            now, description))
      return FetchOutcome::kFailed;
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

// Fills the call's answer from a build fetched.
int Answer(const Build& build, const std::vector<fetch::PublicKey>* keys,
           ferrowick_fetch_call* call) {
  if (!build.result.not_modified && keys) {
    std::memcpy(call->out.signature, build.signature.data(), build.signature.size());
    call->out.signature_size = build.signature.size();
    call->out.signature_timestamp = static_cast<unsigned long long>(build.timestamp);
    call->out.has_signature = 1;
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
std::optional<int> RunRound(fetch::Session* session, ferrowick_fetch_call* call,
                            const std::vector<fetch::PublicKey>* keys, bool several_tried,
                            const Deadline& deadline, Round* round, std::string* description) {
  for (unsigned long index = 0; index < call->in.url_count; ++index) {
    if (index > 0 && deadline.Passed()) break;
    Build build;
    FetchOutcome got = Attempt(session, call, keys, index, &build, description);
    call->out.answered = index;
    call->out.http_status = build.http_status;
    if (got == FetchOutcome::kFetched) return Answer(build, keys, call);
    if (!MovesOn(got)) {
      // A full disk is no answer of the repository's either.
      call->out.unreachable = got == FetchOutcome::kNoSpace ? 1 : 0;
      return Failed(FailureAt(*description, index, call->in.url_count, several_tried || index > 0),
                    call);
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

int Fetch(ferrowick_fetch_call* call) {
  // The keys are parsed once for the call, whole fetch included.
  std::string description;
  std::vector<fetch::PublicKey> parsed;
  const bool signed_releases = call->in.public_keys && call->in.public_keys[0] != '\0';
  if (signed_releases && !fetch::ParsePublicKeys(call->in.public_keys, &parsed, &description))
    return Failed("QV_RELEASE_PUBLIC_KEYS: " + description, call);
  const std::vector<fetch::PublicKey>* keys = signed_releases ? &parsed : nullptr;
  if (call->in.url_count == 0 || !call->in.urls)
    return Failed("No address to fetch the build from", call);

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
        RunRound(&session, call, keys, number > 0, deadline, &round, &description);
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
  return Failed(FailureAt(description, call->in.url_count - 1, call->in.url_count, true), call);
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
