// The refresh's status, /opt/quorvane/.fwick.status, for monitors: written
// after every refresh attempt (never on the fast path) as one JSON object
// on one line, its fields in this order:
//   {"last_attempt":"2026-12-19T01:02:03Z","last_success":"..." or null,
//    "result":"fetched" | "not-modified" | "failed" | "ran-stale-copy" |
//    "not-run","cause":"" (the failure's, empty on success),
//    "origin":"https://...","http_status":200 or null (no server answered
//    with a status that tells the outcome),"signature_timestamp":1700000000
//    or null,"copy_size":4096 (0: no copy),
// with channel keys then:
//    "release_sequence":12 or null,"release_expires":"2027-01-04T10:00:00Z"
//    or null,"copy_sha256":"<64 hexadecimal digits>" or null,
//    "delta":"used (N of M bytes)" | "not used: <cause>" |
//    "none from the copy" or null (nothing was fetched),
// when the rollout held the host back then:
//    "rollout_bucket":7342 or null (no rollout line),"rollout_bp":2500,
// after a failure at several addresses then:
//    "causes":[{"origin":"https://...","cause":"..."}, ...],
// and last:
//    "journal":"sent" | "dropped" | "pending","running":"copy" | "previous",
//    "bad_builds":["<SHA-256>",...]}
// The release record's fields are the accepted record's, or the highest
// kept one's after a failure; with channel keys the results are also
// "current" (the release record names the copy), "expired" (no acceptable
// record, and one expired or a replay) and "refused" (on_failure =
// run-copy ran the copy after a refusal), "held-back" (the rollout held
// the host back: the copy kept, made fresh) and "revoked" (the record
// revokes the copy: the previous copy put back in its place).
// journal says what came of the attempt's journal line (journal.hpp),
// which is sent once the refresh lock is released: the status is written
// first with "pending", then brought up to date when no other refresh has
// begun meanwhile (UpdateStatus); "pending" stays only when one had.
// running is "previous" from a fallback to the previous copy
// (ferrowick/previous.hpp) until a refresh puts a new copy in place;
// bad_builds are the builds recorded bad. Times are UTC in RFC 3339, to the
// second.
//
// UtcTimeText, JsonString, FormatStatus, LastSuccessOf, RunningOf and
// StatusWithRun are pure; WriteStatus, WriteStatusText, ReadStatusText and
// ReadLastSuccess use /opt/quorvane.
#ifndef FERROWICK_STATUS_HPP_
#define FERROWICK_STATUS_HPP_

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowick {

inline constexpr const char kStatusPath[] = "/opt/quorvane/.fwick.status";
inline constexpr const char kStatusName[] = ".fwick.status";
// The result of a start that ended without running the tool before or
// without a refresh attempt (ferrowick/not_run.hpp).
inline constexpr const char kNotRunResult[] = "not-run";

struct RefreshStatus {
  time_t last_attempt = 0;
  // Nothing: no refresh has succeeded that the status knows of.
  std::optional<std::string> last_success;
  const char* result = "failed";
  std::string cause;
  std::string origin;
  std::optional<long> http_status;
  std::optional<uint64_t> signature_timestamp;
  uint64_t copy_size = 0;
  // With channel keys (release_fields): the release record's fields.
  bool release_fields = false;
  std::optional<int64_t> release_sequence;
  std::optional<std::string> release_expires;
  std::optional<std::string> copy_sha256;
  // What became of a delta from the copy, when a build was fetched.
  std::optional<std::string> delta;
  // When the rollout held the host back (rollout_fields): its bucket
  // (nothing without a rollout line) and the rollout's basis points.
  bool rollout_fields = false;
  std::optional<long> rollout_bucket;
  long rollout_bp = 0;
  // Each address's cause of a failure at several: its origin, its cause.
  std::vector<std::pair<std::string, std::string>> causes;
  const char* journal = "pending";
  const char* running = "copy";
  std::vector<std::string> bad_builds;
};

// t in UTC as RFC 3339 to the second: "2026-12-19T01:02:03Z".
std::string UtcTimeText(time_t t);

// text as a JSON string, quotes included: '"' and '\' escaped, control
// characters as \n, \t, ... or \u00XX, valid UTF-8 kept and each byte of
// an invalid sequence written as \ufffd, so that any text gives valid JSON.
std::string JsonString(std::string_view text);

// The status as its line of JSON, line feed included.
std::string FormatStatus(const RefreshStatus& status);

// The http_status a status shows for an attempt whose answer had
// http_status (0: none arrived) and that succeeded or not: the server's
// status where it tells the outcome, nothing when no server answered or
// when a failed attempt's answer was a success (2xx, 304) that the
// refresh then refused.
std::optional<long> ShownHttpStatus(long http_status, bool succeeded);

// The last_success time a status text holds, when it holds one of the form
// UtcTimeText gives; nothing otherwise.
std::optional<std::string> LastSuccessOf(std::string_view text);

// The last_success of the status at kStatusPath, or nothing when it is
// missing, unreadable, not root's alone or holds none.
std::optional<std::string> ReadLastSuccess();

// The running a status text holds ("copy" or "previous"), "copy" when it
// holds neither.
const char* RunningOf(std::string_view text);

// A status text (as FormatStatus writes it, or of the version before,
// which ended at copy_size) with running and bad_builds set to these; or
// nothing when text is not such a line.
std::optional<std::string> StatusWithRun(std::string_view text, const char* running,
                                         const std::vector<std::string>& bad_builds);

// The text of the status at kStatusPath (ReadRootOnlyFile), or nothing.
std::optional<std::string> ReadStatusText();

// Replaces kStatusPath with text, as WriteStatus does.
bool WriteStatusText(std::string_view text, std::string* error);

// Replaces kStatusPath with status, mode 0644 (base::TempFile, then a
// rename). Returns false with *error set, the old status left as it was.
bool WriteStatus(const RefreshStatus& status, std::string* error);
// Replaces kStatusPath with updated when it still holds written (as
// WriteStatus wrote it), under the refresh lock taken without waiting; when
// another refresh holds the lock or has written since, leaves it to that
// one. Returns false with *error set when it cannot be written, the old
// status left as it was.
bool UpdateStatus(const RefreshStatus& written, const RefreshStatus& updated, std::string* error);

}  // namespace ferrowick

#endif  // FERROWICK_STATUS_HPP_
