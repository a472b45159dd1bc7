// The header lines of an answer as the fetch reads them (pure): the
// validators and the announced checksum a download keeps, and what tells
// whether the body's end can be told from a cut connection and whether the
// body comes as the file is, uncoded.
#ifndef FETCH_HEADERS_HPP_
#define FETCH_HEADERS_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fetch {

// What the header lines of one answer said.
struct AnswerHeaders {
  bool multiplexed = false;     // an HTTP/2 or later answer: its body ends in a frame of its own
  bool content_length = false;  // a Content-Length came
  bool chunked = false;         // the last transfer coding named is chunked
  std::vector<std::string> codings;          // the content codings but identity, in lower case
  std::string announced_sha256;              // X-Checksum-Sha256, trimmed, in lower case
  std::optional<std::string> etag;           // ETag, trimmed, otherwise exactly as sent
  std::optional<std::string> last_modified;  // Last-Modified, the same
  std::optional<std::string> retry_after;    // Retry-After, the same
  std::string last_name;                     // the name of the field read last, in lower case
};

// Reads one header line as libcurl hands it over (its line end included)
// into *headers. A status line ("HTTP/1.1 200 OK") begins a new answer, a
// redirect's or the final one's, and empties *headers first. A line that
// begins with a blank or a tab continues the field before it (an old folded
// field): a list goes on with its items, a single value with a blank and
// the rest. The blank line that ends the headers, and a line without a
// colon, change nothing.
void ReadHeaderLine(std::string_view line, AnswerHeaders* headers);

// True when the end of the answer's body can be told from a connection cut
// short: an HTTP/2 or later answer, a Content-Length (libcurl fails a body
// shorter than it) or chunked encoding (which ends in a chunk of its own). An
// HTTP/1 answer with neither ends wherever the connection does, and a TLS
// connection dropped without its close alert looks no different from one
// closed at the end.
bool LengthFramed(const AnswerHeaders& headers);

// The content codings of the answer, as a cause names them ("gzip",
// "gzip, br"); empty when the body comes as the file is.
std::string CodingsText(const AnswerHeaders& headers);

// The wait a Retry-After value asks for, in seconds from now (now in unix
// seconds): delta-seconds (digits alone), or an HTTP-date in any of its
// three forms ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"), a date already past being 0.
// A delta too large to hold is INT64_MAX. Nothing when value is neither.
// The transfers take libcurl's reading of the field instead (RetryAfter,
// fetch/handle.hpp), which agrees with this rule on deltas and on dates of
// the three forms.
std::optional<std::int64_t> RetryAfterSeconds(std::string_view value, std::int64_t now);

}  // namespace fetch

#endif  // FETCH_HEADERS_HPP_
