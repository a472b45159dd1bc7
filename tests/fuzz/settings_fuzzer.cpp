// The settings' parse, which reads a file an operator's hand or a
// configuration tool wrote: any text gives settings within their bounds,
// every mirror an https origin alone, or an error naming a line; nothing
// of a value is repeated in the error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowick/settings.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ferrowick::Settings settings;
  std::vector<std::string> warnings;
  std::string error;
  if (!ferrowick::ParseSettings(text, &settings, &warnings, &error)) {
    Require(error.starts_with("line "), "an error names its line");
    Require(error.find('\n') == std::string::npos, "an error is one line");
    return 0;
  }
  Require(error.empty(), "a parse that succeeds sets no error");
  for (const std::string& warning : warnings) {
    // Each line's warning names it; one warning is of the file as a whole.
    Require(warning.starts_with("line ") || warning.starts_with("stale_limit ("),
            "a warning names its line, or is the stale_limit one");
    Require(warning.find('\n') == std::string::npos, "a warning is one line");
  }
  Require(settings.max_age >= ferrowick::kMinMaxAge && settings.max_age <= ferrowick::kMaxSeconds,
          "max_age is within its bounds");
  Require(settings.stale_limit >= 0 && settings.stale_limit <= ferrowick::kMaxSeconds,
          "stale_limit is within its bounds");
  Require(settings.retries >= 0 && settings.retries <= ferrowick::kMaxRetries,
          "retries is within its bounds");
  Require(settings.mirrors.size() <= ferrowick::kMaxMirrors, "no more mirrors than the most");
  for (const std::string& mirror : settings.mirrors) {
    Require(ferrowick::MirrorOrigin(mirror) == std::string_view(mirror),
            "each mirror is an origin that reads back as itself");
    Require(mirror.find('@') == std::string::npos, "no mirror holds user information");
  }
  Require(!settings.ca_file || settings.ca_file->starts_with("/"),
          "the CA file is an absolute path");
  return 0;
}
