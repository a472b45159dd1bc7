// The operator's settings, /etc/quorvane/ferrowick.conf, read on every
// start. The file holds lines "key = value"; "#" at the start of a line or
// after a blank starts a comment (one inside a word, as in a password, does
// not), and blanks (spaces, tabs, a CR at the end) around "=" and at the
// ends of a line are ignored, as are empty lines and a UTF-8 byte order mark
// at the start of the file (with a warning). The keys:
//   refresh = auto | never          (auto)
//   max_age = <seconds>             (86400; 60 at least)
//   on_failure = fail | run-copy    (fail)
//   stale_limit = <seconds>         (604800)
//   mirrors = <https origin> ...    (none; at most kMaxMirrors)
//   proxy = <url>, no_proxy = <list>, ca_file = <absolute path>
//   retries = <n>                   (0; 5 at most)
//   exit_status = launcher | tool   (launcher)
//   deadline = <seconds>            (600; 10 at least): the most one
//                                   refresh may take, all its transfers,
//                                   retries and waits included
//   rollout = follow | early | late (follow): when the host takes a build
//                                   whose release record rolls it out to
//                                   a share of hosts (ferrowick/module.hpp)
// An unknown key is ignored with a warning, so that a newer file does not
// stop an older launcher; the warning names the key only when it is a plain
// word (letters, digits, "_", "-", "."), as anything else may be a secret
// written without its key. A known key given twice is an error: the file
// decides where root's tool comes from, and of two lines neither can be
// taken as the one meant (tools that append to a file and readers that
// keep the first or the last one disagree).
//
// With on_failure = run-copy, a stale_limit no larger than max_age is
// taken with a warning: such a copy is always too old to run.
//
// ParseSettings and ParseEverySetting are pure; ReadSettingsFile reads the
// file.
#ifndef FERROWICK_SETTINGS_HPP_
#define FERROWICK_SETTINGS_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowick {

inline constexpr const char kSettingsPath[] = "/etc/quorvane/ferrowick.conf";
// Far more than any settings file holds; a larger one is refused.
inline constexpr size_t kMaxSettingsSize = 16 * 1024;
// More mirrors than this are a mistake: each one tried costs a refresh the
// full limits of a transfer.
inline constexpr size_t kMaxMirrors = 8;
inline constexpr long kDefaultMaxAge = 86400;
inline constexpr long kMinMaxAge = 60;
inline constexpr long kDefaultStaleLimit = 604800;
// The largest number of seconds taken (a hundred years), so that no limit
// overflows the clock's arithmetic.
inline constexpr long kMaxSeconds = 3153600000;
inline constexpr int kMaxRetries = 5;
// The refresh holds the lock that other starts wait for: ten minutes bound
// it, where one origin that never answers costs two minutes an attempt,
// and leave a build of tens of MiB time on a slow link.
inline constexpr long kDefaultDeadline = 600;
inline constexpr long kMinDeadline = 10;

enum class RefreshMode { kAuto, kNever };
enum class FailureMode { kFail, kRunCopy };
// What the launcher ends with once the tool ran: 0 (kLauncher), or the
// tool's own status (kTool; ferrowick/exit_status.hpp).
enum class ExitMode { kLauncher, kTool };
// Which builds of a staged rollout the host takes: by its bucket
// (kFollow), any rolled out to some hosts (kEarly, a canary), or only one
// rolled out to every host (kLate).
enum class RolloutMode { kFollow, kEarly, kLate };

struct Settings {
  RefreshMode refresh = RefreshMode::kAuto;
  long max_age = kDefaultMaxAge;
  FailureMode on_failure = FailureMode::kFail;
  long stale_limit = kDefaultStaleLimit;
  // Origins, "https://host[:port]", without a trailing "/".
  std::vector<std::string> mirrors;
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  std::optional<std::string> ca_file;
  int retries = 0;
  ExitMode exit_status = ExitMode::kLauncher;
  long deadline = kDefaultDeadline;
  RolloutMode rollout = RolloutMode::kFollow;
};

// The origin a mirror value names, without its trailing "/": "https://",
// then a host name (letters, digits, "-" and "."), an IPv4 address or an
// IPv6 one in brackets, then ":" and a port (1 to 65535) or nothing, then
// "/" or nothing. Nothing for anything else: another scheme, user
// information, a path, a query or a fragment.
std::optional<std::string_view> MirrorOrigin(std::string_view value);

// Reads text, the whole file, into *settings (left at the defaults for
// keys it does not set). Returns false with *error set, naming the line and
// the key ("line 3: max_age: ..."), for a line that is not "key = value", a
// bad value of a known key or a known key given twice; a value is never
// repeated in it, as a proxy's may hold a password. A proxy that looks cut
// (a "#" or "?" in it, no host after its user information, a port that is
// none) is a bad value. Each unknown key adds "line N: unknown key <key>,
// ignored" to *warnings ("line N: unknown key, ignored" for one that is no
// plain word), a byte order mark "line 1: a UTF-8 byte order mark,
// skipped".
bool ParseSettings(std::string_view text, Settings* settings, std::vector<std::string>* warnings,
                   std::string* error);

// As ParseSettings, but reads on past a bad line: every problem goes to
// *errors, in the order of the lines. Returns false when there is one.
bool ParseEverySetting(std::string_view text, Settings* settings,
                       std::vector<std::string>* warnings, std::vector<std::string>* errors);

// What reading the settings file found wrong: its problems ("<path>: line
// N: <key>: ...", or "<path>: <reason>" for a file that cannot be read),
// or, for a file or a folder or link on the way that others can change,
// the one refusal ("<that path> must be owned by root and not writable by
// group or others"), then refused is set.
struct SettingsProblems {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool refused = false;
};

// Reads kSettingsPath into *settings: the defaults when it is missing.
// The file is opened through base::OpenTrustedFile (folders root's alone,
// links root's and walked) and must be a regular file that only root can
// change. Returns false with problems->errors set when it is refused,
// cannot be read or holds a bad line (every bad line listed); the
// warnings go to problems->warnings in every case. A file whose proxy holds
// user information must be readable by root alone (mode 0600 or 0400):
// otherwise it is refused too, with "<path>: the proxy's user information
// is in it, so it must be mode 0600 (readable by root alone); it is <mode>".
bool ReadSettingsFile(Settings* settings, SettingsProblems* problems);

}  // namespace ferrowick

#endif  // FERROWICK_SETTINGS_HPP_
