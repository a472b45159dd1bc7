/*
 * Builds the one-line JSON status text, picks single values back out of it by searching for fixed
 * byte patterns, and replaces the file that holds it. FormatStatus writes the whole line with
 * RunFields as its tail, and StatusWithRun uses RunFields to swap that tail on an existing text.
 * The searches rely on JsonString, which escapes quotes inside values, so in a text from
 * FormatStatus a pattern with bare quotes matches only a real field. UpdateStatus compares the
 * file with the status written before, so the same struct must format to the same bytes.
 */
#include "ferrowick/status.hpp"

#include "base/text.hpp"
#include "ferrowick/launcher.hpp"

namespace ferrowick {
namespace {

// Far more than a status holds; a larger file is none.
constexpr size_t kMaxStatusSize = 16 * 1024;
// Readable by all: it holds no secret, and monitors run as other users.
constexpr mode_t kStatusMode = 0644;
// Ends with the value's opening quote, so a last_success of null does not match and reads as
// nothing.
constexpr std::string_view kLastSuccessField = "\"last_success\":\"";
// Starts with the comma, so that a text cut here loses the separator that RunFields writes again.
constexpr std::string_view kRunningField = ",\"running\":";
constexpr std::string_view kRunningPrevious = ",\"running\":\"previous\"";
// The length of "2026-12-19T01:02:03Z".
constexpr size_t kUtcTimeSize = 20;

// Checks the form alone, not the calendar: each d in kForm stands for a digit, and any other
// character must match exactly.
bool IsUtcTimeText(std::string_view text) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
  }
  return true;
}

// The fields that end a status, from running on, and the end of the line.
std::string RunFields(const char* running, const std::vector<std::string>& bad_builds) {
  // With "copy" and no bad builds this gives ,"running":"copy","bad_builds":[]} and the line feed.
  std::string json = ",\"running\":" + JsonString(running) + ",\"bad_builds\":[";
  for (size_t i = 0; i < bad_builds.size(); ++i)
    json += (i == 0 ? "" : ",") + JsonString(bad_builds[i]);
  return json + "]}\n";
}

}  // namespace

std::string UtcTimeText(time_t t) {
  struct tm utc {};
  char text[32];
  // The fallback covers a time whose year gmtime_r cannot represent, and keeps the form that
  // IsUtcTimeText accepts.
  if (!::gmtime_r(&t, &utc) || ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    return "1970-01-01T00:00:00Z";
  return text;
}

std::string JsonString(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string json = "\"";
  while (!text.empty()) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the
    // test for control characters below.
    const auto byte = static_cast<unsigned char>(text[0]);
    size_t taken = 1;
    switch (byte) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      case '\b': json += "\\b"; break;
      case '\f': json += "\\f"; break;
      default:
        if (byte < 0x20) {
          json += "\\u00";
          json.push_back(kDigits[byte >> 4]);
          json.push_back(kDigits[byte & 15]);
        } else if (byte < 0x80) {
          json.push_back(static_cast<char>(byte));
        } else if ((taken = base::Utf8SequenceLength(text)) != 0) {
          json.append(text.substr(0, taken));
        } else {
          // The failed length check left 0 in taken; without this reset remove_prefix would drop
          // nothing and the loop would never end.
          taken = 1;
          json += "\\ufffd";
        }
    }
    text.remove_prefix(taken);
  }
  json.push_back('"');
  return json;
}

std::string FormatStatus(const RefreshStatus& status) {
  std::string json = "{\"last_attempt\":" + JsonString(UtcTimeText(status.last_attempt));
  json += ",\"last_success\":";
  json += status.last_success ? JsonString(*status.last_success) : "null";
  json += ",\"result\":" + JsonString(status.result);
  json += ",\"cause\":" + JsonString(status.cause);
  json += ",\"origin\":" + JsonString(status.origin);
  json += ",\"http_status\":";
  json += status.http_status ? std::to_string(*status.http_status) : "null";
  json += ",\"signature_timestamp\":";
  json += status.signature_timestamp ? std::to_string(*status.signature_timestamp) : "null";
  json += ",\"copy_size\":" + std::to_string(status.copy_size);
  // The flag decides whether the fields appear at all; with it set, a value that is absent is
  // still written, as null.
  if (status.release_fields) {
    json += ",\"release_sequence\":";
    json += status.release_sequence ? std::to_string(*status.release_sequence) : "null";
    json += ",\"release_expires\":";
    json += status.release_expires ? JsonString(*status.release_expires) : "null";
    json += ",\"copy_sha256\":";
    json += status.copy_sha256 ? JsonString(*status.copy_sha256) : "null";
    json += ",\"delta\":";
    json += status.delta ? JsonString(*status.delta) : "null";
  }
  if (status.rollout_fields) {
    json += ",\"rollout_bucket\":";
    json += status.rollout_bucket ? std::to_string(*status.rollout_bucket) : "null";
    json += ",\"rollout_bp\":" + std::to_string(status.rollout_bp);
  }
  if (!status.causes.empty()) {
    json += ",\"causes\":[";
    for (size_t i = 0; i < status.causes.size(); ++i) {
      if (i > 0) json += ",";
      json += "{\"origin\":" + JsonString(status.causes[i].first) +
              ",\"cause\":" + JsonString(status.causes[i].second) + "}";
    }
    json += "]";
  }
  json += ",\"journal\":" + JsonString(status.journal);
  return json + RunFields(status.running, status.bad_builds);
}

// For example, 404 on a failed attempt is shown, 200 on a failed attempt is not, and 304 on a
// successful one is.
std::optional<long> ShownHttpStatus(long http_status, bool succeeded) {
  const bool answered_well = (http_status >= 200 && http_status < 300) || http_status == 304;
  if (http_status <= 0 || (!succeeded && answered_well)) return std::nullopt;
  return http_status;
}

std::optional<std::string> LastSuccessOf(std::string_view text) {
  size_t field = text.find(kLastSuccessField);
  if (field == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(field + kLastSuccessField.size());
  // Needs 21 bytes, the 20 of the time and its closing quote; the size test comes first so that
  // the index stays within the view.
  if (value.size() <= kUtcTimeSize || value[kUtcTimeSize] != '"') return std::nullopt;
  value = value.substr(0, kUtcTimeSize);
  if (!IsUtcTimeText(value)) return std::nullopt;
  return std::string(value);
}

const char* RunningOf(std::string_view text) {
  return text.find(kRunningPrevious) != std::string_view::npos ? "previous" : "copy";
}

std::optional<std::string> StatusWithRun(std::string_view text, const char* running,
                                         const std::vector<std::string>& bad_builds) {
  // Cutting at running also drops bad_builds, since the two end the line. Without a running field
  // only the closing brace and line feed go, 2 bytes: a text ending in "copy_size":4096} keeps
  // everything up to 4096 and gets the new tail.
  if (!text.starts_with("{\"last_attempt\":") || !text.ends_with("}\n")) return std::nullopt;
  size_t end = text.find(kRunningField);
  if (end == std::string_view::npos) end = text.size() - 2;
  return std::string(text.substr(0, end)) + RunFields(running, bad_builds);
}

std::optional<std::string> ReadStatusText() {
  return ReadRootOnlyFile(kStatusPath, kMaxStatusSize);
}

std::optional<std::string> ReadLastSuccess() {
  std::optional<std::string> text = ReadStatusText();
  if (!text) return std::nullopt;
  return LastSuccessOf(*text);
}

bool WriteStatusText(std::string_view text, std::string* error) {
  return ReplaceInFolder(kStatusTempPrefix, kStatusName, kStatusPath, kStatusMode, text, error);
}

bool WriteStatus(const RefreshStatus& status, std::string* error) {
  return WriteStatusText(FormatStatus(status), error);
}

bool UpdateStatus(const RefreshStatus& written, const RefreshStatus& updated, std::string* error) {
  base::ScopedFd lock;
  // A lock held elsewhere counts as success, because the file is then the other refresh's to
  // write. The lock is taken before the read so that the comparison and the replacement happen
  // under it together.
  if (!TryLockRefresh(&lock)) return true;
  std::optional<std::string> text = ReadRootOnlyFile(kStatusPath, kMaxStatusSize);
  // The whole text is compared, so written must be the very status given to WriteStatus; one
  // differing field, or a file that cannot be read, leaves things as they are.
  if (!text || *text != FormatStatus(written)) return true;
  return WriteStatus(updated, error);
}

}  // namespace ferrowick
