// The operator's settings (/etc/quorvane/ferrowick.conf) and what a monitor
// sees of a refresh: the settings' parse and the status's text as pure
// rules, then the built launcher with a settings file in place, against
// the artifact repository on loopback, the status file it leaves and the
// journal line it sends to a socket at /dev/log. Output is compared byte
// for byte. The settings file's trust checks are in launcher_trust_test,
// the mirrors, proxy, CA file and retries in launcher_fleet_test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/io.hpp"
#include "ferrowick/exit_status.hpp"
#include "ferrowick/journal.hpp"
#include "ferrowick/settings.hpp"
#include "ferrowick/status.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"

namespace {

// The start of a line about the settings file on standard error.
const std::string kAboutSettings = std::string("ferrowick: ") + kSettings + ": ";
// Settings as a sentence, for failure messages.
std::string Described(const ferrowick::Settings& s) {
  std::string text = "refresh " + std::to_string(static_cast<int>(s.refresh)) + ", max_age " +
                     std::to_string(s.max_age) + ", on_failure " +
                     std::to_string(static_cast<int>(s.on_failure)) + ", stale_limit " +
                     std::to_string(s.stale_limit) + ", retries " + std::to_string(s.retries) +
                     ", mirrors";
  for (const std::string& mirror : s.mirrors) text += " " + mirror;
  text += ", proxy " + s.proxy.value_or("-") + ", no_proxy " + s.no_proxy.value_or("-") +
          ", ca_file " + s.ca_file.value_or("-") + ", deadline " + std::to_string(s.deadline) +
          ", rollout " + std::to_string(static_cast<int>(s.rollout));
  return text;
}

TEST(LauncherSettings, ParseTakesEachKeyAndIgnoresUnknownOnes) {
  ferrowick::Settings defaults;
  auto with = [&](auto change) {
    ferrowick::Settings s = defaults;
    change(&s);
    return s;
  };
  using S = ferrowick::Settings;
  struct Case {
    const char* name;
    std::string text;
    ferrowick::Settings settings;
    std::vector<std::string> warnings;
  } cases[] = {
      {"empty", "", defaults, {}},
      {"comments and blank lines", "# a comment\n\n   \t\n  # indented\n", defaults, {}},
      {"refresh never",
       "refresh = never\n",
       with([](S* s) { s->refresh = ferrowick::RefreshMode::kNever; }),
       {}},
      {"refresh auto, blanks and a comment after it",
       "\t refresh=auto   # the default\r\n",
       defaults,
       {}},
      {"max_age at its least", "max_age = 60", with([](S* s) { s->max_age = 60; }), {}},
      {"max_age at its most",
       "max_age = 3153600000\n",
       with([](S* s) { s->max_age = 3153600000; }),
       {}},
      {"on_failure run-copy and stale_limit 0, which leaves it nothing to run",
       "on_failure = run-copy\nstale_limit = 0\n",
       with([](S* s) {
         s->on_failure = ferrowick::FailureMode::kRunCopy;
         s->stale_limit = 0;
       }),
       {"stale_limit (0) is not above max_age (86400): on_failure = run-copy never finds a copy "
        "young enough to run"}},
      {"stale_limit below max_age without run-copy, where it is not used",
       "max_age = 700000\n",
       with([](S* s) { s->max_age = 700000; }),
       {}},
      {"exit_status tool",
       "exit_status = tool\n",
       with([](S* s) { s->exit_status = ferrowick::ExitMode::kTool; }),
       {}},
      {"rollout early",
       "rollout = early\n",
       with([](S* s) { s->rollout = ferrowick::RolloutMode::kEarly; }),
       {}},
      {"rollout late",
       "rollout = late\n",
       with([](S* s) { s->rollout = ferrowick::RolloutMode::kLate; }),
       {}},
      {"rollout follow", "rollout = follow\n", defaults, {}},
      {"mirrors, a trailing slash dropped",
       "mirrors = https://a.example/  https://10.0.0.1:8443\thttps://[fd00::1]:443\n",
       with([](S* s) {
         s->mirrors = {"https://a.example", "https://10.0.0.1:8443", "https://[fd00::1]:443"};
       }),
       {}},
      {"proxy, no_proxy, ca_file, retries and deadline",
       "proxy = http://user:secret@proxy.example:3128\nno_proxy = .local,10.0.0.0/8\n"
       "ca_file = /etc/quorvane/ca.pem\nretries = 5\ndeadline = 900\n",
       with([](S* s) {
         s->proxy = "http://user:secret@proxy.example:3128";
         s->no_proxy = ".local,10.0.0.0/8";
         s->ca_file = "/etc/quorvane/ca.pem";
         s->retries = 5;
         s->deadline = 900;
       }),
       {}},
      {"an unknown key, one holding an escape character and one that is no plain word",
       "colour = blue\nretries = 1\nnew\x1b[2J = x\nhunter2:x = y\n",
       with([](S* s) { s->retries = 1; }),
       {"line 1: unknown key colour, ignored", "line 3: unknown key, ignored",
        "line 4: unknown key, ignored"}},
      {"a \"#\" starts a comment only after a blank",
       "ca_file = /etc/quorvane/ca#1.pem\t# the fleet's\nno_proxy#x = y\n",
       with([](S* s) { s->ca_file = "/etc/quorvane/ca#1.pem"; }),
       {"line 2: unknown key, ignored"}},
      {"a \"#\" in a line of its own", "  # retries = 5\n", defaults, {}},
      {"a byte order mark",
       "\xef\xbb\xbfretries = 2\n",
       with([](S* s) { s->retries = 2; }),
       {"line 1: a UTF-8 byte order mark, skipped"}},
      {"an unknown key given twice",
       "colour = a\ncolour = b\n",
       defaults,
       {"line 1: unknown key colour, ignored", "line 2: unknown key colour, ignored"}},
  };
  for (const Case& c : cases) {
    ferrowick::Settings settings;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_TRUE(ferrowick::ParseSettings(c.text, &settings, &warnings, &error))
        << c.name << ": " << error;
    EXPECT_EQ(Described(settings), Described(c.settings)) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

// A settings text with one bad line, and the error it gives.
struct BadSettings {
  std::string text;
  std::string error;
};

const std::vector<BadSettings>& BadSettingsCases() {
  static const std::vector<BadSettings> cases = {
      {"refresh = sometimes\n", "line 1: refresh: must be auto or never"},
      {"refresh = Never\n", "line 1: refresh: must be auto or never"},
      {"# first\nrefresh =\n", "line 2: refresh: no value"},
      {"max_age = 59\n",
       "line 1: max_age: must be a whole number of seconds from 60 to 3153600000"},
      {"max_age = 3153600001\n",
       "line 1: max_age: must be a whole number of seconds from 60 to 3153600000"},
      {"max_age = 99999999999999999999\n",
       "line 1: max_age: must be a whole number of seconds from 60 to 3153600000"},
      {"max_age = -100\n",
       "line 1: max_age: must be a whole number of seconds from 60 to 3153600000"},
      {"max_age = 1h\n",
       "line 1: max_age: must be a whole number of seconds from 60 to 3153600000"},
      {"max_age = 3 600\n",
       "line 1: max_age: must be a whole number of seconds from 60 to 3153600000"},
      {"on_failure = run_copy\n", "line 1: on_failure: must be fail or run-copy"},
      {"stale_limit = +5\n",
       "line 1: stale_limit: must be a whole number of seconds from 0 to 3153600000"},
      {"retries = 6\n", "line 1: retries: must be a whole number from 0 to 5"},
      {"deadline = 9\n",
       "line 1: deadline: must be a whole number of seconds from 10 to 3153600000"},
      {"mirrors = http://a.example\n",
       "line 1: mirrors: mirror 1 is not an https origin (\"https://host[:port]\")"},
      {"mirrors = https://a.example https://user:pw@b.example\n",
       "line 1: mirrors: mirror 2 is not an https origin (\"https://host[:port]\")"},
      {"mirrors = https://a.example/path\n",
       "line 1: mirrors: mirror 1 is not an https origin (\"https://host[:port]\")"},
      {"mirrors = https://a.example?x=1\n",
       "line 1: mirrors: mirror 1 is not an https origin (\"https://host[:port]\")"},
      {"mirrors = https://a.example:0\n",
       "line 1: mirrors: mirror 1 is not an https origin (\"https://host[:port]\")"},
      {"mirrors = https://a.example,https://b.example\n",
       "line 1: mirrors: mirror 1 is not an https origin (\"https://host[:port]\"); mirrors are "
       "separated by blanks, not commas"},
      {"exit_status = shell\n", "line 1: exit_status: must be launcher or tool"},
      {"rollout = canary\n", "line 1: rollout: must be follow, early or late"},
      {"rollout = Early\n", "line 1: rollout: must be follow, early or late"},
      {"mirrors = https://a.example:65536\n",
       "line 1: mirrors: mirror 1 is not an https origin (\"https://host[:port]\")"},
      {"mirrors = https://a https://b https://c https://d https://e https://f https://g "
       "https://h https://i\n",
       "line 1: mirrors: more than 8 mirrors"},
      {"proxy = ftp://p.example\n",
       "line 1: proxy: must be one URL of http, https, socks4, socks4a, socks5 or socks5h"},
      {"proxy = http://user:secret word@p.example\n",
       "line 1: proxy: must be one URL of http, https, socks4, socks4a, socks5 or socks5h"},
      {"proxy = http://alice:pa#ss@proxy.test:3128\n",
       "line 1: proxy: looks cut: no host after its user information, or a \"#\" or \"?\" in it "
       "(written %23 and %3F in a password)"},
      {"proxy = http://alice:pa #ss@proxy.test:3128\n",
       "line 1: proxy: looks cut: no host after its user information, or a \"#\" or \"?\" in it "
       "(written %23 and %3F in a password)"},
      {"proxy = http://alice:s3cret@\n",
       "line 1: proxy: looks cut: no host after its user information, or a \"#\" or \"?\" in it "
       "(written %23 and %3F in a password)"},
      {"proxy = http://alice:s3cret@/\n",
       "line 1: proxy: looks cut: no host after its user information, or a \"#\" or \"?\" in it "
       "(written %23 and %3F in a password)"},
      {"proxy = http://p.example:99999\n",
       "line 1: proxy: looks cut: no host after its user information, or a \"#\" or \"?\" in it "
       "(written %23 and %3F in a password)"},
      {"no_proxy = a, b\n",
       "line 1: no_proxy: must be one list of names and addresses, separated by commas"},
      {"ca_file = etc/ca.pem\n", "line 1: ca_file: must be an absolute path without blanks"},
      {"retries = 1\nmax_age = 60\nretries = 2\n",
       "line 3: retries: given twice (first on line 1)"},
      {"just words\n", "line 1: not a \"key = value\" line"},
      {"= value\n", "line 1: not a \"key = value\" line"},
  };
  return cases;
}

TEST(LauncherSettings, ParseRefusesABadValueNamingItsLineAndKeyButNotTheValue) {
  for (const BadSettings& c : BadSettingsCases()) {
    ferrowick::Settings settings;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_FALSE(ferrowick::ParseSettings(c.text, &settings, &warnings, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(error.find("secret"), std::string::npos) << c.text;
  }
}

// ferrowickctl check refuses each bad file as a start does, naming the
// same line and key, with status 1.
TEST_F(Launcher, CheckRefusesEachBadSettingsFile) {
  PlaceCopy(kOldTool, 0);
  for (const BadSettings& c : BadSettingsCases()) {
    WriteSettings(c.text);
    child::Outcome outcome = child::Exec({std::string(QV_FERROWICK_PATH) + "ctl", "check"});
    EXPECT_EQ(outcome.status, 1) << c.text;
    EXPECT_EQ(outcome.out, "error: /etc/quorvane/ferrowick.conf: " + c.error + "\n") << c.text;
  }
}

// Every bad line is listed, in order, not the first alone; a good line
// between them is still read.
TEST(LauncherSettings, ParseEverySettingListsEveryProblem) {
  ferrowick::Settings settings;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  EXPECT_FALSE(ferrowick::ParseEverySetting(
      "max_age = 1h\nretries = 2\ncolour = red\nrefresh = sometimes\nretries = 3\njust words\n",
      &settings, &warnings, &errors));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "line 1: max_age: must be a whole number of seconds from 60 to 3153600000",
                        "line 4: refresh: must be auto or never",
                        "line 5: retries: given twice (first on line 2)",
                        "line 6: not a \"key = value\" line"}));
  EXPECT_EQ(warnings, std::vector<std::string>{"line 3: unknown key colour, ignored"});
  EXPECT_EQ(settings.retries, 2);
}

// The launcher's status once the tool ended: 0 with exit_status =
// launcher; the tool's own with tool, 128 plus a signal's number, and
// kRanStaleCopyStatus in place of a 0 after a stale copy ran.
TEST(LauncherExitStatus, FollowsTheToolWithExitStatusTool) {
  using ferrowick::ExitMode;
  const int exited_0 = 0;
  const int exited_3 = 3 << 8;
  const int killed_by_term = SIGTERM;
  struct Case {
    ExitMode mode;
    int wait_status;
    bool stale;
    int status;
  } cases[] = {
      {ExitMode::kLauncher, exited_3, false, 0},
      {ExitMode::kLauncher, killed_by_term, true, 0},
      {ExitMode::kTool, exited_0, false, 0},
      {ExitMode::kTool, exited_3, false, 3},
      {ExitMode::kTool, killed_by_term, false, 128 + SIGTERM},
      {ExitMode::kTool, exited_0, true, ferrowick::kRanStaleCopyStatus},
      {ExitMode::kTool, exited_3, true, 3},
      {ExitMode::kTool, -1, false, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::LauncherStatus(c.mode, c.wait_status, c.stale), c.status)
        << c.wait_status << " " << c.stale;
}

// http_status is shown only where a server answered with a status that
// tells the outcome: never for no answer, never a 200 or 304 that the
// refresh then refused.
TEST(LauncherStatus, HttpStatusIsShownOnlyWhereItTellsTheOutcome) {
  struct Case {
    long http_status;
    bool succeeded;
    std::optional<long> shown;
  } cases[] = {
      {0, false, std::nullopt},   {200, true, 200},  {304, true, 304},  {200, false, std::nullopt},
      {304, false, std::nullopt}, {404, false, 404}, {503, false, 503},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::ShownHttpStatus(c.http_status, c.succeeded), c.shown)
        << c.http_status << " " << c.succeeded;
}

TEST(LauncherSettings, MirrorIsAnHttpsOriginAlone) {
  struct Case {
    const char* value;
    std::optional<std::string_view> origin;
  } cases[] = {
      {"https://mirror.example", "https://mirror.example"},
      {"https://mirror.example/", "https://mirror.example"},
      {"https://mirror.example:8443/", "https://mirror.example:8443"},
      {"https://192.0.2.7", "https://192.0.2.7"},
      {"https://[2001:db8::7]:443", "https://[2001:db8::7]:443"},
      {"https://[2001:db8::7]", "https://[2001:db8::7]"},
      {"https://Mirror-1.Example", "https://Mirror-1.Example"},
      {"http://mirror.example", std::nullopt},
      {"HTTPS://mirror.example", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://mirror.example//", std::nullopt},
      {"https://mirror.example:", std::nullopt},
      {"https://mirror.example:https", std::nullopt},
      {"https://user@mirror.example", std::nullopt},
      {"https://mirror.example/fwick", std::nullopt},
      {"https://mirror.example#top", std::nullopt},
      {"https://mirror.example?x", std::nullopt},
      {"https://[2001:db8::7", std::nullopt},
      {"https://[]", std::nullopt},
      {"https://-mirror.example", std::nullopt},
      {"https://mirror_1.example", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ferrowick::MirrorOrigin(c.value), c.origin) << c.value;
}

TEST(LauncherStatus, JsonStringEscapesWhatJsonMustAndKeepsValidUtf8) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a \"quoted\" back\\slash", "\"a \\\"quoted\\\" back\\\\slash\""},
      {"line\nfeed\ttab\rreturn\b\f", "\"line\\nfeed\\ttab\\rreturn\\b\\f\""},
      {std::string("nul\0esc\x1b del\x7f", 13), "\"nul\\u0000esc\\u001b del\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"cut \xc3", "\"cut \\ufffd\""},
      {"lone \x80 byte", "\"lone \\ufffd byte\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF \xf4\x90\x80\x80", "\"past U+10FFFF \\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ferrowick::JsonString(c.text), c.json) << testing::PrintToString(c.text);
}

TEST(LauncherStatus, FormatHoldsEveryFieldInOrderAndLastSuccessIsReadBack) {
  ferrowick::RefreshStatus fetched;
  fetched.last_attempt = 1797642123;
  fetched.last_success = "2026-12-19T01:02:03Z";
  fetched.result = "fetched";
  fetched.origin = "https://mirror.example:8443";
  fetched.http_status = 200;
  fetched.signature_timestamp = 1700000000;
  fetched.copy_size = 4096;
  fetched.journal = "sent";
  ferrowick::RefreshStatus failed;
  failed.last_attempt = 0;
  failed.result = "failed";
  failed.cause = "Failed to connect to \"x\"";
  struct Case {
    ferrowick::RefreshStatus status;
    std::string json;
    std::optional<std::string> last_success;
  } cases[] = {
      {fetched,
       "{\"last_attempt\":\"2026-12-19T01:02:03Z\",\"last_success\":\"2026-12-19T01:02:03Z\","
       "\"result\":\"fetched\",\"cause\":\"\",\"origin\":\"https://mirror.example:8443\","
       "\"http_status\":200,\"signature_timestamp\":1700000000,\"copy_size\":4096,"
       "\"journal\":\"sent\",\"running\":\"copy\",\"bad_builds\":[]}\n",
       "2026-12-19T01:02:03Z"},
      {failed,
       "{\"last_attempt\":\"1970-01-01T00:00:00Z\",\"last_success\":null,\"result\":\"failed\","
       "\"cause\":\"Failed to connect to \\\"x\\\"\",\"origin\":\"\",\"http_status\":null,"
       "\"signature_timestamp\":null,\"copy_size\":0,\"journal\":\"pending\",\"running\":\"copy\","
       "\"bad_builds\":[]}\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ferrowick::FormatStatus(c.status), c.json);
    EXPECT_EQ(ferrowick::LastSuccessOf(c.json), c.last_success) << c.json;
  }
  struct Text {
    const char* text;
    std::optional<std::string> last_success;
  } texts[] = {
      {"", std::nullopt},
      {"{\"last_success\":\"2026-12-19T01:02:03Z\"}", "2026-12-19T01:02:03Z"},
      {"{\"last_success\":\"2026-12-19T01:02:03Z", std::nullopt},
      {"{\"last_success\":\"2026-12-19 01:02:03Z\"}", std::nullopt},
      {"{\"last_success\":\"2026-12-19T01:02:03.5Z\"}", std::nullopt},
      {"{\"last_success\":\"x\"}", std::nullopt},
  };
  for (const Text& t : texts) EXPECT_EQ(ferrowick::LastSuccessOf(t.text), t.last_success) << t.text;
}

std::string FailureShape(const char* result, const std::string& last_success,
                         const std::string& cause, const std::string& origin,
                         const std::string& http_status, size_t copy_size) {
  return "{\"last_attempt\":<time>,\"last_success\":" + last_success + ",\"result\":\"" + result +
         "\",\"cause\":" + ferrowick::JsonString(cause) + ",\"origin\":\"" + origin +
         "\",\"http_status\":" + http_status +
         ",\"signature_timestamp\":null,\"copy_size\":" + std::to_string(copy_size) +
         ",\"running\":\"copy\",\"bad_builds\":[]}\n";
}

// The cause of a refresh from a repository where nothing listens.
std::string RefusedConnection(const std::string& host) {
  return "Failed to connect to " + host + " port 443 after N ms: Couldn't connect to server";
}

// The copy's modification time as the run-copy line names it.
std::string CopyTime() { return ferrowick::UtcTimeText(StatOf(kCopy).st_mtim.tv_sec); }

// A host's own /etc/quorvane and /dev/log do not show through the sandbox:
// the settings the tests write and the folder resets would reach the host's
// settings, and the journal lines its journal.
TEST(LauncherSandbox, SettingsFolderAndJournalSocketAreTheSandboxsOwn) {
  struct stat etc, folder, dev, log;
  ASSERT_EQ(stat("/etc", &etc), 0);
  ASSERT_EQ(lstat("/etc/quorvane", &folder), 0);
  EXPECT_EQ(folder.st_dev, etc.st_dev) << "/etc/quorvane is mounted from elsewhere";
  ASSERT_EQ(stat("/dev", &dev), 0);
  if (lstat("/dev/log", &log) == 0) {
    EXPECT_EQ(log.st_dev, dev.st_dev) << "/dev/log is mounted from elsewhere";
    EXPECT_FALSE(S_ISLNK(log.st_mode)) << "/dev/log leads elsewhere";
  }
}

// A bad value ends the start with one line naming the file, the line and
// the key (never the value), before anything is fetched or run; an unknown
// key is a warning and the start goes on.
TEST_F(Launcher, BadSettingEndsTheStartAndUnknownKeyIsIgnored) {
  struct Case {
    std::string text;
    int status;
    std::string out;
    std::string err;
    unsigned mode = 0644;
  } cases[] = {
      {"# pinned\nmax_age = 30\n", 1, "",
       kAboutSettings +
           "line 2: max_age: must be a whole number of seconds from 60 to 3153600000\n"},
      {"proxy = ftp://user:secret@p.example\n", 1, "",
       kAboutSettings +
           "line 1: proxy: must be one URL of http, https, socks4, socks4a, socks5 or socks5h\n"},
      {"refresh = auto\nrefresh = never\n", 1, "",
       kAboutSettings + "line 2: refresh: given twice (first on line 1)\n"},
      {"colour = blue\n", 0, kDownloading + std::string(kBlank) + ToolOutput({"x"}),
       kAboutSettings + "line 1: unknown key colour, ignored\n"},
      {std::string(ferrowick::kMaxSettingsSize + 1, '#'), 1, "",
       kAboutSettings + "larger than 16384 bytes\n"},
      // The proxy's password is root's alone to read, and never cut short.
      {"proxy = http://alice:s3cret@127.0.0.1:9\n", 1, "",
       kAboutSettings + "the proxy's user information is in it, so it must be mode 0600 "
                        "(readable by root alone); it is 0644\n"},
      {"proxy = http://alice:s3cret@127.0.0.1:9\n", 1, "",
       kAboutSettings + "the proxy's user information is in it, so it must be mode 0600 "
                        "(readable by root alone); it is 0640\n",
       0640},
      {"proxy = http://alice:pa#ss@127.0.0.1:9\n", 1, "",
       kAboutSettings + "line 1: proxy: looks cut: no host after its user information, or a "
                        "\"#\" or \"?\" in it (written %23 and %3F in a password)\n",
       0600},
      {"proxy = http://127.0.0.1:9\nno_proxy = *\n", 0,
       kDownloading + std::string(kBlank) + ToolOutput({"x"}), ""},
      {"\xef\xbb\xbfretries = 0\n", 0, kDownloading + std::string(kBlank) + ToolOutput({"x"}),
       kAboutSettings + "line 1: a UTF-8 byte order mark, skipped\n"},
  };
  Repository repository;
  repository.ServeTool();
  int fetches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    WriteSettings(c.text, c.mode);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    fetches += c.status == 0;
    EXPECT_EQ(repository.hits(), fetches);
  }
}

// refresh = never: no request whatever the copy's age, and no status; with
// no copy, the failed download's line and the cause, status 1.
TEST_F(Launcher, RefreshNeverAsksNothingAndRunsTheCopyOfAnyAge) {
  Repository repository;
  repository.ServeTool();
  JournalSocket journal;
  WriteSettings("refresh = never\n");
  PlaceCopy(kOldTool, 400 * kDay);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "old copy\n");
  EXPECT_EQ(outcome.err, "");

  ASSERT_EQ(unlink(kCopy), 0);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kFetchFailed);
  EXPECT_EQ(outcome.err, kCause + std::string("refresh = never and no copy\n"));

  PlaceCopy(kOldTool, 0, 0757);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kFetchFailed);
  EXPECT_EQ(outcome.err, kCause + std::string("refresh = never and no copy\n"));

  EXPECT_EQ(repository.hits(), 0);
  // Both starts that ran nothing are recorded, the copy others can write
  // not counted as one.
  EXPECT_EQ(StatusShape(), NotRunShape("refresh = never and no copy"));
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines)
    EXPECT_EQ(JournalText(line), "not run: refresh = never and no copy");
}

// max_age replaces the day as the age past which the copy is refreshed.
TEST_F(Launcher, MaxAgeIsTheAgePastWhichTheCopyIsRefreshed) {
  struct Case {
    const char* settings;
    double age;
    bool refreshed;
  } cases[] = {
      {"max_age = 3600\n", 3700, true},
      {"max_age = 3600\n", 3500, false},
      {"max_age = 172800\n", 1.5 * kDay, false},
      {"max_age = 172800\n", 2.1 * kDay, true},
      {"", 1.1 * kDay, true},
      {"", 0.9 * kDay, false},
  };
  Repository repository;
  repository.ServeTool();
  int fetches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + std::to_string(c.age));
    sandbox::ResetFolders();
    WriteSettings(c.settings);
    PlaceCopy(kOldTool, c.age);
    child::Outcome outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              c.refreshed ? kDownloading + std::string(kBlank) + ToolOutput() : "old copy\n");
    fetches += c.refreshed;
    EXPECT_EQ(repository.hits(), fetches);
  }
}

// Every refresh attempt leaves the status and one journal line; a fresh
// start neither.
TEST_F(Launcher, EachRefreshLeavesItsStatusAndOneJournalLine) {
  JournalSocket journal;
  const std::string origin = QV_ARTIFACT_BASE_URL;
  {
    Repository repository;
    repository.ServeWithValidators(kSampleTool, kValidators);
    PlaceCopy(kOldTool, 2 * kDay);
    child::Outcome outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(StatusShape(), SuccessShape("fetched", origin, 200, kSampleTool.size()));
    EXPECT_EQ(journal.Lines().size(), 1u);

    outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(journal.Lines(), std::vector<std::string>{});

    AgeKnownCopy(2 * kDay);
    outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(StatusShape(), SuccessShape("not-modified", origin, 304, kSampleTool.size()));
    std::vector<std::string> lines = journal.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(JournalText(lines[0]), "the copy is current from " + origin + " (HTTP 304)");
  }
  // The repository gone: the last success is carried over.
  const std::string last_success = "\"" + ferrowick::UtcTimeText(Now().tv_sec) + "\"";
  AgeKnownCopy(2 * kDay);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 1);
  const std::string cause = RefusedConnection(sandbox::ArtifactHost());
  EXPECT_EQ(WithoutElapsedTime(outcome.err), kCause + cause + "\n");
  std::string status = StatusShape();
  EXPECT_EQ(WithoutElapsedTime(status),
            FailureShape("failed", "<time>", cause, origin, "null", kSampleTool.size()));
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutElapsedTime(JournalText(lines[0])), "refresh failed: " + cause);

  // No earlier status: no last success.
  ASSERT_EQ(unlink(kStatus), 0);
  outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(WithoutElapsedTime(StatusShape()),
            FailureShape("failed", "null", cause, origin, "null", kSampleTool.size()));
  EXPECT_EQ(journal.Lines().size(), 1u);
}

// A fetched build's journal line names what was done and where.
TEST_F(Launcher, JournalLineNamesTheFetchAndItsOrigin) {
  JournalSocket journal;
  Repository repository;
  repository.ServeTool();
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(JournalText(lines[0]),
            std::string("fetched a new copy from ") + QV_ARTIFACT_BASE_URL + " (HTTP 200)");
  EXPECT_NE(sandbox::ReadFile(kStatus).find(",\"journal\":\"sent\","), std::string::npos);
  // A priority, then the identifier with the launcher's pid.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^<\\d+>.*ferrowick\\[\\d+\\]: ")))
      << lines[0];
}

// The journal line is written as syslog(3) writes it.
TEST(LauncherJournal, LineIsSyslogsWireFormat) {
  struct tm local {};
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  EXPECT_EQ(ferrowick::JournalDatagram(LOG_ERR, local, 42, "refresh failed: x"),
            "<11>Jan  2 03:04:05 ferrowick[42]: refresh failed: x");
  local.tm_mon = 11;
  local.tm_mday = 31;
  local.tm_hour = 23;
  EXPECT_EQ(ferrowick::JournalDatagram(LOG_INFO, local, 7, ""),
            "<14>Dec 31 23:04:05 ferrowick[7]: ");
}

// A /dev/log that takes no more: a datagram socket nobody reads whose queue
// is full, or a stream one whose backlog is full.
class StalledJournal {
 public:
  explicit StalledJournal(int type) {
    unlink(ferrowick::kJournalSocketPath);
    socket_.Reset(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, ferrowick::kJournalSocketPath);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    EXPECT_EQ(bind(socket_.get(), at, sizeof address), 0) << strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(socket_.get(), 0), 0);
    }
    for (int i = 0; i < 100000; ++i) {
      base::ScopedFd client(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (connect(client.get(), at, sizeof address) != 0) {
        EXPECT_EQ(errno, EAGAIN) << strerror(errno);
        return;
      }
      if (type == SOCK_DGRAM) {
        while (send(client.get(), "x", 1, 0) == 1) {
        }
        EXPECT_EQ(errno, EAGAIN) << strerror(errno);
        clients_.push_back(std::move(client));
        return;
      }
      clients_.push_back(std::move(client));
    }
    ADD_FAILURE() << "the journal socket never filled";
  }
  ~StalledJournal() { unlink(ferrowick::kJournalSocketPath); }

 private:
  base::ScopedFd socket_;
  std::vector<base::ScopedFd> clients_;
};

// The status of a launcher in the background within seconds, or 999 once
// it has been killed for taking longer.
int WaitWithin(pid_t pid, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return child::DecodeStatus(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  WaitFor(pid);
  return 999;
}

// A journal that takes no line holds neither the start nor one that waits
// for the refresh lock meanwhile: the line is dropped, the tool runs (the
// stale copy too), and the status says the line was dropped.
TEST_F(Launcher, StalledJournalHoldsNoStart) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (bool down : {false, true}) {
      SCOPED_TRACE(std::string(type == SOCK_DGRAM ? "datagram" : "stream") +
                   (down ? ", repository down" : ""));
      sandbox::ResetFolders();
      StalledJournal journal(type);
      std::optional<Repository> repository;
      if (!down) {
        repository.emplace();
        repository->ServeTool();
      }
      WriteSettings(down ? "on_failure = run-copy\n" : "");
      PlaceCopy(kOldTool, 2 * kDay);
      Background first = StartLauncher({"x"});
      Background second = StartLauncher({"x"});
      ASSERT_EQ(WaitWithin(first.pid, 30), 0);
      ASSERT_EQ(WaitWithin(second.pid, 30), 0);
      const std::string ran = down ? "old copy\n" : ToolOutput({"x"});
      for (Background* launcher : {&first, &second}) {
        std::string out;
        EXPECT_TRUE(base::ReadAtMost(launcher->out.get(), 1 << 16, &out));
        EXPECT_NE(out.find(ran), std::string::npos) << out;
      }
      // Alone, the start brings the status up to date once the line is
      // dropped (with another start holding the lock, it may stay pending).
      PlaceCopy(kOldTool, 2 * kDay);
      EXPECT_EQ(RunLauncher({"x"}).status, 0);
      EXPECT_NE(sandbox::ReadFile(kStatus).find(",\"journal\":\"dropped\","), std::string::npos)
          << sandbox::ReadFile(kStatus);
    }
  }
}

// deadline bounds one refresh: a repository that trickles the build in
// just above the rate a stalled transfer is cut off under ends it there,
// the lock released, with the deadline named; run-copy then runs the copy.
TEST_F(Launcher, DeadlineEndsARefreshThatTrickles) {
  Repository repository;
  repository.server->http().Get(
      BuildPath(false), [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t, httplib::DataSink& sink) {
                                           static const std::string block(2048, '#');
                                           std::this_thread::sleep_for(std::chrono::seconds(1));
                                           return sink.write(block.data(), block.size());
                                         });
      });
  repository.server->Start();
  WriteSettings("deadline = 10\non_failure = run-copy\n");
  PlaceCopy(kOldTool, 2 * kDay);
  Background launcher = StartLauncher({"x"});
  ASSERT_EQ(WaitWithin(launcher.pid, 90), 0);
  std::string out;
  EXPECT_TRUE(base::ReadAtMost(launcher.out.get(), 1 << 16, &out));
  EXPECT_EQ(out, kDownloading + std::string(kFetchFailed) + "old copy\n");
  EXPECT_NE(sandbox::ReadFile(kStatus).find(
                "The refresh did not end within its deadline of 10 seconds: "),
            std::string::npos)
      << sandbox::ReadFile(kStatus);
}

// A status that cannot be stored is a note on standard error, as a state
// that cannot be, and the journal line says why too; standard output and
// the status of the run are as they were.
TEST_F(Launcher, StatusThatCannotBeStoredIsANoteAndNamedInTheJournal) {
  JournalSocket journal;
  Repository repository;
  repository.ServeTool();
  ASSERT_EQ(mkdir(kStatus, 0755), 0);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(outcome.err,
            "ferrowick: Unable to store " + std::string(kStatus) + ": Is a directory\n");
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(JournalText(lines[0]), std::string("fetched a new copy from ") + QV_ARTIFACT_BASE_URL +
                                       " (HTTP 200) (Unable to store " + kStatus +
                                       ": Is a directory)");
}

// on_failure = run-copy: a repository that cannot be reached leaves the
// failure's lines, then one more, and the copy runs; not once the copy is
// older than stale_limit.
TEST_F(Launcher, RunCopyRunsATrustedCopyWhenTheRepositoryIsDown) {
  JournalSocket journal;
  const std::string cause = RefusedConnection(sandbox::ArtifactHost());
  WriteSettings("on_failure = run-copy\n");
  PlaceCopy(kOldTool, 2 * kDay);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed) + "old copy\n");
  EXPECT_EQ(WithoutElapsedTime(outcome.err), kCause + cause + "\nferrowick: refresh failed (" +
                                                 cause + "); running the copy of " + CopyTime() +
                                                 "\n");
  EXPECT_EQ(
      WithoutElapsedTime(StatusShape()),
      FailureShape("ran-stale-copy", "null", cause, QV_ARTIFACT_BASE_URL, "null", kOldTool.size()));
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutElapsedTime(JournalText(lines[0])),
            "refresh failed (" + cause + "); running the copy of " + CopyTime());

  // A copy older than stale_limit is not run, and the cause says why.
  WriteSettings("on_failure = run-copy\nmax_age = 3600\nstale_limit = 86400\n");
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  const std::string too_old =
      cause + "; the copy of " + CopyTime() + " is older than stale_limit (86400 seconds), not run";
  EXPECT_EQ(WithoutElapsedTime(outcome.err), kCause + too_old + "\n");
  EXPECT_EQ(WithoutElapsedTime(StatusShape()),
            FailureShape("failed", "null", too_old, QV_ARTIFACT_BASE_URL, "null", kOldTool.size()));
}

// A failure that is an answer (a 404 of every address, a wrong checksum)
// is never overridden by run-copy.
TEST_F(Launcher, RunCopyIsNotTakenForAnAnswerThatFailsTheRefresh) {
  WriteSettings("on_failure = run-copy\n");
  Repository repository;
  repository.Serve(kSampleTool, std::string(64, '0'));
  PlaceCopy(kOldTool, 2 * kDay);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(outcome.err, kCause + std::string("Checksum mismatch: expected SHA-256 ") +
                             std::string(64, '0') + ", received " + Sha256Hex(kSampleTool) + "\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
}

}  // namespace
