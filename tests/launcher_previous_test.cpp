// The previous good copy: the copy a refresh replaces, kept as
// /opt/quorvane/.fwick.prev; the fallback to it when the new copy cannot be
// started (a file of garbage, a script whose interpreter is missing) or
// crashes in its first run; the builds recorded bad in .fwick.bad, refused
// by later refreshes; and what never counts (the tool's own exit status, a
// signal sent from outside). Against a real artifact repository on
// loopback; the status and journal lines of each fallback included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "ferrowick/previous.hpp"
#include "ferrowick/status.hpp"
#include "testing/child.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"

namespace {

constexpr char kPrevious[] = "/opt/quorvane/.fwick.prev";
constexpr char kBadBuilds[] = "/opt/quorvane/.fwick.bad";

// Builds the kernel cannot start, each passing the refresh's own check of
// a program's start.
const std::string kGarbage =
    "\x7f"
    "ELF\x01\x02garbage, not a program at all\n";
const std::string kMissingInterpreter = "#!/nonexistent/interpreter\necho never\n";
// A build that crashes at once (no core file left in the test's folder).
const std::string kSegfaults = "#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n";

std::string StatusText() { return sandbox::ReadFile(kStatus); }

// The status's running and bad_builds fields, as they end its line.
std::string RunFields(const char* running, const std::vector<std::string>& bad) {
  std::string text = std::string(",\"running\":\"") + running + "\",\"bad_builds\":[";
  for (size_t i = 0; i < bad.size(); ++i) text += (i ? ",\"" : "\"") + bad[i] + "\"";
  return text + "]}\n";
}

bool EndsWith(const std::string& text, const std::string& end) { return text.ends_with(end); }

TEST(LauncherPrevious, BadBuildsAreReadAndAddedOnceTheOldestDroppedPastTheLimit) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> builds;
  } cases[] = {
      {"empty", "", {}},
      {"two lines", a + "\n" + b + "\n", {a, b}},
      {"no final line feed", a + "\n" + b, {a, b}},
      {"a repeated line", a + "\n" + a + "\n", {a}},
      {"lines of another form skipped",
       "# note\n" + std::string(64, 'A') + "\n" + a.substr(1) + "\n" + a + "x\n" + c + "\n",
       {c}},
  };
  for (const Case& t : cases) EXPECT_EQ(ferrowick::ParseBadBuilds(t.text), t.builds) << t.name;
  EXPECT_EQ(ferrowick::FormatBadBuilds({a, b}), a + "\n" + b + "\n");
  EXPECT_EQ(ferrowick::WithBadBuild({a, b}, a), (std::vector<std::string>{a, b}));
  std::vector<std::string> full;
  for (size_t i = 0; i < ferrowick::kMaxBadBuilds; ++i)
    full.push_back(base::Sha256Hex(std::to_string(i)));
  std::vector<std::string> added = ferrowick::WithBadBuild(full, c);
  ASSERT_EQ(added.size(), ferrowick::kMaxBadBuilds);
  EXPECT_EQ(added.front(), full[1]);
  EXPECT_EQ(added.back(), c);
}

TEST(LauncherPrevious, Sha256MatchesTheStandardVectors) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Sha256Hex(c.message), c.digest) << c.message.size();
  // Fed in pieces that straddle the blocks, the same digest.
  base::Sha256 pieces;
  const std::string message = cases[2].message + cases[2].message;
  for (size_t at = 0; at < message.size(); at += 7) pieces.Update(message.substr(at, 7));
  std::array<uint8_t, 32> digest = pieces.Final();
  base::Sha256 whole;
  whole.Update(message);
  EXPECT_EQ(digest, whole.Final());
}

TEST(LauncherPrevious, StatusTakesTheRunFieldsAtItsEnd) {
  ferrowick::RefreshStatus status;
  status.cause = "a cause naming ,\"running\":\"previous\" in its text";
  const std::string line = ferrowick::FormatStatus(status);
  EXPECT_TRUE(EndsWith(line, RunFields("copy", {})));
  EXPECT_STREQ(ferrowick::RunningOf(line), "copy");
  const std::string bad(64, 'b');
  std::optional<std::string> fallen = ferrowick::StatusWithRun(line, "previous", {bad});
  ASSERT_TRUE(fallen);
  EXPECT_EQ(*fallen, line.substr(0, line.size() - RunFields("copy", {}).size()) +
                         RunFields("previous", {bad}));
  EXPECT_STREQ(ferrowick::RunningOf(*fallen), "previous");
  // A status of the version before, which ended at copy_size.
  EXPECT_EQ(ferrowick::StatusWithRun("{\"last_attempt\":\"x\",\"copy_size\":0}\n", "previous", {}),
            "{\"last_attempt\":\"x\",\"copy_size\":0" + RunFields("previous", {}));
  EXPECT_EQ(ferrowick::StatusWithRun("not a status\n", "previous", {}), std::nullopt);
}

TEST(LauncherPrevious, StartFailuresAndCrashSignalsAreTheOnesThatCount) {
  for (int error : {ENOEXEC, ENOENT, EACCES, ETXTBSY})
    EXPECT_TRUE(ferrowick::IsStartFailure(error)) << error;
  for (int error : {ENOMEM, E2BIG, EIO}) EXPECT_FALSE(ferrowick::IsStartFailure(error)) << error;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGSYS})
    EXPECT_TRUE(ferrowick::IsCrashSignal(sig)) << sig;
  for (int sig : {SIGTERM, SIGHUP, SIGKILL, SIGINT, SIGQUIT, SIGPIPE})
    EXPECT_FALSE(ferrowick::IsCrashSignal(sig)) << sig;
}

// Each refresh keeps the copy it replaces, one only; a refresh that brings
// the same build again keeps the previous one it had.
TEST_F(Launcher, RefreshKeepsTheCopyItReplacesAsThePreviousOne) {
  PlaceCopy(kOldTool, 2 * kDay);
  {
    Repository repository;
    repository.ServeTool();
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    ExpectFetchedCopy(kSampleTool, {".fwick.prev"});
  }
  EXPECT_EQ(sandbox::ReadFile(kPrevious), kOldTool);
  struct stat st = StatOf(kPrevious);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
  for (const std::string& tool : {kNewTool, kNewTool}) {
    SetAge(kCopy, 2 * kDay);
    Repository repository;
    repository.ServeTool(tool);
    child::Outcome outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    ExpectFetchedCopy(tool, {".fwick.prev"});
    EXPECT_EQ(sandbox::ReadFile(kPrevious), kSampleTool);
  }
  EXPECT_TRUE(EndsWith(StatusText(), RunFields("copy", {})));
}

// A new build the kernel cannot start: the previous copy runs in the same
// start with the same arguments and is put back as the copy; the build is
// recorded bad, the status and the journal say so, the next start runs the
// copy put back without a refresh, and a refresh that is served the bad
// build again refuses it, the copy left as it is, until another build
// comes.
TEST_F(Launcher, CopyThatCannotBeStartedFallsBackToThePreviousCopy) {
  struct Case {
    const char* name;
    const std::string* build;
    const char* reason;
  } cases[] = {
      {"a file of garbage", &kGarbage, "Exec format error"},
      {"a script whose interpreter is missing", &kMissingInterpreter, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    JournalSocket journal;
    const std::string bad = base::Sha256Hex(*c.build);
    PlaceCopy(kSampleTool, 2 * kDay);
    auto repository = std::make_unique<Repository>();
    repository->ServeTool(*c.build);
    child::Outcome outcome = RunLauncher({"register", "edge one"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              kDownloading + std::string(kBlank) + ToolOutput({"register", "edge one"}));
    const std::string line = "the copy (build " + bad + ") cannot be started (" + c.reason +
                             "); recorded bad, running the previous copy";
    EXPECT_EQ(outcome.err, "ferrowick: " + line + "\n");
    std::vector<std::string> lines = journal.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(JournalText(lines[1]), line);
    EXPECT_EQ(sandbox::ReadFile(kBadBuilds), bad + "\n");
    EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
    EXPECT_FALSE(Exists(kPrevious));
    EXPECT_TRUE(EndsWith(StatusText(), RunFields("previous", {bad}))) << StatusText();
    // Put back, renewed: the next start runs it as the copy.
    outcome = RunLauncher({"again"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, ToolOutput({"again"}));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(repository->hits(), 1);

    SetAge(kCopy, 2 * kDay);
    outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    EXPECT_EQ(outcome.err, kCause + ("The build " + bad + " is recorded bad in " + kBadBuilds +
                                     "; the copy is left as it is\n"));
    EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
    EXPECT_FALSE(Exists(kPrevious));
    EXPECT_TRUE(EndsWith(StatusText(), RunFields("previous", {bad}))) << StatusText();

    repository.reset();
    repository = std::make_unique<Repository>();
    repository->ServeTool(kNewTool);
    outcome = RunLauncher();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
    EXPECT_EQ(sandbox::ReadFile(kPrevious), kSampleTool);
    EXPECT_TRUE(EndsWith(StatusText(), RunFields("copy", {bad}))) << StatusText();
  }
}

// Without a previous copy, a copy that cannot be started ends the start as
// before, its build recorded bad all the same.
TEST_F(Launcher, CopyThatCannotBeStartedWithoutAPreviousCopyFails) {
  PlaceCopy(kGarbage, 0);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "ERROR: Unable to run /opt/quorvane/.fwick: Exec format error\n");
  EXPECT_EQ(outcome.err, "ferrowick: the copy (build " + base::Sha256Hex(kGarbage) +
                             ") cannot be started (Exec format error); recorded bad, no previous "
                             "copy to run\n");
  EXPECT_EQ(sandbox::ReadFile(kBadBuilds), base::Sha256Hex(kGarbage) + "\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kGarbage);
}

// A new build whose first run ends by SIGSEGV: the next start runs the
// previous copy, put back in its place, and the build is recorded bad.
TEST_F(Launcher, FirstRunThatCrashesPutsThePreviousCopyBackForTheNextStart) {
  JournalSocket journal;
  const std::string bad = base::Sha256Hex(kSegfaults);
  PlaceCopy(kSampleTool, 2 * kDay);
  Repository repository;
  repository.ServeTool(kSegfaults);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank));
  const std::string line = "the copy (build " + bad +
                           ") ended its first run by SIGSEGV; recorded bad, the next start runs "
                           "the previous copy";
  EXPECT_EQ(outcome.err, "ferrowick: " + line + "\n");
  std::vector<std::string> lines = journal.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(JournalText(lines[1]), line);
  EXPECT_EQ(sandbox::ReadFile(kBadBuilds), bad + "\n");
  EXPECT_TRUE(EndsWith(StatusText(), RunFields("previous", {bad}))) << StatusText();

  outcome = RunLauncher({"y"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, ToolOutput({"y"}));
  EXPECT_EQ(repository.hits(), 1);
  EXPECT_FALSE(Exists(kPrevious));
}

// What never counts: the tool's own exit status, a signal sent to it from
// outside, and a crash in a run after the first. The copy stays, nothing
// is recorded bad.
TEST_F(Launcher, ExitStatusOutsideSignalAndLaterCrashesLeaveTheCopy) {
  const std::string pid_file = sandbox::Scratch() + "/tool.pid";
  const std::string waits = "#!/bin/sh\necho $$ > " + pid_file + "\nexec sleep 30\n";
  struct Case {
    const char* name;
    std::string build;
    bool ended_from_outside;
  } cases[] = {
      {"ends with status 3", "#!/bin/sh\necho three\nexit 3\n", false},
      {"ended by TERM from outside", waits, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    unlink(pid_file.c_str());
    PlaceCopy(kSampleTool, 2 * kDay);
    Repository repository;
    repository.ServeTool(c.build);
    Background launcher = StartLauncher();
    if (c.ended_from_outside) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!Exists(pid_file) || sandbox::ReadFile(pid_file).empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(kill(std::stoi(sandbox::ReadFile(pid_file)), SIGTERM), 0);
    }
    EXPECT_EQ(WaitFor(launcher.pid), 0);
    EXPECT_EQ(sandbox::ReadFile(kCopy), c.build);
    EXPECT_EQ(sandbox::ReadFile(kPrevious), kSampleTool);
    EXPECT_FALSE(Exists(kBadBuilds));
    EXPECT_TRUE(EndsWith(StatusText(), RunFields("copy", {}))) << StatusText();
  }
  // A copy that crashes, run again: not its first run.
  sandbox::ResetFolders();
  PlaceCopy(kSegfaults, 0);
  sandbox::WriteFile(kPrevious, kSampleTool, 0755);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSegfaults);
  EXPECT_FALSE(Exists(kBadBuilds));
}

// A fresh copy without execute permission (EACCES) falls back too, on the
// fast path: the previous copy runs with the same arguments.
TEST_F(Launcher, CopyWithoutExecutePermissionFallsBackOnTheFastPath) {
  PlaceCopy(kOldTool, 0, 0644);
  sandbox::WriteFile(kPrevious, kSampleTool, 0755);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, ToolOutput({"x"}));
  EXPECT_EQ(outcome.err, "ferrowick: the copy (build " + base::Sha256Hex(kOldTool) +
                             ") cannot be started (Permission denied); recorded bad, running the "
                             "previous copy\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  EXPECT_FALSE(Exists(kPrevious));
}

// A previous copy that others could have written is never run.
TEST_F(Launcher, PreviousCopyThatIsNotRootsAloneIsNotRun) {
  PlaceCopy(kGarbage, 0);
  sandbox::WriteFile(kPrevious, kSampleTool, 0757);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "ERROR: Unable to run /opt/quorvane/.fwick: Exec format error\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kGarbage);
}

}  // namespace
