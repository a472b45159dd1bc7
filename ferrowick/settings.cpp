#include "ferrowick/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "base/trusted_file.hpp"

namespace ferrowick {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kProxySchemes[] = {"http://",    "https://",  "socks4://",
                                              "socks4a://", "socks5://", "socks5h://"};
// More digits than any number taken has (kMaxSeconds has ten): a longer
// one, leading zeros or not, is refused.
constexpr size_t kMaxDigits = 12;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHostChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}
bool IsHexOrColon(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// A plain decimal number from low to high.
std::optional<long> ParseWhole(std::string_view text, long low, long high) {
  if (text.size() > kMaxDigits) return std::nullopt;
  std::optional<uint64_t> value = base::ParseDecimal(text);
  if (!value || *value < static_cast<uint64_t>(low) || *value > static_cast<uint64_t>(high))
    return std::nullopt;
  return static_cast<long>(*value);
}

// True when value holds no control character and no blank: one word.
bool IsOneWord(std::string_view value) {
  return !value.empty() && !base::HoldsControl(value) && value.find(' ') == std::string_view::npos;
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

bool IsProxyUrl(std::string_view value) {
  if (!IsOneWord(value)) return false;
  for (std::string_view scheme : kProxySchemes)
    if (value.starts_with(scheme) && value.size() > scheme.size()) return true;
  return false;
}

// True when the proxy URL value (IsProxyUrl) looks cut: a "#" or "?" in it
// (where a URL's fragment or query would begin, which a proxy has none
// of), no host after its user information, or a port that is not one.
bool LooksCut(std::string_view value) {
  if (value.find_first_of("#?") != std::string_view::npos) return true;
  std::string_view rest = value.substr(value.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  size_t bracket = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (!ParseWhole(host.substr(colon + 1), 1, 65535)) return true;
    host = host.substr(0, colon);
  }
  return host.empty();
}

// True when key is a plain word, fit to be shown whatever it is: letters,
// digits, "_", "-" and ".", 64 at most.
bool IsPlainWord(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key)
    if (!IsHostChar(c) && c != '_') return false;
  return true;
}

// line without its comment: from a "#" at its start or after a blank on.
std::string_view WithoutComment(std::string_view line) {
  for (size_t at = 0; (at = line.find('#', at)) != std::string_view::npos; ++at)
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') return line.substr(0, at);
  return line;
}

bool IsAbsolutePath(std::string_view value) { return IsOneWord(value) && value.front() == '/'; }

// The readers of the keys' values (the table below names each key's):
// each sets its field of *settings from value, or returns false with *why
// set to what the value must be.
using ValueReader = bool (*)(std::string_view value, Settings* settings, std::string* why);

// One of a field's values and the word that names it.
template <typename T>
struct Word {
  std::string_view text;
  T value;
};
constexpr Word<RefreshMode> kRefreshWords[] = {{"auto", RefreshMode::kAuto},
                                               {"never", RefreshMode::kNever}};
constexpr Word<FailureMode> kFailureWords[] = {{"fail", FailureMode::kFail},
                                               {"run-copy", FailureMode::kRunCopy}};
constexpr Word<ExitMode> kExitWords[] = {{"launcher", ExitMode::kLauncher},
                                         {"tool", ExitMode::kTool}};
constexpr Word<RolloutMode> kRolloutWords[] = {
    {"follow", RolloutMode::kFollow}, {"early", RolloutMode::kEarly}, {"late", RolloutMode::kLate}};
constexpr char kRefreshRule[] = "must be auto or never";
constexpr char kFailureRule[] = "must be fail or run-copy";
constexpr char kProxyRule[] = "must be one URL of http, https, socks4, socks4a, socks5 or socks5h";
constexpr char kProxyCutRule[] =
    "looks cut: no host after its user information, or a \"#\" or \"?\" in it (written %23 "
    "and %3F in a password)";
constexpr char kNoProxyRule[] = "must be one list of names and addresses, separated by commas";
constexpr char kCaFileRule[] = "must be an absolute path without blanks";
constexpr char kExitRule[] = "must be launcher or tool";
constexpr char kRolloutRule[] = "must be follow, early or late";

// field set to the value of the word value is, one of words.
template <auto field, const auto& words, const char* rule>
bool ReadChoice(std::string_view value, Settings* settings, std::string* why) {
  for (const auto& word : words) {
    if (value != word.text) continue;
    settings->*field = word.value;
    return true;
  }
  return base::Failure(rule, why);
}

// field set to a whole number of seconds from low to kMaxSeconds.
template <long Settings::*field, long low>
bool ReadSeconds(std::string_view value, Settings* settings, std::string* why) {
  std::optional<long> seconds = ParseWhole(value, low, kMaxSeconds);
  if (!seconds)
    return base::Failure("must be a whole number of seconds from " + std::to_string(low) + " to " +
                             std::to_string(kMaxSeconds),
                         why);
  settings->*field = *seconds;
  return true;
}

// field set to a whole number from 0 to high.
template <int Settings::*field, int high>
bool ReadCount(std::string_view value, Settings* settings, std::string* why) {
  std::optional<long> count = ParseWhole(value, 0, high);
  if (!count) return base::Failure("must be a whole number from 0 to " + std::to_string(high), why);
  settings->*field = static_cast<int>(*count);
  return true;
}

// field set to value as it stands, when is_valid takes it.
template <std::optional<std::string> Settings::*field, bool (*is_valid)(std::string_view),
          const char* rule>
bool ReadText(std::string_view value, Settings* settings, std::string* why) {
  if (!is_valid(value)) return base::Failure(rule, why);
  settings->*field = std::string(value);
  return true;
}

// The proxy: one URL (IsProxyUrl) that does not look cut (LooksCut).
bool ReadProxy(std::string_view value, Settings* settings, std::string* why) {
  if (!IsProxyUrl(value)) return base::Failure(kProxyRule, why);
  if (LooksCut(value)) return base::Failure(kProxyCutRule, why);
  settings->proxy = std::string(value);
  return true;
}

// The mirrors: https origins separated by blanks, kMaxMirrors at most.
bool ReadMirrors(std::string_view value, Settings* settings, std::string* why) {
  std::vector<std::string>* mirrors = &settings->mirrors;
  mirrors->clear();
  while (!(value = base::Trim(value)).empty()) {
    size_t end = value.find_first_of(base::kBlanks);
    std::string_view word = value.substr(0, end);
    value.remove_prefix(end == std::string_view::npos ? value.size() : end);
    std::optional<std::string_view> origin = MirrorOrigin(word);
    if (!origin) {
      *why = "mirror " + std::to_string(mirrors->size() + 1) +
             " is not an https origin (\"https://host[:port]\")";
      if (word.find(',') != std::string_view::npos)
        *why += "; mirrors are separated by blanks, not commas";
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

// The keys and the reader of each one's value, which names its field;
// their order is that of the line numbers that mark them seen.
struct Key {
  std::string_view name;
  ValueReader read;
};
constexpr Key kKeys[] = {
    {"refresh", ReadChoice<&Settings::refresh, kRefreshWords, kRefreshRule>},
    {"max_age", ReadSeconds<&Settings::max_age, kMinMaxAge>},
    {"on_failure", ReadChoice<&Settings::on_failure, kFailureWords, kFailureRule>},
    {"stale_limit", ReadSeconds<&Settings::stale_limit, 0>},
    {"mirrors", ReadMirrors},
    {"proxy", ReadProxy},
    {"no_proxy", ReadText<&Settings::no_proxy, IsOneWord, kNoProxyRule>},
    {"ca_file", ReadText<&Settings::ca_file, IsAbsolutePath, kCaFileRule>},
    {"retries", ReadCount<&Settings::retries, kMaxRetries>},
    {"exit_status", ReadChoice<&Settings::exit_status, kExitWords, kExitRule>},
    {"deadline", ReadSeconds<&Settings::deadline, kMinDeadline>},
    {"rollout", ReadChoice<&Settings::rollout, kRolloutWords, kRolloutRule>},
};

// The warning for a stale_limit that leaves on_failure = run-copy nothing
// to run, or nothing.
std::optional<std::string> StaleLimitWarning(const Settings& settings) {
  if (settings.on_failure != FailureMode::kRunCopy || settings.stale_limit > settings.max_age)
    return std::nullopt;
  return "stale_limit (" + std::to_string(settings.stale_limit) + ") is not above max_age (" +
         std::to_string(settings.max_age) +
         "): on_failure = run-copy never finds a copy young enough to run";
}

// True when the settings' proxy holds user information (a name, most
// often a password too).
bool HoldsCredentials(const Settings& settings) {
  return settings.proxy && !base::UserInfoOf(*settings.proxy).empty();
}

// Why a file of mode that holds the proxy's credentials is refused.
std::string ModeRefusal(mode_t mode) {
  char shown[8];
  std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode & 07777));
  return std::string(
             "the proxy's user information is in it, so it must be mode 0600 (readable "
             "by root alone); it is ") +
         shown;
}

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

bool ParseEverySetting(std::string_view text, Settings* settings,
                       std::vector<std::string>* warnings, std::vector<std::string>* errors) {
  unsigned seen[std::size(kKeys)] = {};
  unsigned number = 0;
  const size_t errors_before = errors->size();
  constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
    warnings->push_back("line 1: a UTF-8 byte order mark, skipped");
  }
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = base::Trim(WithoutComment(line));
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    size_t equals = line.find('=');
    std::string_view key = base::Trim(line.substr(0, equals));
    if (equals == std::string_view::npos || key.empty()) {
      errors->push_back(where + "not a \"key = value\" line");
      continue;
    }
    std::string_view value = base::Trim(line.substr(equals + 1));
    const std::string shown_key = base::EscapeControls(key);
    size_t index = 0;
    while (index < std::size(kKeys) && kKeys[index].name != key) ++index;
    if (index == std::size(kKeys)) {
      // A key that is no plain word may be a value written without its
      // key (a password): it is not shown.
      warnings->push_back(where + "unknown key" + (IsPlainWord(key) ? " " + shown_key : "") +
                          ", ignored");
      continue;
    }
    std::string why;
    if (seen[index] != 0)
      why = "given twice (first on line " + std::to_string(seen[index]) + ")";
    else if (value.empty())
      why = "no value";
    else if (kKeys[index].read(value, settings, &why))
      seen[index] = number;
    if (!why.empty()) errors->push_back(where + shown_key + ": " + why);
  }
  if (errors->size() != errors_before) return false;
  if (std::optional<std::string> warning = StaleLimitWarning(*settings))
    warnings->push_back(*warning);
  return true;
}

bool ParseSettings(std::string_view text, Settings* settings, std::vector<std::string>* warnings,
                   std::string* error) {
  std::vector<std::string> errors;
  if (ParseEverySetting(text, settings, warnings, &errors)) return true;
  *error = errors.front();
  return false;
}

bool ReadSettingsFile(Settings* settings, SettingsProblems* problems) {
  base::ScopedFd file;
  struct stat st;
  std::string reason;
  const std::string path = kSettingsPath;
  switch (base::OpenTrustedFile(path, base::kTrustRootOnly, O_RDONLY | O_NONBLOCK, &file, &st,
                                &reason)) {
    case base::TrustOutcome::kOpened: break;
    case base::TrustOutcome::kMissing: return true;
    case base::TrustOutcome::kRefused:
      problems->refused = true;
      problems->errors.push_back(reason);
      return false;
    case base::TrustOutcome::kFailed:
      problems->errors.push_back(path + ": " + reason);
      return false;
  }
  if (st.st_size > static_cast<off_t>(kMaxSettingsSize)) {
    problems->errors.push_back(path + ": larger than " + std::to_string(kMaxSettingsSize) +
                               " bytes");
    return false;
  }
  char text[kMaxSettingsSize];
  ssize_t n = base::ReadFullAt(file.get(), text, static_cast<size_t>(st.st_size), 0);
  if (n < 0) {
    int error_number = errno;
    problems->errors.push_back(path + ": " + base::ErrnoText(error_number));
    return false;
  }
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  const bool parsed = ParseEverySetting(std::string_view(text, static_cast<size_t>(n)), settings,
                                        &warnings, &errors);
  for (const std::string& warning : warnings) problems->warnings.push_back(path + ": " + warning);
  for (const std::string& error : errors) problems->errors.push_back(path + ": " + error);
  if (parsed && HoldsCredentials(*settings) && (st.st_mode & 077) != 0) {
    problems->errors.push_back(path + ": " + ModeRefusal(st.st_mode));
    return false;
  }
  return parsed;
}

}  // namespace ferrowick
