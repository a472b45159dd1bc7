// The built launcher (without release keys), run as a program against a
// real HTTPS artifact repository on loopback, with the copy (the cached
// registration tool) in the sandbox's /opt/quorvane: the fast path,
// arguments and environment, the age limit, failed refreshes, the tool's
// start, concurrent starts, signals and the progress line. Output is
// compared byte for byte. The trust checks have a suite of their own,
// launcher_trust_test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "ferrowick/module_path.hpp"
#include "ferrowick/status.hpp"
#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"

namespace {

using base::ScopedFd;

// Reads fd until its output holds marker (or ends, or 10 s pass).
std::string ReadUntil(int fd, const std::string& marker, std::string text = "") {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  while (marker.empty() || text.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The file of each mapping in the text of a /proc/<pid>/maps, and each
// named region ("[vdso]", ...); anonymous mappings have no name.
std::set<std::string> MappedNames(const std::string& maps) {
  std::set<std::string> names;
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);  // address, mode, offset, device, inode, name
    std::string field;
    for (int i = 0; i < 5; ++i) fields >> field;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (!name.empty()) names.insert(name);
  }
  return names;
}

// True for what a start with a fresh copy may map besides the launcher
// itself: the dynamic loader, the C library and the kernel's regions. A
// sanitizer build's launcher also maps the sanitizer runtime and the
// libraries it needs, libstdc++ among them.
bool FastPathMayMap(const std::string& name) {
  static const std::set<std::string> kRegions = {"[heap]", "[stack]",       "[vdso]",
                                                 "[vvar]", "[vvar_vclock]", "[vsyscall]"};
  if (kRegions.count(name) > 0) return true;
  std::string file = name.substr(name.rfind('/') + 1);
  std::vector<std::string> libraries = {"ld-linux", "libc.so."};
#if defined(__SANITIZE_ADDRESS__)
  libraries.insert(libraries.end(),
                   {"libasan.so.", "libubsan.so.", "libm.so.", "libgcc_s.so.", "libstdc++.so."});
#endif
  for (const std::string& library : libraries)
    if (file.rfind(library, 0) == 0) return true;
  return false;
}

TEST_F(Launcher, NoCopyIsFetchedThenRun) {
  Repository repository;
  repository.ServeTool();
  child::Outcome outcome = RunLauncher({"register", "--name", "edge one"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            kDownloading + std::string(kBlank) + ToolOutput({"register", "--name", "edge one"}));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(repository.hits(), 1);
  ExpectFetchedCopy();
}

// The fast path itself: the tool, run from a fresh copy, reads what its
// parent, the launcher, has mapped. Nothing of the download code is there:
// no libcurl, OpenSSL, libstdc++, libarchive, spdlog or the download module.
TEST_F(Launcher, FreshCopyStartMapsOnlyTheLauncherTheLoaderAndTheCLibrary) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy("#!/bin/sh\nexec cat /proc/$PPID/maps\n", 0);
  struct stat st = StatOf(kCopy);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_mode & 07777, 0755u);
  child::Outcome outcome = RunLauncher();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(repository.hits(), 0);
  std::set<std::string> mapped = MappedNames(outcome.out);
  const std::string launcher = std::filesystem::canonical(QV_FERROWICK_PATH);
  ASSERT_EQ(mapped.count(launcher), 1u) << outcome.out;  // the launcher's own maps
  std::set<std::string> others;
  for (const std::string& name : mapped)
    if (name != launcher && !FastPathMayMap(name)) others.insert(name);
  EXPECT_EQ(others, std::set<std::string>{});
}

TEST_F(Launcher, ArgumentsReachTheToolUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a b"},
      {""},
      {"", "", "x"},
      {"--help", "-e", "*", "$HOME", "a'b\"c", "tab\there", "line\nbreak", "; ls"},
  };
  for (const auto& args : cases) {
    PlaceCopy(kSampleTool, 60);
    child::Outcome outcome = RunLauncher(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, ToolOutput(args));
  }
}

TEST_F(Launcher, ToolInheritsWorkingFolderAndEnvironment) {
  PlaceCopy("#!/bin/sh\npwd\necho \"$QV_SAMPLE\"\n", 60);
  child::Options options;
  options.cwd = sandbox::Scratch();
  options.env_extra = {"QV_SAMPLE=from the caller"};
  child::Outcome outcome = RunLauncher({}, options);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, sandbox::Scratch() + "\nfrom the caller\n");
}

// Ages around the limit. The launcher reads the clock a little after the
// test set the time; a fresh case whose margin that delay used up (a very
// slow machine) is run again.
TEST_F(Launcher, CopyIsRefreshedOnlyWhenOlderThanADayOrADayAhead) {
  struct Case {
    const char* name;
    double age;
    bool refreshed;
  } cases[] = {
      {"23:59:59", kDay - 1, false},
      {"half a second short of 24:00:00", kDay - 0.5, false},
      {"24:00:00 when set, just over when read", kDay, true},
      {"24:00:01", kDay + 1, true},
      {"30 hours", 30 * 3600, true},
      {"an hour in the future", -3600, false},
      // Further ahead than a day the time is no age at all.
      {"23 hours in the future", -23 * 3600, false},
      {"a day and a minute in the future", -(kDay + 60), true},
      {"ten years in the future", -3650 * kDay, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    Repository repository;
    repository.ServeTool();
    child::Outcome outcome;
    for (int attempt = 0; attempt < 5; ++attempt) {
      sandbox::WriteFile(kCopy, kOldTool, 0755);
      timespec set = SetAge(kCopy, c.age);
      outcome = RunLauncher({"x"});
      double elapsed = Seconds(Now()) - Seconds(set);
      if (c.refreshed || elapsed < kDay - c.age) break;
    }
    EXPECT_EQ(outcome.status, 0);
    if (c.refreshed) {
      EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
      EXPECT_EQ(repository.hits(), 1);
      ExpectFetchedCopy();
    } else {
      EXPECT_EQ(outcome.out, "old copy\n");
      EXPECT_EQ(repository.hits(), 0);
    }
  }
}

TEST_F(Launcher, NonRootStartWritesOnlyThePrivilegeMessage) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  struct stat before = StatOf(kCopy);
  child::Options options;
  options.as_other_user = true;
  child::Outcome outcome = RunLauncher({"x"}, options);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "ERROR: This script must be run with root privileges, please use sudo or run as "
            "root\n");
  EXPECT_EQ(repository.hits(), 0);
  struct stat after = StatOf(kCopy);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(Launcher, MissingFolderEndsAfterTwoLines) {
  Repository repository;
  repository.ServeTool();
  ASSERT_EQ(rmdir("/opt/quorvane"), 0);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            kDownloading + std::string("ERROR: /opt/quorvane directory does not exist\n"));
  EXPECT_EQ(outcome.err, kCause + std::string("/opt/quorvane: No such file or directory\n"));
  EXPECT_EQ(repository.hits(), 0);
  EXPECT_FALSE(Exists("/opt/quorvane"));
}

// Every failed refresh: the two lines on standard output, status 1, the
// cause as one line on standard error, and the old copy as it was, byte for
// byte and still old (so the next start tries again); no part of the fetch
// is left. A cause the launcher words itself is compared whole.
TEST_F(Launcher, FailedRefreshKeepsTheOldCopy) {
  const std::string host = sandbox::ArtifactHost();
  auto served = [](const std::string& body, const char* type) {
    auto r = std::make_unique<Repository>();
    r->server->http().Get(BuildPath(reg_common::arm_check()),
                          [body, type](const httplib::Request&, httplib::Response& res) {
                            res.set_content(body, type);
                          });
    r->server->Start();
    return r;
  };
  const std::string not_a_program =
      "Not a program: the answer begins with neither an ELF header nor \"#!\"";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Repository>()> make;
    std::string cause;  // "" for a description that libcurl words
  } cases[] = {
      {"no connection", [] { return std::make_unique<Repository>(); }, ""},
      {"error status",
       [] {
         auto r = std::make_unique<Repository>();
         r->server->http().Get(BuildPath(reg_common::arm_check()),
                               [](const httplib::Request&, httplib::Response& res) {
                                 res.status = 500;
                                 res.set_content("broken", "text/plain");
                               });
         r->server->Start();
         return r;
       },
       ""},
      {"no such build",
       [] {
         auto r = std::make_unique<Repository>();
         r->server->Start();
         return r;
       },
       ""},
      {"self-signed certificate",
       [&host] {
         auto r = std::make_unique<Repository>(std::make_unique<HttpsServer>(
             sandbox::kArtifactIp,
             certs::MakeCert(nullptr, {host, {host}, {sandbox::kArtifactIp}})));
         r->ServeTool();
         return r;
       },
       ""},
      {"certificate for another name",
       [] {
         auto r = std::make_unique<Repository>(
             std::make_unique<HttpsServer>(sandbox::kArtifactIp, "other.test"));
         r->ServeTool();
         return r;
       },
       ""},
      {"checksum mismatch",
       [] {
         auto r = std::make_unique<Repository>();
         r->Serve(kSampleTool, Sha256Hex("something else"));
         return r;
       },
       "Checksum mismatch: expected SHA-256 " + Sha256Hex("something else") + ", received " +
           Sha256Hex(kSampleTool)},
      {"a proxy's login page",
       [&] { return served("<html><body>Sign in</body></html>\n", "text/html"); }, not_a_program},
      {"a text that is no program", [&] { return served("not a program\n", "text/plain"); },
       not_a_program},
      {"an ELF header cut short",
       [&] {
         return served(
             "\x7f"
             "EL",
             "application/octet-stream");
       },
       not_a_program},
      {"empty body", [&] { return served("", "application/octet-stream"); },
       "Not a program: the answer is empty"},
      {"transfer cut short",
       [] {
         auto r = std::make_unique<Repository>();
         r->server->http().Get(BuildPath(reg_common::arm_check()), [](const httplib::Request&,
                                                                      httplib::Response& res) {
           res.set_content_provider(kSampleTool.size(), "application/octet-stream",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset > 0)
                                        return false;  // the connection drops half-way
                                      sink.write(kSampleTool.data(), kSampleTool.size() / 2);
                                      return true;
                                    });
         });
         r->server->Start();
         return r;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    std::unique_ptr<Repository> repository = c.make();
    PlaceCopy(kOldTool, 2 * kDay);
    struct stat before = StatOf(kCopy);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    if (c.cause.empty()) {
      EXPECT_EQ(outcome.err.rfind(kCause, 0), 0u) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
      EXPECT_GT(outcome.err.size(), std::strlen(kCause) + 1) << outcome.err;
      EXPECT_EQ(outcome.err.back(), '\n');
    } else {
      EXPECT_EQ(outcome.err, kCause + c.cause + "\n");
    }
    EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
    struct stat after = StatOf(kCopy);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_EQ(Seconds(after.st_mtim), Seconds(before.st_mtim));
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.status"}));
  }
}

TEST_F(Launcher, CopyThatCannotBeDeletedIsReportedAndTheFetchStillMade) {
  Repository repository;
  repository.ServeTool();
  ASSERT_EQ(mkdir(kCopy, 0755), 0);
  sandbox::WriteFile(std::string(kCopy) + "/inside", "x");
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(repository.hits(), 1);
  // The fetched file cannot take the folder's place either.
  EXPECT_EQ(outcome.out, "ERROR: Unable to remove file  /opt/quorvane/.fwick\n" +
                             std::string(kDownloading) + kBlank + kFetchFailed);
  EXPECT_EQ(outcome.err, kCause + std::string("Unable to put the download in place of "
                                              "/opt/quorvane/.fwick: Is a directory\n"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(S_ISDIR(StatOf(kCopy).st_mode));
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.status"}));
}

TEST_F(Launcher, ToolOutcomeIsDiscarded) {
  const char* tools[] = {
      "#!/bin/sh\necho before\nexit 3\n",
      "#!/bin/sh\necho before\nkill -KILL $$\n",
      "#!/bin/sh\necho before\nkill -SEGV $$\n",
  };
  for (const char* tool : tools) {
    PlaceCopy(tool, 60);
    child::Outcome outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 0) << tool;
    EXPECT_EQ(outcome.out, "before\n") << tool;
  }
}

TEST_F(Launcher, ToolThatCannotStartIsReported) {
  struct Case {
    const char* name;
    std::string served;  // "" when a fresh copy is placed instead
    std::string placed;
    unsigned mode;
    std::string out;
  } cases[] = {
      {"copy without execute permission", "", kSampleTool, 0644,
       "ERROR: Unable to run /opt/quorvane/.fwick: Permission denied\n"},
      {"interpreter missing", "", "#!/nonexistent/sh\n", 0755,
       "ERROR: Unable to run /opt/quorvane/.fwick: No such file or directory\n"},
      {"copy put there that is no program", "", "not a program\n", 0755,
       "ERROR: Unable to run /opt/quorvane/.fwick: Exec format error\n"},
      {"fetched program for another machine",
       "\x7f"
       "ELF\x01\x01\x01 not for this one",
       "", 0,
       std::string(kDownloading) + kBlank +
           "ERROR: Unable to run /opt/quorvane/.fwick: Exec format error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    Repository repository;
    repository.ServeTool(c.served.empty() ? kSampleTool : c.served);
    if (!c.placed.empty()) PlaceCopy(c.placed, 60, c.mode);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, c.out);
    // Recorded as a start that ran nothing, after the refresh's own status.
    const std::string status = sandbox::ReadFile(kStatus);
    const std::string cause = c.out.substr(c.out.find("ERROR: ") + 7);
    EXPECT_NE(status.find("\"result\":\"not-run\",\"cause\":" +
                          ferrowick::JsonString(cause.substr(0, cause.size() - 1))),
              std::string::npos)
        << status;
  }
}

TEST_F(Launcher, EightConcurrentStartsMakeOneDownload) {
  // The body arrives slowly so that every launcher finds the stale copy.
  Repository repository;
  repository.server->http().Get(
      BuildPath(reg_common::arm_check()), [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Checksum-Sha256", Sha256Hex(kSampleTool));
        res.set_content_provider(kSampleTool.size(), "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   size_t half = kSampleTool.size() / 2;
                                   if (offset > 0)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(400));
                                   size_t end = offset == 0 ? half : kSampleTool.size();
                                   sink.write(kSampleTool.data() + offset, end - offset);
                                   return true;
                                 });
      });
  repository.server->Start();
  PlaceCopy(kOldTool, 2 * kDay);

  std::vector<Background> launchers;
  for (int i = 0; i < 8; ++i) launchers.push_back(StartLauncher({"run " + std::to_string(i)}));
  int downloads_shown = 0;
  for (size_t i = 0; i < 8; ++i) {
    std::string out = ReadUntil(launchers[i].out.get(), "");
    EXPECT_EQ(WaitFor(launchers[i].pid), 0);
    std::string tool = ToolOutput({"run " + std::to_string(i)});
    if (out == kDownloading + std::string(kBlank) + tool) {
      ++downloads_shown;
    } else {
      EXPECT_EQ(out, tool) << "launcher " << i;
    }
  }
  EXPECT_EQ(repository.hits(), 1);
  EXPECT_EQ(downloads_shown, 1);
  ExpectFetchedCopy();
}

TEST_F(Launcher, TerminationSignalsArePassedOnAndInterruptsIgnored) {
  const std::string tool =
      "#!/bin/sh\n"
      "sleep 30 >/dev/null 2>&1 &\n"
      "sleeper=$!\n"
      "for sig in INT QUIT TERM HUP; do\n"
      "  trap \"echo got $sig; kill $sleeper; exit 0\" $sig\n"
      "done\n"
      "echo ready\n"
      "wait $sleeper\n";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    PlaceCopy(tool, 60);
    Background launcher = StartLauncher();
    std::string out = ReadUntil(launcher.out.get(), "ready\n");
    ASSERT_EQ(out, "ready\n");
    // The terminal sends these to the whole group; the launcher itself
    // does not stop for them, nor pass them on.
    kill(launcher.pid, SIGINT);
    kill(launcher.pid, SIGQUIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(launcher.pid, sig);
    out = ReadUntil(launcher.out.get(), "", out);
    EXPECT_EQ(WaitFor(launcher.pid), 0);
    EXPECT_EQ(out, std::string("ready\ngot ") + (sig == SIGTERM ? "TERM" : "HUP") + "\n");
  }
}

TEST_F(Launcher, ToolStartsWithTheCallersSignalStateAndNothingBlocked) {
  // The standard signals (1 to 31) of a mask line of /proc/<pid>/status.
  // glibc's posix_spawn leaves its two internal signals ignored in every
  // child it starts, so those bits are not compared.
  auto standard = [](const std::string& status, const std::string& name) {
    size_t at = status.find(name + ":\t");
    EXPECT_NE(at, std::string::npos) << name;
    return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
  };
  std::string own = sandbox::ReadFile("/proc/self/status");
  PlaceCopy("#!/bin/sh\nexec cat /proc/self/status\n", 60);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(standard(outcome.out, "SigBlk"), 0u);
  EXPECT_EQ(standard(outcome.out, "SigCgt"), 0u);
  EXPECT_EQ(standard(outcome.out, "SigIgn"), standard(own, "SigIgn"));
}

// The mask of the standard signals (1 to 31) with the given numbers, as a
// mask line of /proc/<pid>/status shows them.
unsigned long long SignalBits(const std::vector<int>& signals) {
  unsigned long long bits = 0;
  for (int sig : signals) bits |= 1ull << (sig - 1);
  return bits;
}

// The standard signals of the mask line name ("SigIgn", ...) of a
// /proc/<pid>/status text. glibc's posix_spawn leaves its two internal
// signals ignored in every child it starts; they are above 31.
unsigned long long StandardSignals(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":\t");
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16) & 0x7fffffffull;
}

// env starts the launcher with signals ignored or blocked, as nohup, a
// shell's background job or a service manager may; the tool starts with the
// same, and with SIGCHLD ignored the launcher still waits for its end.
TEST_F(Launcher, ToolStartsWithTheSignalsIgnoredOrBlockedAtTheLaunchersStart) {
  struct Case {
    const char* name;
    std::string env_option;
    std::vector<int> ignored;
    std::vector<int> blocked;
  } cases[] = {
      {"SIGCHLD ignored", "--ignore-signal=CHLD", {SIGCHLD}, {}},
      {"SIGTERM ignored", "--ignore-signal=TERM", {SIGTERM}, {}},
      {"SIGHUP ignored, as under nohup", "--ignore-signal=HUP", {SIGHUP}, {}},
      {"SIGINT and SIGQUIT ignored, as for a background job",
       "--ignore-signal=INT,QUIT",
       {SIGINT, SIGQUIT},
       {}},
      {"SIGTERM and SIGCHLD blocked", "--block-signal=TERM,CHLD", {}, {SIGTERM, SIGCHLD}},
  };
  unsigned long long own_ignored =
      StandardSignals(sandbox::ReadFile("/proc/self/status"), "SigIgn");
  // The tool is cat itself: a shell would put SIGCHLD back at its default.
  const std::string cat = sandbox::ReadFile("/bin/cat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceCopy(cat, 60);
    child::Outcome outcome =
        child::Exec({"/usr/bin/env", c.env_option, QV_FERROWICK_PATH, "/proc/self/status"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - 1), "\n");
    EXPECT_EQ(StandardSignals(outcome.out, "SigIgn"), own_ignored | SignalBits(c.ignored));
    EXPECT_EQ(StandardSignals(outcome.out, "SigBlk"), SignalBits(c.blocked));
    EXPECT_EQ(StandardSignals(outcome.out, "SigCgt"), 0u);
  }
}

// A tool that writes "ready", then waits for one of the four signals, writes
// "got" and its name once and ends with status 0. env puts every signal back
// at its default first, so that its traps hold also for one ignored when the
// launcher started.
const std::string kTrappingTool =
    "#!/usr/bin/env -S --default-signal /bin/sh\n"
    "sleep 30 >/dev/null 2>&1 &\n"
    "sleeper=$!\n"
    "for sig in INT QUIT TERM HUP; do\n"
    "  trap \"trap '' INT QUIT TERM HUP; echo got $sig; kill $sleeper; exit 0\" $sig\n"
    "done\n"
    "echo ready\n"
    "wait $sleeper\n";

// A signal the launcher was started ignoring is neither passed on nor ends
// it, and a SIGCHLD that is not the tool's end does not end the wait.
TEST_F(Launcher, TerminationSignalsArePassedOnWhateverTheLauncherWasStartedIgnoring) {
  struct Case {
    const char* name;
    std::vector<std::string> env_options;
    int stray;   // sent first, and must change nothing (0: none)
    int ending;  // then sent, passed on: it ends the tool
  } cases[] = {
      {"SIGTERM ignored", {"--ignore-signal=TERM"}, SIGTERM, SIGHUP},
      {"SIGHUP ignored, as under nohup", {"--ignore-signal=HUP"}, SIGHUP, SIGTERM},
      {"SIGCHLD ignored", {"--ignore-signal=CHLD"}, 0, SIGTERM},
      {"a SIGCHLD while the tool runs", {}, SIGCHLD, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceCopy(kTrappingTool, 60);
    std::vector<std::string> wrapper{"/usr/bin/env"};
    wrapper.insert(wrapper.end(), c.env_options.begin(), c.env_options.end());
    Background launcher = StartLauncher({}, wrapper);
    std::string out = ReadUntil(launcher.out.get(), "ready\n");
    ASSERT_EQ(out, "ready\n");
    if (c.stray != 0) {
      kill(launcher.pid, c.stray);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(launcher.pid, c.ending);
    out = ReadUntil(launcher.out.get(), "", out);
    EXPECT_EQ(WaitFor(launcher.pid), 0);
    EXPECT_EQ(out, std::string("ready\ngot ") + (c.ending == SIGTERM ? "TERM" : "HUP") + "\n");
  }
}

// SIGTERM sent without a pause until the launcher has ended: it is passed
// on, the tool's end is still seen, and none that comes after it ends the
// launcher.
TEST_F(Launcher, StreamOfSigtermIsPassedOnAndTheLauncherStillEndsWithStatusZero) {
  PlaceCopy(kTrappingTool, 60);
  Background launcher = StartLauncher();
  std::string out = ReadUntil(launcher.out.get(), "ready\n");
  ASSERT_EQ(out, "ready\n");
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(launcher.pid, &status, WNOHANG)) == 0) kill(launcher.pid, SIGTERM);
  ASSERT_EQ(ended, launcher.pid);
  EXPECT_EQ(child::DecodeStatus(status), 0);
  EXPECT_EQ(ReadUntil(launcher.out.get(), "", out), "ready\ngot TERM\n");
}

// A signal that ends the launcher during a fetch, one it cannot catch
// included, leaves nothing of the fetch: the file it streams into has no
// name until it is whole.
TEST_F(Launcher, SignalDuringTheFetchLeavesNothing) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    sandbox::ResetFolders();
    // Half the body comes at once, the rest never: the launcher is stopped
    // in between (the server's process ends with the repository).
    Repository repository;
    repository.ServeHalfThenStall();
    Background launcher = StartLauncher();
    std::string out = ReadUntil(launcher.out.get(), kDownloading);
    ASSERT_TRUE(WaitForFetchUnderWay(&repository, launcher.pid));
    EXPECT_EQ(FolderEntries(), std::set<std::string>{".fwick.lock"});
    kill(launcher.pid, sig);
    EXPECT_EQ(WaitFor(launcher.pid), -sig);
    EXPECT_EQ(ReadUntil(launcher.out.get(), "", out), kDownloading);
    EXPECT_EQ(FolderEntries(), std::set<std::string>{".fwick.lock"});
  }
}

TEST_F(Launcher, ProgressIsDrawnOnATerminal) {
  Repository repository;
  repository.ServeTool();
  child::Options options;
  options.stdout_to_pty = true;
  child::Outcome outcome = RunLauncher({}, options);
  EXPECT_EQ(outcome.status, 0);
  const std::string first = "Downloading latest version before executing\r\n\r";
  EXPECT_EQ(outcome.out.substr(0, first.size()), first);
  EXPECT_NE(outcome.out.find("100% "), std::string::npos) << outcome.out;
  const std::string last = " \r\n/opt/quorvane/.fwick\r\ndone\r\n";
  ASSERT_GE(outcome.out.size(), last.size());
  EXPECT_EQ(outcome.out.substr(outcome.out.size() - last.size()), last);
}

}  // namespace
