// The header rules of the fetch on any header lines a server may send: the
// coding, framing and checksum they give are of the last answer alone, a
// cause built from them shows no control character once escaped, and a
// Retry-After never asks for a wait into the past.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/escape.hpp"
#include "fetch/headers.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fetch::AnswerHeaders headers;
  // libcurl hands the lines over one at a time, each with its line end.
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    fetch::ReadHeaderLine(text.substr(0, end), &headers);
    text.remove_prefix(end);
  }
  for (const std::string& coding : headers.codings) {
    Require(!coding.empty(), "no coding is empty");
    Require(coding != "identity", "identity is no coding to refuse");
    Require(coding.find(',') == std::string::npos, "a coding is one item of the list");
    for (char c : coding) Require(c < 'A' || c > 'Z', "a coding is in lower case");
  }
  Require(fetch::CodingsText(headers).empty() == headers.codings.empty(),
          "the codings are named exactly when there are some");
  for (char c : headers.announced_sha256)
    Require(c < 'A' || c > 'Z', "the announced checksum is in lower case");
  Require(fetch::LengthFramed(headers) ==
              (headers.multiplexed || headers.content_length || headers.chunked),
          "framing is HTTP/2, a length or chunks");
  std::string shown = base::EscapeControls(fetch::CodingsText(headers) + headers.announced_sha256);
  for (char c : shown) {
    auto byte = static_cast<unsigned char>(c);
    Require(byte >= 0x20 && byte != 0x7f, "an escaped cause holds no control character");
  }
  Require(base::EscapeControls(shown) == shown, "escaping twice changes nothing more");
  if (headers.retry_after) {
    // Sun, 06 Nov 1994 08:49:37 GMT, and a moment long after it.
    for (std::int64_t now : {std::int64_t{784111777}, std::int64_t{4102444800}}) {
      std::optional<std::int64_t> wait = fetch::RetryAfterSeconds(*headers.retry_after, now);
      Require(!wait || *wait >= 0, "a Retry-After asks for no wait into the past");
    }
  }
  return 0;
}
