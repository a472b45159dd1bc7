#include "ferrowick/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/escape.hpp"
#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/safe_path.hpp"

namespace ferrowick {
namespace {

constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kProxySchemes[] = {"http://",    "https://",  "socks4://",
                                              "socks4a://", "socks5://", "socks5h://"};

std::string_view Trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHostChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}
bool IsHexOrColon(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// A plain decimal number from low to high.
std::optional<long> ParseWhole(std::string_view text, long low, long high) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (char c : text)
    if (!IsDigit(c)) return std::nullopt;
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < low || value > high) return std::nullopt;
  return static_cast<long>(value);
}

// True when value holds no control character and no blank: one word.
bool IsOneWord(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return !value.empty();
}

// True when the host part of a mirror is a name, an IPv4 address or a
// bracketed IPv6 one.
bool IsHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2))
      if (!IsHexOrColon(c)) return false;
    return host.find(':') != std::string_view::npos;
  }
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host)
    if (!IsHostChar(c)) return false;
  return true;
}

bool ParseMirrors(std::string_view value, std::vector<std::string>* mirrors, std::string* why) {
  mirrors->clear();
  while (!(value = Trimmed(value)).empty()) {
    size_t end = value.find_first_of(kBlanks);
    std::string_view word = value.substr(0, end);
    value.remove_prefix(end == std::string_view::npos ? value.size() : end);
    std::optional<std::string_view> origin = MirrorOrigin(word);
    if (!origin) {
      *why = "mirror " + std::to_string(mirrors->size() + 1) +
             " is not an https origin (\"https://host[:port]\")";
      return false;
    }
    if (mirrors->size() == kMaxMirrors) {
      *why = "more than " + std::to_string(kMaxMirrors) + " mirrors";
      return false;
    }
    mirrors->emplace_back(*origin);
  }
  return true;
}

bool ParseProxy(std::string_view value) {
  if (!IsOneWord(value)) return false;
  for (std::string_view scheme : kProxySchemes)
    if (value.starts_with(scheme) && value.size() > scheme.size()) return true;
  return false;
}

// Sets the key's value in *settings. Returns false with *why set for a bad
// value; *known set false for a key that is not one.
bool SetValue(std::string_view key, std::string_view value, Settings* settings, bool* known,
              std::string* why) {
  *known = true;
  if (key == "refresh") {
    if (value == "auto" || value == "never") {
      settings->refresh = value == "never" ? RefreshMode::kNever : RefreshMode::kAuto;
      return true;
    }
    return base::Failure("must be auto or never", why);
  }
  if (key == "on_failure") {
    if (value == "fail" || value == "run-copy") {
      settings->on_failure = value == "run-copy" ? FailureMode::kRunCopy : FailureMode::kFail;
      return true;
    }
    return base::Failure("must be fail or run-copy", why);
  }
  if (key == "max_age" || key == "stale_limit") {
    const long low = key == "max_age" ? kMinMaxAge : 0;
    std::optional<long> seconds = ParseWhole(value, low, kMaxSeconds);
    if (!seconds)
      return base::Failure("must be a whole number of seconds from " + std::to_string(low) +
                               " to " + std::to_string(kMaxSeconds),
                           why);
    (key == "max_age" ? settings->max_age : settings->stale_limit) = *seconds;
    return true;
  }
  if (key == "retries") {
    std::optional<long> retries = ParseWhole(value, 0, kMaxRetries);
    if (!retries)
      return base::Failure("must be a whole number from 0 to " + std::to_string(kMaxRetries), why);
    settings->retries = static_cast<int>(*retries);
    return true;
  }
  if (key == "mirrors") return ParseMirrors(value, &settings->mirrors, why);
  if (key == "proxy") {
    if (!ParseProxy(value))
      return base::Failure("must be one URL of http, https, socks4, socks4a, socks5 or socks5h",
                           why);
    settings->proxy = std::string(value);
    return true;
  }
  if (key == "no_proxy") {
    if (!IsOneWord(value))
      return base::Failure("must be one list of names and addresses, separated by commas", why);
    settings->no_proxy = std::string(value);
    return true;
  }
  if (key == "ca_file") {
    if (!IsOneWord(value) || value.front() != '/')
      return base::Failure("must be an absolute path without blanks", why);
    settings->ca_file = std::string(value);
    return true;
  }
  *known = false;
  return true;
}

// The keys, in the order of the bits that mark them seen.
constexpr std::string_view kKeys[] = {"refresh", "max_age",  "on_failure", "stale_limit", "mirrors",
                                      "proxy",   "no_proxy", "ca_file",    "retries"};

}  // namespace

std::optional<std::string_view> MirrorOrigin(std::string_view value) {
  if (!value.starts_with(kHttps)) return std::nullopt;
  std::string_view origin = value;
  if (origin.size() > kHttps.size() && origin.ends_with('/')) origin.remove_suffix(1);
  std::string_view authority = origin.substr(kHttps.size());
  // A port follows the last ":" after any bracketed address.
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    if (!ParseWhole(authority.substr(colon + 1), 1, 65535)) return std::nullopt;
  }
  if (!IsHost(host)) return std::nullopt;
  return origin;
}

bool ParseSettings(std::string_view text, Settings* settings, std::vector<std::string>* warnings,
                   std::string* error) {
  unsigned seen[std::size(kKeys)] = {};
  unsigned number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    size_t equals = line.find('=');
    std::string_view key = Trimmed(line.substr(0, equals));
    if (equals == std::string_view::npos || key.empty())
      return base::Failure(where + "not a \"key = value\" line", error);
    std::string_view value = Trimmed(line.substr(equals + 1));
    const std::string shown_key = base::EscapeControls(key);
    size_t index = 0;
    while (index < std::size(kKeys) && kKeys[index] != key) ++index;
    if (index < std::size(kKeys) && seen[index] != 0)
      return base::Failure(
          where + shown_key + ": given twice (first on line " + std::to_string(seen[index]) + ")",
          error);
    if (index < std::size(kKeys) && value.empty())
      return base::Failure(where + shown_key + ": no value", error);
    bool known = false;
    std::string why;
    if (!SetValue(key, value, settings, &known, &why))
      return base::Failure(where + shown_key + ": " + why, error);
    if (known)
      seen[index] = number;
    else
      warnings->push_back(where + "unknown key " + shown_key + ", ignored");
  }
  return true;
}

void ReadSettings(Settings* settings) {
  base::ScopedFd file;
  std::string unsafe;
  std::string reason;
  switch (base::OpenSafePath(kSettingsPath, O_RDONLY | O_NONBLOCK, &file, &unsafe, &reason)) {
    case base::PathOutcome::kOpened: break;
    case base::PathOutcome::kMissing: return;
    case base::PathOutcome::kUnsafe:
      base::Fatal("ERROR: " + unsafe +
                  " must be owned by root and not writable by group or others");
    case base::PathOutcome::kFailed:
      base::StderrLine(std::string("ferrowick: ") + kSettingsPath + ": " + reason);
      std::exit(1);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    int error_number = errno;
    base::StderrLine(std::string("ferrowick: ") + kSettingsPath + ": " +
                     base::ErrnoText(error_number));
    std::exit(1);
  }
  if (!base::IsRootOnlyFile(st))
    base::Fatal(std::string("ERROR: ") + kSettingsPath +
                " must be owned by root and not writable by group or others");
  if (st.st_size > static_cast<off_t>(kMaxSettingsSize)) {
    base::StderrLine(std::string("ferrowick: ") + kSettingsPath + ": larger than " +
                     std::to_string(kMaxSettingsSize) + " bytes");
    std::exit(1);
  }
  char text[kMaxSettingsSize];
  ssize_t n = base::ReadFullAt(file.get(), text, static_cast<size_t>(st.st_size), 0);
  std::string error;
  std::vector<std::string> warnings;
  if (n < 0) {
    int error_number = errno;
    error = base::ErrnoText(error_number);
  } else if (ParseSettings(std::string_view(text, static_cast<size_t>(n)), settings, &warnings,
                           &error)) {
    for (const std::string& warning : warnings)
      base::StderrLine(std::string("ferrowick: ") + kSettingsPath + ": " + warning);
    return;
  }
  base::StderrLine(std::string("ferrowick: ") + kSettingsPath + ": " + error);
  std::exit(1);
}

}  // namespace ferrowick
