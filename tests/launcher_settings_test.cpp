// The operator's settings (/etc/quorvane/ferrowick.conf) and what a monitor
// sees of a refresh: the settings' parse and the status's text as pure
// rules, then the built launcher with a settings file in place, against
// the artifact repository and its mirrors on loopback, the status file it
// leaves and the journal line it sends to a socket at /dev/log. Output is
// compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/fd.hpp"
#include "ferrowick/settings.hpp"
#include "ferrowick/status.hpp"
#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/tls_listener.hpp"
#include "tests/launcher_support.hpp"

namespace {

using base::ScopedFd;

// The start of a line about the settings file on standard error.
const std::string kAboutSettings = std::string("ferrowick: ") + kSettings + ": ";
const std::string kSettingsRefused = std::string("ERROR: ") + kSettings +
                                     " must be owned by root and not writable by group or others\n";
// The mirror's host, on an address of its own.
constexpr char kMirrorIp[] = "127.0.0.4";
constexpr char kMirrorHost[] = "mirror.test";
const std::string kMirror = std::string("https://") + kMirrorHost;

// Settings as a sentence, for failure messages.
std::string Described(const ferrowick::Settings& s) {
  std::string text = "refresh " + std::to_string(static_cast<int>(s.refresh)) + ", max_age " +
                     std::to_string(s.max_age) + ", on_failure " +
                     std::to_string(static_cast<int>(s.on_failure)) + ", stale_limit " +
                     std::to_string(s.stale_limit) + ", retries " + std::to_string(s.retries) +
                     ", mirrors";
  for (const std::string& mirror : s.mirrors) text += " " + mirror;
  text += ", proxy " + s.proxy.value_or("-") + ", no_proxy " + s.no_proxy.value_or("-") +
          ", ca_file " + s.ca_file.value_or("-");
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
      {"on_failure run-copy and stale_limit 0",
       "on_failure = run-copy\nstale_limit = 0\n",
       with([](S* s) {
         s->on_failure = ferrowick::FailureMode::kRunCopy;
         s->stale_limit = 0;
       }),
       {}},
      {"mirrors, a trailing slash dropped",
       "mirrors = https://a.example/  https://10.0.0.1:8443\thttps://[fd00::1]:443\n",
       with([](S* s) {
         s->mirrors = {"https://a.example", "https://10.0.0.1:8443", "https://[fd00::1]:443"};
       }),
       {}},
      {"proxy, no_proxy, ca_file and retries",
       "proxy = http://user:secret@proxy.example:3128\nno_proxy = .local,10.0.0.0/8\n"
       "ca_file = /etc/quorvane/ca.pem\nretries = 5\n",
       with([](S* s) {
         s->proxy = "http://user:secret@proxy.example:3128";
         s->no_proxy = ".local,10.0.0.0/8";
         s->ca_file = "/etc/quorvane/ca.pem";
         s->retries = 5;
       }),
       {}},
      {"an unknown key, and one holding an escape character",
       "colour = blue\nretries = 1\nnew\x1b[2J = x\n",
       with([](S* s) { s->retries = 1; }),
       {"line 1: unknown key colour, ignored", "line 3: unknown key new\\x1b[2J, ignored"}},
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

TEST(LauncherSettings, ParseRefusesABadValueNamingItsLineAndKeyButNotTheValue) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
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
      {"mirrors = https://a.example:65536\n",
       "line 1: mirrors: mirror 1 is not an https origin (\"https://host[:port]\")"},
      {"mirrors = https://a https://b https://c https://d https://e https://f https://g "
       "https://h https://i\n",
       "line 1: mirrors: more than 8 mirrors"},
      {"proxy = ftp://p.example\n",
       "line 1: proxy: must be one URL of http, https, socks4, socks4a, socks5 or socks5h"},
      {"proxy = http://user:secret word@p.example\n",
       "line 1: proxy: must be one URL of http, https, socks4, socks4a, socks5 or socks5h"},
      {"no_proxy = a, b\n",
       "line 1: no_proxy: must be one list of names and addresses, separated by commas"},
      {"ca_file = etc/ca.pem\n", "line 1: ca_file: must be an absolute path without blanks"},
      {"retries = 1\nmax_age = 60\nretries = 2\n",
       "line 3: retries: given twice (first on line 1)"},
      {"just words\n", "line 1: not a \"key = value\" line"},
      {"= value\n", "line 1: not a \"key = value\" line"},
  };
  for (const Case& c : cases) {
    ferrowick::Settings settings;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_FALSE(ferrowick::ParseSettings(c.text, &settings, &warnings, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(error.find("secret"), std::string::npos) << c.text;
  }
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
       "\"http_status\":200,\"signature_timestamp\":1700000000,\"copy_size\":4096}\n",
       "2026-12-19T01:02:03Z"},
      {failed,
       "{\"last_attempt\":\"1970-01-01T00:00:00Z\",\"last_success\":null,\"result\":\"failed\","
       "\"cause\":\"Failed to connect to \\\"x\\\"\",\"origin\":\"\",\"http_status\":0,"
       "\"signature_timestamp\":null,\"copy_size\":0}\n",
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

// A datagram socket bound at /dev/log for the test's life, where syslog(3)
// sends its lines.
class JournalSocket {
 public:
  JournalSocket() {
    socket_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    unlink(address.sun_path);
    EXPECT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << strerror(errno);
  }
  ~JournalSocket() { unlink("/dev/log"); }

  // The lines received so far.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(socket_.get(), buffer, sizeof buffer, 0)) >= 0)
      lines.emplace_back(buffer, static_cast<size_t>(n));
    return lines;
  }

 private:
  ScopedFd socket_;
};

// The text syslog(3) sends after its priority and time: "ferrowick[<pid>]: ".
std::string JournalText(const std::string& line) {
  size_t start = line.find("ferrowick[");
  if (start == std::string::npos) return "no ferrowick line: " + line;
  size_t end = line.find("]: ", start);
  return end == std::string::npos ? line : line.substr(end + 3);
}

// The status file with its times written as <time> once each is checked to
// be UTC to the second, within a minute of now; "" when there is none.
std::string StatusShape() {
  if (!Exists(kStatus)) return "";
  struct stat st = StatOf(kStatus);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  std::string text = sandbox::ReadFile(kStatus);
  const std::string now = ferrowick::UtcTimeText(Now().tv_sec);
  std::regex time("\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), time), end; it != end; ++it)
    EXPECT_EQ((*it)[1].str().substr(0, 15), now.substr(0, 15)) << text;
  return std::regex_replace(text, time, "<time>");
}

// The status of a successful refresh from origin.
std::string SuccessShape(const char* result, const std::string& origin, int http_status,
                         size_t copy_size) {
  return std::string("{\"last_attempt\":<time>,\"last_success\":<time>,\"result\":\"") + result +
         "\",\"cause\":\"\",\"origin\":\"" + origin +
         "\",\"http_status\":" + std::to_string(http_status) +
         ",\"signature_timestamp\":null,\"copy_size\":" + std::to_string(copy_size) + "}\n";
}

std::string FailureShape(const char* result, const std::string& last_success,
                         const std::string& cause, const std::string& origin, int http_status,
                         size_t copy_size) {
  return "{\"last_attempt\":<time>,\"last_success\":" + last_success + ",\"result\":\"" + result +
         "\",\"cause\":" + ferrowick::JsonString(cause) + ",\"origin\":\"" + origin +
         "\",\"http_status\":" + std::to_string(http_status) +
         ",\"signature_timestamp\":null,\"copy_size\":" + std::to_string(copy_size) + "}\n";
}

// The cause of a refresh from a repository where nothing listens.
std::string RefusedConnection(const std::string& host) {
  return "Failed to connect to " + host + " port 443 after N ms: Couldn't connect to server";
}

// The copy's modification time as the run-copy line names it.
std::string CopyTime() { return ferrowick::UtcTimeText(StatOf(kCopy).st_mtim.tv_sec); }

void AddMirrorHost() {
  static bool added = false;
  if (!added) sandbox::AddHost(kMirrorIp, kMirrorHost);
  added = true;
}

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

// The settings file is judged as the copy is: a file or a folder on the way
// that others can change is refused before anything is fetched or run.
TEST_F(Launcher, SettingsThatOthersCanChangeAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string out;
  } cases[] = {
      {"writable by others", [] { WriteSettings("retries = 1\n", 0646); }, kSettingsRefused},
      {"writable by the group", [] { WriteSettings("retries = 1\n", 0664); }, kSettingsRefused},
      {"owned by another user",
       [] {
         WriteSettings("retries = 1\n");
         ASSERT_TRUE(GiveTo(kSettings, 1000));
       },
       kSettingsRefused},
      {"a FIFO", [] { ASSERT_EQ(mkfifo(kSettings, 0644), 0); }, kSettingsRefused},
      {"a link of another user's to a good file",
       [] {
         sandbox::WriteFile("/etc/quorvane/kept.conf", "retries = 1\n", 0644);
         ASSERT_EQ(symlink("kept.conf", kSettings), 0);
         ASSERT_EQ(lchown(kSettings, 1000, 1000), 0);
       },
       kSettingsRefused},
      {"a link of root's to a file others can write",
       [] {
         sandbox::WriteFile("/etc/quorvane/kept.conf", "retries = 1\n", 0666);
         ASSERT_EQ(symlink("kept.conf", kSettings), 0);
       },
       kSettingsRefused},
      {"its folder writable by others",
       [] {
         WriteSettings("retries = 1\n");
         ASSERT_EQ(chmod("/etc/quorvane", 0777), 0);
       },
       "ERROR: /etc/quorvane must be owned by root and not writable by group or others\n"},
  };
  Repository repository;
  repository.ServeTool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    c.place();
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_EQ(repository.hits(), 0);
  EXPECT_FALSE(Exists(kStatus));
}

// A root's link to a root-only file is walked, and the file used.
TEST_F(Launcher, SettingsBehindALinkOfRootsAreRead) {
  sandbox::WriteFile("/etc/quorvane/kept.conf", "refresh = never\n", 0644);
  ASSERT_EQ(symlink("kept.conf", kSettings), 0);
  PlaceCopy(kOldTool, 2 * kDay);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "old copy\n");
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
  };
  Repository repository;
  repository.ServeTool();
  int fetches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    WriteSettings(c.text);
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
  EXPECT_FALSE(Exists(kStatus));
  EXPECT_EQ(journal.Lines(), std::vector<std::string>{});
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
            FailureShape("failed", "<time>", cause, origin, 0, kSampleTool.size()));
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutElapsedTime(JournalText(lines[0])), "refresh failed: " + cause);

  // No earlier status: no last success.
  ASSERT_EQ(unlink(kStatus), 0);
  outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(WithoutElapsedTime(StatusShape()),
            FailureShape("failed", "null", cause, origin, 0, kSampleTool.size()));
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
  // A priority, then the identifier with the launcher's pid.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^<\\d+>.*ferrowick\\[\\d+\\]: ")))
      << lines[0];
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
      FailureShape("ran-stale-copy", "null", cause, QV_ARTIFACT_BASE_URL, 0, kOldTool.size()));
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutElapsedTime(JournalText(lines[0])),
            "refresh failed (" + cause + "); running the copy of " + CopyTime());

  WriteSettings("on_failure = run-copy\nstale_limit = 86400\n");
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(WithoutElapsedTime(outcome.err), kCause + cause + "\n");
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

// The mirrors are tried after the built-in origin, with the same path; the
// validators go to the origin they came from alone.
TEST_F(Launcher, MirrorServesTheBuildWhenTheRepositoryIsDown) {
  AddMirrorHost();
  JournalSocket journal;
  Repository mirror(std::make_unique<HttpsServer>(kMirrorIp, kMirrorHost));
  mirror.ServeWithValidators(kSampleTool, kValidators);
  WriteSettings("mirrors = https://no-such-mirror.test " + kMirror + "/\n");
  PlaceCopy(kOldTool, 2 * kDay);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  ExpectFetchedCopy(kSampleTool);
  EXPECT_EQ(StatusShape(), SuccessShape("fetched", kMirror, 200, kSampleTool.size()));
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(JournalText(lines[0]), "fetched a new copy from " + kMirror + " (HTTP 200)");
  EXPECT_NE(sandbox::ReadFile(kState).find("\norigin " + kMirror + "\n"), std::string::npos);

  // The mirror's validators are sent to the mirror.
  AgeKnownCopy(2 * kDay);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  ASSERT_EQ(mirror.hits(), 2);
  EXPECT_EQ(Conditions(mirror.builds()[1]), *kValidators.etag + "|" + *kValidators.last_modified);

  // A mirror no longer listed: its validators are sent nowhere.
  Repository repository;
  repository.ServeTool();
  WriteSettings("");
  AgeKnownCopy(2 * kDay);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(repository.hits(), 1);
  EXPECT_EQ(Conditions(repository.builds()[0]), "|");
}

// The settings' proxy carries the refresh (the environment has none); its
// credentials are shown nowhere.
TEST_F(Launcher, ProxyFromTheSettingsCarriesTheRefresh) {
  JournalSocket journal;
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  Repository repository;
  repository.ServeTool();
  WriteSettings("proxy = http://fleet:s3cret@127.0.0.1:3128\n");
  PlaceCopy(kOldTool, 2 * kDay);
  const std::string cause =
      "The proxy refused the connection to the server: it asks for authentication (HTTP status "
      "407)";
  ExpectRefreshOutcome(RunLauncher({"x"}), cause);
  EXPECT_EQ(proxy.Requests(),
            std::vector<std::string>{"CONNECT " + sandbox::ArtifactHost() + ":443 HTTP/1.1"});
  EXPECT_EQ(repository.hits(), 0);
  EXPECT_EQ(sandbox::ReadFile(kStatus).find("s3cret"), std::string::npos);
  for (const std::string& line : journal.Lines())
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// The settings' CA file is the refresh's trust store, and must be root's
// alone like the settings.
TEST_F(Launcher, CaFileIsTheRefreshsTrustStoreAndMustBeRootsAlone) {
  certs::KeyPair other_ca = certs::MakeCa("Fleet CA");
  certs::CertFields fields;
  fields.common_name = sandbox::ArtifactHost();
  fields.dns_names = {sandbox::ArtifactHost()};
  fields.ip_addresses = {sandbox::kArtifactIp};
  Repository repository(
      std::make_unique<HttpsServer>(sandbox::kArtifactIp, certs::MakeCert(&other_ca, fields)));
  repository.ServeTool();
  const std::string ca_file = "/etc/quorvane/fleet-ca.pem";
  WriteSettings("ca_file = " + ca_file + "\n");

  sandbox::WriteFile(ca_file, other_ca.cert_pem, 0666);
  PlaceCopy(kOldTool, 2 * kDay);
  const std::string refusal =
      ca_file + " must be owned by root and not writable by group or others";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + ("ERROR: " + refusal + "\n"));
  EXPECT_EQ(outcome.err, kCause + refusal + "\n");
  EXPECT_EQ(repository.hits(), 0);

  sandbox::WriteFile(ca_file, other_ca.cert_pem, 0644);
  outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(repository.hits(), 1);
}

// retries: a round of transient failures is tried again, as many times as
// the settings say, and then fails as one refresh.
TEST_F(Launcher, RetriesAskAgainAfterATransientFailure) {
  struct Case {
    const char* settings;
    size_t requests;
  } cases[] = {{"", 1}, {"retries = 0\n", 1}, {"retries = 2\n", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    sandbox::ResetFolders();
    auto repository = ScriptedRepository(
        {{BuildPath(reg_common::arm_check()),
          RawAnswer("503 Service Unavailable", {"Retry-After: 0", "Content-Length: 0"}, "")}});
    WriteSettings(c.settings);
    PlaceCopy(kOldTool, 2 * kDay);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    EXPECT_EQ(repository->Requests().size(), c.requests);
    EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  }
}

}  // namespace
