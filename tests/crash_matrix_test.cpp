// The crash and fault matrix of every write the programs make. Each
// operation runs once under strace to list its file-system calls (those that
// open, change or flush a file in the operation's folders), then again once
// for each of them with that call killing the process (SIGKILL as the call
// is entered), and once for each of them with that call failing (ENOSPC, EIO
// and EDQUOT for writes and syncs, EACCES and EROFS for opens and renames).
// After every run the files the operation replaces are whole, each the old
// or the new one with its mode; the launcher's copy runs and its refresh
// state never describes another build than the one in place nor lowers the
// rollback floor. After a kill, or a failure, the next run succeeds and
// leaves the folders holding what a run without faults leaves: no temporary
// file, whatever its name. A failed write or sync of a file is reported.
//
// strace's injection is used rather than a preloaded library: it sees the
// system calls themselves, those the C library makes inside its own
// functions and those of the statically linked C++ runtime included, and
// counts them per process, so that the calls of the children the
// operations start (the tool, `/bin/sh -n`, systemctl, minisign) are left
// out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "ferrowick/status.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"
#include "tests/signed_launcher.hpp"
#include "tests/write_paths.hpp"

#if defined(QV_STRACE_PATH)
constexpr char kStrace[] = QV_STRACE_PATH;
#else
constexpr char kStrace[] = "";
#endif

namespace {

#define SKIP_WITHOUT_STRACE() \
  if (kStrace[0] == '\0') GTEST_SKIP() << "strace was not found at configure time"

// The system calls that open, change or flush a file. Reads and stats are
// left out: a kill as one of them is entered leaves the files as a kill at
// the next call of this list does.
constexpr char kFileCalls[] =
    "open,openat,openat2,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,truncate,"
    "fallocate,fsync,fdatasync,rename,renameat,renameat2,link,linkat,unlink,unlinkat,mkdir,"
    "mkdirat,chmod,fchmod,fchmodat,fchown,fchownat,utimensat";

// One file-system call of an operation: the system call, which call of that
// name it is in the process (from 1, as strace's when= counts them), the
// path it names or the file of the descriptor it acts on, and its line.
struct Call {
  std::string name;
  int ordinal = 0;
  std::string target;
  std::string line;
};

// The path in line, as strace -y shows names ("...") and descriptors
// (<...>), that lies in one of folders; "" for none.
std::string TargetIn(std::string_view line, const std::vector<std::string>& folders) {
  for (size_t at = line.find_first_of("\"<"); at != std::string_view::npos;
       at = line.find_first_of("\"<", at + 1)) {
    char close = line[at] == '"' ? '"' : '>';
    std::string_view rest = line.substr(at + 1);
    for (const std::string& folder : folders) {
      if (!rest.starts_with(folder)) continue;
      if (rest.size() > folder.size() && rest[folder.size()] != '/' && rest[folder.size()] != close)
        continue;
      return std::string(rest.substr(0, rest.find(close)));
    }
  }
  return "";
}

// The calls of a trace (strace -y, one process) that touch folders, in
// order, each with its ordinal among all the calls of its name.
std::vector<Call> FileCallsIn(std::string_view trace, const std::vector<std::string>& folders) {
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  while (!trace.empty()) {
    size_t end = trace.find('\n');
    std::string_view line = trace.substr(0, end);
    trace = end == std::string_view::npos ? "" : trace.substr(end + 1);
    size_t paren = line.find('(');
    if (paren == std::string_view::npos || line.starts_with("+++") || line.starts_with("---"))
      continue;
    std::string name(line.substr(0, paren));
    int ordinal = ++seen[name];
    std::string target = TargetIn(line, folders);
    if (!target.empty()) calls.push_back({name, ordinal, target, std::string(line)});
  }
  return calls;
}

TEST(CrashMatrixTrace, FileCallsAreTheOnesInTheFolders) {
  const std::vector<std::string> folders{"/opt/quorvane"};
  struct Case {
    const char* name;
    const char* trace;
    std::vector<std::string> expected;  // "name ordinal target"
  };
  const Case cases[] = {
      {"a name",
       "openat(AT_FDCWD</w>, \"/opt/quorvane/.fwick\", O_RDONLY) = 3</opt/quorvane/.fwick>\n",
       {"openat 1 /opt/quorvane/.fwick"}},
      {"an unnamed file's descriptor",
       "write(1<pipe:[7]>, \"x\", 1) = 1\nwrite(5</opt/quorvane/#12 (deleted)>, \"#!\", 2) = 2\n",
       {"write 2 /opt/quorvane/#12 (deleted)"}},
      {"the folder itself", "fsync(4</opt/quorvane>) = 0\n", {"fsync 1 /opt/quorvane"}},
      {"a longer name of another folder",
       "mkdir(\"/opt/quorvane2\", 0777) = 0\nmkdir(\"/opt/quorvane/x\", 0777) = 0\n",
       {"mkdir 2 /opt/quorvane/x"}},
      {"the folder in a written text, not a name",
       "write(1<pipe:[7]>, \"ERROR: /opt/quorvane directory d\"..., 44) = 44\n",
       {}},
      {"strace's own lines", "--- SIGCHLD {si_signo=SIGCHLD} ---\n+++ killed by SIGKILL +++\n", {}},
      {"a relative name in a folder's descriptor",
       "renameat(4</opt/quorvane>, \".fwick.new-abc123\", 4</opt/quorvane>, \".fwick\") = 0\n",
       {"renameat 1 /opt/quorvane"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const Call& call : FileCallsIn(c.trace, folders))
      found.push_back(call.name + " " + std::to_string(call.ordinal) + " " + call.target);
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

// The faults a call is made to fail with: full disk, I/O error and quota
// for writes and syncs, refused access and a read-only file system for
// opens and renames (links included, which name a file as renames do).
std::vector<std::string> FaultsFor(const std::string& name) {
  static const std::set<std::string> writes{"write",    "pwrite64",  "writev",   "pwritev",
                                            "pwritev2", "ftruncate", "truncate", "fallocate",
                                            "fsync",    "fdatasync"};
  static const std::set<std::string> names{"open",     "openat",    "openat2", "creat", "rename",
                                           "renameat", "renameat2", "link",    "linkat"};
  if (writes.count(name)) return {"ENOSPC", "EIO", "EDQUOT"};
  if (names.count(name)) return {"EACCES", "EROFS"};
  return {};
}

bool IsWriteOrSync(const std::string& name) { return FaultsFor(name).size() == 3; }

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> StraceArgv(const std::vector<std::string>& options,
                                    const std::vector<std::string>& argv) {
  std::vector<std::string> full{kStrace, "-qq", "-e", "signal=none"};
  full.insert(full.end(), options.begin(), options.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Runs the operation under strace with the call made to do what inject says
// (strace's inject= actions: "signal=KILL", "error=EIO").
child::Outcome RunInjected(const Operation& op, const Call& call, const std::string& action) {
  return child::Exec(
      StraceArgv({"-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                  "inject=" + call.name + ":" + action + ":when=" + std::to_string(call.ordinal)},
                 op.argv),
      child::TracedOptions());
}

// The points of the matrix that failed, each with its fault.
struct Findings {
  int kill_points = 0;
  int fault_points = 0;
  std::vector<std::string> faults;
  void Add(const Call& call, const std::string& what, const std::string& problem) {
    if (!problem.empty())
      faults.push_back(call.name + " #" + std::to_string(call.ordinal) + " (" + call.line + ") " +
                       what + ": " + problem);
  }
};

std::string KillProblem(const Operation& op, const Call& call,
                        const std::set<std::string>& reference) {
  child::Outcome killed = RunInjected(op, call, "signal=KILL");
  if (killed.status != -SIGKILL)
    return "the call was not reached (the run differs from the traced one): " + Describe(killed);
  std::string problem = FilesProblem(op, false);
  if (!problem.empty()) return "after the kill, " + problem;
  return NextRunProblem(op, reference);
}

std::string FaultProblem(const Operation& op, const Call& call, const std::string& error,
                         const std::set<std::string>& before,
                         const std::set<std::string>& reference) {
  child::Outcome outcome = RunInjected(op, call, "error=" + error);
  Verdict verdict = op.judge(outcome);
  if (verdict == Verdict::kWrong) return "neither success nor its failure: " + Describe(outcome);
  std::string problem = FilesProblem(op, verdict == Verdict::kSucceeded);
  if (!problem.empty()) return problem + " (" + Describe(outcome) + ")";
  // A folder's flush is best effort: the rename stands either way.
  if (IsWriteOrSync(call.name) && !IsFolder(call.target) && !op.reported(outcome))
    return "the failed write is not reported: " + Describe(outcome);
  for (const std::string& path : Entries(op.folders))
    if (!before.count(path) && !reference.count(path) &&
        !(verdict == Verdict::kFailed && op.left_by_failure.count(path)))
      return path + " is left";
  if (verdict == Verdict::kFailed) return NextRunProblem(op, reference);
  return "";
}

// The calls of calls within window (Operation::window): all of them when
// it names no first call.
std::vector<Call> InWindow(const std::vector<Call>& calls, const Operation::Window& window) {
  if (window.first.empty()) return calls;
  const std::regex first(window.first), last(window.last);
  std::vector<Call> inside;
  for (const Call& call : calls) {
    if (inside.empty() && !std::regex_search(call.line, first)) continue;
    inside.push_back(call);
    if (inside.size() > 1 && std::regex_search(call.line, last)) break;
  }
  return inside;
}

// Runs the whole matrix of op; reports each point that fails.
void RunMatrix(const Operation& op, const char* what) {
  op.place_before();
  const std::set<std::string> before = Entries(op.folders);
  child::Outcome clean = child::Exec(op.argv);
  ASSERT_EQ(op.judge(clean), Verdict::kSucceeded) << Describe(clean);
  ASSERT_EQ(FilesProblem(op, true), "");
  const std::set<std::string> reference = Entries(op.folders);

  op.place_before();
  const std::string trace_file = sandbox::Scratch() + "/trace";
  child::Outcome traced = child::Exec(
      StraceArgv({"-o", trace_file, "-y", "-e", std::string("trace=") + kFileCalls}, op.argv),
      child::TracedOptions());
  ASSERT_EQ(op.judge(traced), Verdict::kSucceeded) << Describe(traced);
  const std::vector<Call> calls =
      InWindow(FileCallsIn(sandbox::ReadFile(trace_file), op.folders), op.window);
  ASSERT_FALSE(calls.empty());

  Findings findings;
  for (const Call& call : calls) {
    op.place_before();
    findings.Add(call, "killed", KillProblem(op, call, reference));
    ++findings.kill_points;
  }
  for (const Call& call : calls) {
    for (const std::string& error : FaultsFor(call.name)) {
      op.place_before();
      findings.Add(call, error, FaultProblem(op, call, error, before, reference));
      ++findings.fault_points;
    }
  }
  std::printf("%s: %d kill points, %d fault points\n", what, findings.kill_points,
              findings.fault_points);
  testing::Test::RecordProperty("kill_points", findings.kill_points);
  testing::Test::RecordProperty("fault_points", findings.fault_points);
  for (const std::string& fault : findings.faults) ADD_FAILURE() << fault;
}

// ---- The launcher ----

class CrashMatrix : public testing::Test {
 protected:
  void SetUp() override { sandbox::ResetFolders(); }
};

TEST_F(CrashMatrix, LauncherRefreshes) {
  SKIP_WITHOUT_STRACE();
  Repository repository;
  for (const WritePath& path : UnsignedLauncherRefreshes(&repository)) {
    SCOPED_TRACE(path.what);
    RunMatrix(path.op, path.what.c_str());
  }
}

// A copy that cannot be started: the previous copy runs, is put back in
// its place and the build is recorded bad. At every point one of the two
// names holds the previous copy, whole, and the copy that cannot start is
// at the copy's name or gone.
TEST_F(CrashMatrix, LauncherFallsBackToThePreviousCopy) {
  SKIP_WITHOUT_STRACE();
  const std::string garbage =
      "\x7f"
      "ELF not a program\n";
  const std::string previous = "#!/bin/sh\necho previous copy\n";
  const std::string bad_line = base::Sha256Hex(garbage) + "\n";
  Operation op;
  op.argv = {QV_FERROWICK_PATH};
  op.folders = {"/opt/quorvane"};
  op.place_before = [garbage, previous] {
    sandbox::ResetFolders();
    PlaceCopy(garbage, 0);
    sandbox::WriteFile(kPrevious, previous, 0755);
    // The status of the refresh that put the copy in place, which the
    // fallback or the record of a start that ran nothing rewrites.
    sandbox::WriteFile("/opt/quorvane/.fwick.status",
                       ferrowick::FormatStatus(ferrowick::RefreshStatus{}), 0644);
  };
  op.judge = [](const child::Outcome& outcome) {
    if (outcome.status == 0 && outcome.out == "previous copy\n") return Verdict::kSucceeded;
    // The previous copy could not be opened: the start fails as without one.
    return outcome.status == 1 &&
                   outcome.out == "ERROR: Unable to run /opt/quorvane/.fwick: Exec format error\n"
               ? Verdict::kFailed
               : Verdict::kWrong;
  };
  op.reported = [](const child::Outcome& outcome) { return !outcome.err.empty(); };
  op.check = [garbage, previous, bad_line] {
    const bool at_copy = sandbox::ReadFile(kCopy) == previous;
    std::string problem = at_copy ? CopyProblem(kCopy, previous, "previous copy\n")
                                  : (sandbox::ReadFile(kCopy) == garbage
                                         ? CopyProblem(kPrevious, previous, "previous copy\n")
                                         : std::string(".fwick holds neither copy"));
    if (!problem.empty()) return problem;
    if (at_copy && Exists(kPrevious)) return std::string(".fwick.prev is left beside it");
    if (Exists("/opt/quorvane/.fwick.bad") &&
        sandbox::ReadFile("/opt/quorvane/.fwick.bad") != bad_line)
      return ".fwick.bad holds \"" + sandbox::ReadFile("/opt/quorvane/.fwick.bad") + "\"";
    return std::string();
  };
  RunMatrix(op, "launcher fallback to the previous copy");
}

TEST_F(CrashMatrix, SignedLauncherFetchesANewBuild) {
  SKIP_WITHOUT_STRACE();
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  Repository repository;
  WritePath path = SignedLauncherRefresh(&repository);
  RunMatrix(path.op, path.what.c_str());
}

// The launcher with channel keys fetches the new build its record names.
TEST_F(CrashMatrix, ChannelLauncherFetchesTheBuildItsRecordNames) {
  SKIP_WITHOUT_STRACE();
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  if (kChannelLauncher[0] == '\0') GTEST_SKIP() << "no launcher with channel keys was built";
  Repository repository;
  WritePath path = ChannelLauncherRefresh(&repository);
  RunMatrix(path.op, path.what.c_str());
}

// The launcher with channel keys halts a release: the previous copy put
// back for a record that names it and revokes the copy.
TEST_F(CrashMatrix, ChannelLauncherPutsThePreviousCopyBack) {
  SKIP_WITHOUT_STRACE();
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  if (kChannelLauncher[0] == '\0') GTEST_SKIP() << "no launcher with channel keys was built";
  Repository repository;
  WritePath path = ChannelLauncherPutsThePreviousCopyBack(&repository);
  RunMatrix(path.op, path.what.c_str());
}

// ---- The library ----

TEST_F(CrashMatrix, DownloadBundleReplacesThePrograms) {
  SKIP_WITHOUT_STRACE();
  std::unique_ptr<HttpsServer> server;
  WritePath path = DownloadBundle(&server);
  RunMatrix(path.op, path.what.c_str());
}

TEST_F(CrashMatrix, DownloadQvhelpReplacesTheLoginScript) {
  SKIP_WITHOUT_STRACE();
  std::unique_ptr<HttpsServer> server;
  WritePath path = DownloadQvhelp(&server);
  RunMatrix(path.op, path.what.c_str());
}

TEST_F(CrashMatrix, DnsSetupReplacesItsDropIn) {
  SKIP_WITHOUT_STRACE();
  sandbox::Overlay("/usr/lib/systemd");
  WritePath path = DnsSetup();
  RunMatrix(path.op, path.what.c_str());
}

TEST_F(CrashMatrix, CreateFileReplacesAFile) {
  SKIP_WITHOUT_STRACE();
  WritePath path = CreateFile();
  RunMatrix(path.op, path.what.c_str());
}

// ---- The publisher of release records ----

TEST_F(CrashMatrix, PublishRenewsTheRecord) {
  SKIP_WITHOUT_STRACE();
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  WritePath path;
  std::string error;
  ASSERT_TRUE(PublishRenew(&path, &error)) << error;
  RunMatrix(path.op, path.what.c_str());
}

// ferrowick-publish of a new build over the record of the build before it,
// with its delta.
TEST_F(CrashMatrix, PublishesANewBuildWithItsDelta) {
  SKIP_WITHOUT_STRACE();
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  WritePath path;
  std::string error;
  ASSERT_TRUE(PublishNewBuildWithDelta(&path, &error)) << error;
  RunMatrix(path.op, path.what.c_str());
}

}  // namespace
