// The status file (ferrowick/status.hpp) as ferrowickctl shows it: in
// words, or in the text format of Prometheus that node-exporter's textfile
// collector reads. Pure.
#ifndef FERROWICK_REPORT_HPP_
#define FERROWICK_REPORT_HPP_

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowick {

// The copy in place as the report names it.
struct CopyFacts {
  time_t modified = 0;
  uint64_t size = 0;
};

// The results a status may hold, each given its series in the Prometheus
// output (a result not listed gets one too).
inline constexpr const char* kKnownResults[] = {
    "fetched", "not-modified", "failed",  "ran-stale-copy", "not-run",
    "current", "expired",      "refused", "held-back",      "revoked"};

// The seconds since the epoch of an RFC 3339 UTC time to the second
// ("2026-12-19T01:02:03Z"); nothing for any other text.
std::optional<time_t> UtcTimeOf(std::string_view text);

// status_text (the status file's whole text) in words, one "name: value"
// line per field, every field the file holds included, then the copy (copy,
// nothing: none) with its age at now. Returns false with *error set when
// the text is not one JSON object.
bool StatusInWords(std::string_view status_text, const std::optional<CopyFacts>& copy, time_t now,
                   std::string* words, std::string* error);

// status_text and copy as metrics in the Prometheus text format (version
// 0.0.4), each with HELP and TYPE lines:
//   ferrowick_last_attempt_timestamp_seconds, ferrowick_last_success_timestamp_seconds
//     (when a refresh has succeeded),
//   ferrowick_result{result="..."} (1 for the status's result, 0 for the others),
//   ferrowick_http_status (when the status holds one),
//   ferrowick_copy_age_seconds and ferrowick_copy_size_bytes (when a copy is there),
//   ferrowick_release_sequence and ferrowick_release_expires_timestamp_seconds
//     (when the status holds release_sequence and release_expires),
//   ferrowick_running{copy="..."} 1 (when it holds running: the copy that runs).
// Returns false with *error set when the text is not one JSON object.
bool StatusForPrometheus(std::string_view status_text, const std::optional<CopyFacts>& copy,
                         time_t now, std::string* metrics, std::string* error);

}  // namespace ferrowick

#endif  // FERROWICK_REPORT_HPP_
