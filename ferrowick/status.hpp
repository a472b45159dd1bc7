// The refresh's status, /opt/quorvane/.fwick.status, for monitors: written
// after every refresh attempt (never on the fast path) as one JSON object
// on one line, its fields in this order:
//   {"last_attempt":"2026-12-19T01:02:03Z","last_success":"..." or null,
//    "result":"fetched" | "not-modified" | "failed" | "ran-stale-copy",
//    "cause":"" (the failure's, empty on success),"origin":"https://...",
//    "http_status":200 (0: no answer),"signature_timestamp":1700000000 or
//    null,"copy_size":4096 (0: no copy)}
// and, with channel keys, after copy_size:
//    "release_sequence":12 or null,"release_expires":"2027-01-04T10:00:00Z"
//    or null,"copy_sha256":"<64 hexadecimal digits>" or null
// (the accepted record's, or the highest kept one's after a failure), the
// results then also "current" (the release record names the copy),
// "expired" (no acceptable record, and one expired or a replay) and
// "refused" (on_failure = run-copy ran the copy after a refusal); and,
// last, after a failure at several addresses:
//    "causes":[{"origin":"https://...","cause":"..."}, ...]
// Times are UTC in RFC 3339, to the second.
//
// UtcTimeText, JsonString, FormatStatus and LastSuccessOf are pure;
// WriteStatus and ReadLastSuccess use /opt/quorvane.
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

struct RefreshStatus {
  time_t last_attempt = 0;
  // Nothing: no refresh has succeeded that the status knows of.
  std::optional<std::string> last_success;
  const char* result = "failed";
  std::string cause;
  std::string origin;
  long http_status = 0;
  std::optional<uint64_t> signature_timestamp;
  uint64_t copy_size = 0;
  // With channel keys (release_fields): the release record's fields.
  bool release_fields = false;
  std::optional<int64_t> release_sequence;
  std::optional<std::string> release_expires;
  std::optional<std::string> copy_sha256;
  // Each address's cause of a failure at several: its origin, its cause.
  std::vector<std::pair<std::string, std::string>> causes;
};

// t in UTC as RFC 3339 to the second: "2026-12-19T01:02:03Z".
std::string UtcTimeText(time_t t);

// text as a JSON string, quotes included: '"' and '\' escaped, control
// characters as \n, \t, ... or \u00XX, valid UTF-8 kept and each byte of
// an invalid sequence written as \ufffd, so that any text gives valid JSON.
std::string JsonString(std::string_view text);

// The status as its line of JSON, line feed included.
std::string FormatStatus(const RefreshStatus& status);

// The last_success time a status text holds, when it holds one of the form
// UtcTimeText gives; nothing otherwise.
std::optional<std::string> LastSuccessOf(std::string_view text);

// The last_success of the status at kStatusPath, or nothing when it is
// missing, unreadable, not root's alone or holds none.
std::optional<std::string> ReadLastSuccess();

// Replaces kStatusPath with status, mode 0644 (base::TempFile, then a
// rename). Returns false with *error set, the old status left as it was.
bool WriteStatus(const RefreshStatus& status, std::string* error);

}  // namespace ferrowick

#endif  // FERROWICK_STATUS_HPP_
