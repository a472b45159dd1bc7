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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "ferrowick/state.hpp"
#include "fetch/release_record.hpp"
#include "fetch/sha256.hpp"
#include "testing/archives.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"
#include "tests/launcher_support.hpp"
#include "tests/signed_launcher.hpp"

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

// What a file holds and its mode; output is what it writes when run, for a
// program that is run.
struct Version {
  std::string content;
  unsigned mode = 0644;
  std::optional<std::string> output;
};

// A file of content and mode that is not run.
Version Plain(const std::string& content, unsigned mode) { return {content, mode, std::nullopt}; }

// A file an operation replaces: the one before it (none: absent) and the
// one it puts in place.
struct Watched {
  std::string path;
  std::optional<Version> before;
  Version after;
};

enum class Verdict { kSucceeded, kFailed, kWrong };

struct Operation {
  std::vector<std::string> argv;
  // The folders whose calls count and whose entries are compared.
  std::vector<std::string> folders;
  // Puts the files as they are before the operation in place.
  std::function<void()> place_before;
  std::vector<Watched> files;
  // Whether an outcome is the operation's success, its failure with its
  // specified message and status, or neither.
  std::function<Verdict(const child::Outcome&)> judge;
  // Whether an outcome shows a failure: its message, a note, a record.
  std::function<bool(const child::Outcome&)> reported;
  // What else must hold after every run: "" when it does, else the fault.
  std::function<std::string()> check = [] { return std::string(); };
  // What a failure leaves as specified, for the next run to take away.
  std::set<std::string> left_by_failure;
  // For files whose new bytes vary from run to run (a record of the time it
  // was made): whether content is a new version of the file at path, in
  // place of the comparison with its after.content.
  std::function<bool(const std::string& path, const std::string& content)> is_new;
};

std::string Describe(const child::Outcome& outcome) {
  return "status " + std::to_string(outcome.status) + ", out \"" + outcome.out + "\", err \"" +
         outcome.err + "\"";
}

// The entries of folders, each as its path.
std::set<std::string> Entries(const std::vector<std::string>& folders) {
  std::set<std::string> paths;
  for (const std::string& folder : folders) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
      paths.insert(entry.path().string());
  }
  return paths;
}

// Which version of watched is at its path, "" when it is one (and whole,
// with its mode, and runs as it should), the fault otherwise. new_only
// admits the new one alone; is_new, unless empty, tells the new one.
std::string VersionProblem(
    const Watched& watched, bool new_only,
    const std::function<bool(const std::string&, const std::string&)>& is_new) {
  struct stat st;
  if (::lstat(watched.path.c_str(), &st) != 0) {
    if (!new_only && !watched.before) return "";
    return watched.path + " is missing";
  }
  std::string content = sandbox::ReadFile(watched.path);
  const Version* version = nullptr;
  if (is_new ? is_new(watched.path, content) : content == watched.after.content) {
    version = &watched.after;
  } else if (!new_only && watched.before && content == watched.before->content) {
    version = &*watched.before;
  } else {
    return watched.path + " holds neither version: \"" + content + "\"";
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != version->mode) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    return watched.path + " has mode " + mode;
  }
  if (version->output) {
    child::Outcome ran = child::Exec({watched.path});
    if (ran.status != 0 || ran.out != *version->output)
      return watched.path + " does not run as it should: " + Describe(ran);
  }
  return "";
}

std::string FilesProblem(const Operation& op, bool new_only) {
  for (const Watched& watched : op.files) {
    std::string problem = VersionProblem(watched, new_only, op.is_new);
    if (!problem.empty()) return problem;
  }
  return op.check();
}

// The options of a run under strace. LeakSanitizer cannot stop the threads
// of a process that is traced already, so a sanitized program run so leaves
// its leak check to the runs without strace.
child::Options TracedOptions() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  child::Options options;
  options.env_extra = {std::string("ASAN_OPTIONS=") +
                       (asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0"};
  return options;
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
      TracedOptions());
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

// After a kill or a failure: the next run succeeds and leaves what a run
// without faults leaves.
std::string NextRunProblem(const Operation& op, const std::set<std::string>& reference) {
  child::Outcome next = child::Exec(op.argv);
  if (op.judge(next) != Verdict::kSucceeded) return "the next run fails: " + Describe(next);
  std::string problem = FilesProblem(op, true);
  if (!problem.empty()) return "after the next run, " + problem;
  std::set<std::string> entries = Entries(op.folders);
  for (const std::string& path : entries)
    if (!reference.count(path)) return "after the next run, " + path + " is left";
  return "";
}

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
      TracedOptions());
  ASSERT_EQ(op.judge(traced), Verdict::kSucceeded) << Describe(traced);
  const std::vector<Call> calls = FileCallsIn(sandbox::ReadFile(trace_file), op.folders);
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

// The last line of out, without its line feed.
std::string_view LastLine(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  size_t at = out.rfind('\n');
  return at == std::string_view::npos ? out : out.substr(at + 1);
}

const Validators kOldValidators = {"0d1e5a77c0ffee", "Mon, 13 Nov 2023 10:00:00 GMT"};

// A build of the copy as the matrix knows it: its bytes, the validators the
// repository sends with it, its signature file and that signature's
// timestamp (with signed releases).
struct Build {
  std::string tool;
  Validators validators;
  std::string signature;
  long timestamp = 0;
};

Build Unsigned(const std::string& tool, const Validators& validators) {
  return {tool, validators, "", 0};
}

// The run of the copy that holds tool.
std::string OutputOf(const std::string& tool) {
  return tool == kSampleTool ? ToolOutput() : "old copy\n";
}

Verdict JudgeLauncher(const child::Outcome& outcome) {
  const std::string tool = ToolOutput();
  if (outcome.status == 0 &&
      (outcome.out == tool || outcome.out == kDownloading + std::string(kBlank) + tool))
    return Verdict::kSucceeded;
  if (outcome.status != 1 || !outcome.out.starts_with(kDownloading)) return Verdict::kWrong;
  // A failed refresh gives its cause on standard error; a copy that cannot
  // be run after it, an "ERROR: " line of its own.
  std::string_view last = LastLine(outcome.out);
  bool specified =
      (last == "Error: Unable to download binaries: " && outcome.err.starts_with(kCause)) ||
      last.starts_with("ERROR: ");
  return specified ? Verdict::kFailed : Verdict::kWrong;
}

// The rollback floor the launcher would find: the state's, and the kept
// signature's when it is the signature of the build in place.
long FloorFound(const std::optional<ferrowick::RefreshState>& state, const Build* in_place,
                const std::vector<Build>& builds) {
  long floor = 0;
  if (state && state->signature_timestamp) floor = static_cast<long>(*state->signature_timestamp);
  struct stat st;
  if (in_place && ::lstat(ferrowick::kKeptSignaturePath, &st) == 0) {
    std::string kept = sandbox::ReadFile(ferrowick::kKeptSignaturePath);
    for (const Build& build : builds)
      if (&build == in_place && !build.signature.empty() && kept == build.signature)
        floor = std::max(floor, build.timestamp);
  }
  return floor;
}

// The state describes the build in place (or another file, or is absent),
// and its floor is not below floor.
std::string StateProblem(const std::vector<Build>& builds, long floor) {
  const Build* in_place = nullptr;
  std::string copy = sandbox::ReadFile(kCopy);
  std::optional<ferrowick::RefreshState> state;
  struct stat st;
  if (::lstat(kState, &st) == 0) {
    state = ferrowick::ParseState(sandbox::ReadFile(kState));
    if (!state) return "the state does not parse: " + sandbox::ReadFile(kState);
  }
  // The newest build that holds these bytes is the one the state may name.
  for (const Build& build : builds)
    if (copy == build.tool) in_place = &build;
  if (state && in_place && state->copy == ferrowick::IdentityOf(StatOf(kCopy)) &&
      (state->etag != in_place->validators.etag ||
       state->last_modified != in_place->validators.last_modified))
    return "the state gives the copy in place the validators of another build";
  long found = FloorFound(state, in_place, builds);
  if (found < floor)
    return "the rollback floor fell from " + std::to_string(floor) + " to " + std::to_string(found);
  return "";
}

std::string Hex(const std::string& bytes) {
  return base::HexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string SignAt(const std::string& tool, long timestamp) {
  std::string signature, error;
  EXPECT_TRUE(signing::SignContent(
      kMinisign, std::string(kKeysDir) + "/a.sec", tool, "fwick",
      {"-t", "timestamp:" + std::to_string(timestamp) + "\tfile:fwick"}, &signature, &error))
      << error;
  return signature;
}

// The copy's refresh, from before (with state_text for it, made from its
// stat result) to after, which repository serves.
Operation LauncherRefresh(const std::string& launcher, const Build& before, const Build& after,
                          std::function<std::string(const struct stat&)> state_text, long floor) {
  Operation op;
  op.argv = {launcher};
  op.folders = {"/opt/quorvane"};
  op.place_before = [before, state_text] {
    sandbox::ResetFolders();
    PlaceCopy(before.tool, 2 * kDay);
    if (!before.signature.empty())
      sandbox::WriteFile(ferrowick::kKeptSignaturePath, before.signature, 0644);
    std::string text = state_text(StatOf(kCopy));
    if (!text.empty()) sandbox::WriteFile(kState, text, 0600);
  };
  op.files = {{kCopy, Version{before.tool, 0755, OutputOf(before.tool)},
               Version{after.tool, 0755, OutputOf(after.tool)}}};
  op.judge = JudgeLauncher;
  op.reported = [](const child::Outcome& outcome) { return !outcome.err.empty(); };
  std::vector<Build> builds{before, after};
  op.check = [builds, floor] { return StateProblem(builds, floor); };
  return op;
}

class CrashMatrix : public testing::Test {
 protected:
  void SetUp() override { sandbox::ResetFolders(); }
};

// The unsigned launcher's refreshes: a new build; a 304, which renews the
// copy and rewrites the state; and a state of the earlier version, which
// holds the floor alone: the build is fetched whole and the state written
// anew, keeping that floor.
TEST_F(CrashMatrix, LauncherRefreshes) {
  SKIP_WITHOUT_STRACE();
  struct Case {
    const char* what;
    Build before;
    std::function<std::string(const struct stat&)> state_text;
    long floor;
  };
  const long floor = 1700000000;
  const Build after = Unsigned(kSampleTool, kValidators);
  const Case cases[] = {
      {"launcher refresh, a new build", Unsigned(kOldTool, kOldValidators),
       [](const struct stat& st) { return StateText(kOldValidators, st); }, 0},
      {"launcher refresh, a 304", after,
       [](const struct stat& st) { return StateText(kValidators, st); }, 0},
      {"launcher refresh, a state rewritten", Unsigned(kOldTool, {}),
       [](const struct stat& st) {
         return "fwick-state 1\ndevice " + std::to_string(st.st_dev) + "\ninode " +
                std::to_string(st.st_ino) + "\nsize " + std::to_string(st.st_size) +
                "\nsignature-timestamp " + std::to_string(floor) + "\n";
       },
       floor},
  };
  Repository repository;
  repository.ServeWithValidators(kSampleTool, kValidators);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunMatrix(LauncherRefresh(QV_FERROWICK_PATH, c.before, after, c.state_text, c.floor), c.what);
  }
}

TEST_F(CrashMatrix, SignedLauncherFetchesANewBuild) {
  SKIP_WITHOUT_STRACE();
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  const long now = static_cast<long>(Now().tv_sec);
  Build before{kOldTool, kOldValidators, "", now - 1000};
  before.signature = SignAt(kOldTool, before.timestamp);
  Build after{kSampleTool, kValidators, "", now - 100};
  after.signature = SignAt(kSampleTool, after.timestamp);
  Repository repository;
  repository.AddSignature(after.signature);
  repository.ServeWithValidators(kSampleTool, kValidators);
  RunMatrix(LauncherRefresh(
                kSignedLauncher, before, after,
                [before](const struct stat& st) {
                  return StateText(kOldValidators, st) + "signature-timestamp " +
                         std::to_string(before.timestamp) + "\nsignature " + Hex(before.signature) +
                         "\n";
                },
                before.timestamp),
            "signed launcher refresh, a new build");
}

// ---- The library ----

constexpr char kYult[] = "/opt/quorvane/yult";
constexpr char kBundlePath[] = "/artifactory/yult/bundle.tar.gz";
constexpr char kScript[] = "/etc/profile.d/qv_login_msg.sh";
constexpr char kScriptPath[] = "/artifactory/ferrowick/qv_login_msg/latest/qv_login_msg.sh";
constexpr char kResolvedFolder[] = "/usr/lib/systemd/resolved.conf.d";

// An artifact host that serves each body at its path.
std::unique_ptr<HttpsServer> ServeFiles(const std::map<std::string, std::string>& bodies) {
  auto server = std::make_unique<HttpsServer>(sandbox::kArtifactIp, sandbox::ArtifactHost());
  for (const auto& [path, body] : bodies)
    server->http().Get(path, [body = body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  server->Start();
  return server;
}

bool ReportsFailure(const Operation* op, const child::Outcome& outcome) {
  return op->judge(outcome) == Verdict::kFailed;
}

TEST_F(CrashMatrix, DownloadBundleReplacesThePrograms) {
  SKIP_WITHOUT_STRACE();
  const std::string yult = std::string(kYult) + "/";
  std::vector<Watched> files = {
      {yult + "yult", Plain("old yult\n", 0755), Plain("new yult\n", 0750)},
      {yult + "yult-router/yult-router", Plain("old router\n", 0750), Plain("new router\n", 0755)},
      {yult + "yult-tunnel/yult-tunnel", Plain("old tunnel\n", 0700), Plain("new tunnel\n", 0750)},
  };
  std::vector<archives::Entry> entries;
  for (const Watched& watched : files)
    entries.push_back(archives::File("bundle/" + watched.path.substr(watched.path.rfind('/') + 1),
                                     watched.after.content, watched.after.mode));
  auto server = ServeFiles({{kBundlePath, archives::Build(entries)}});
  Operation op;
  op.argv = {QV_LIBRARY_CALL_PATH, "bundle", "https://" + sandbox::ArtifactHost() + kBundlePath};
  op.folders = {kYult, yult + "yult-router", yult + "yult-tunnel"};
  op.files = files;
  op.place_before = [files, yult] {
    sandbox::ResetFolders();
    for (const char* folder : {"", "yult-router", "yult-tunnel"})
      ASSERT_EQ(::mkdir((yult + folder).c_str(), 0755), 0);
    for (const Watched& watched : files)
      sandbox::WriteFile(watched.path, watched.before->content, watched.before->mode);
  };
  op.judge = [](const child::Outcome& outcome) {
    if (outcome.status == 0 && outcome.out == "Downloading bundle\n\n\n")
      return Verdict::kSucceeded;
    bool failed = outcome.status == 1 && outcome.out.starts_with("Downloading bundle\n") &&
                  LastLine(outcome.out).starts_with("Error: Unable to download binaries:  ");
    return failed ? Verdict::kFailed : Verdict::kWrong;
  };
  op.reported = [&op](const child::Outcome& outcome) { return ReportsFailure(&op, outcome); };
  RunMatrix(op, "download_bundle");
}

TEST_F(CrashMatrix, DownloadQvhelpReplacesTheLoginScript) {
  SKIP_WITHOUT_STRACE();
  const std::string before = "#!/bin/sh\necho old message\n";
  const std::string after = "#!/bin/sh\necho new message\n";
  auto server = ServeFiles({{kScriptPath, after}});
  Operation op;
  op.argv = {QV_LIBRARY_CALL_PATH, "qvhelp"};
  op.folders = {"/etc/profile.d"};
  op.files = {{kScript, Plain(before, 0755), Plain(after, 0755)}};
  // The new script waits under this name when the rename fails.
  op.left_by_failure = {"/etc/profile.d/qv_login_msg.sh.tmp"};
  op.place_before = [before] {
    sandbox::ResetFolders();
    sandbox::WriteFile(kScript, before, 0755);
  };
  op.judge = [](const child::Outcome& outcome) {
    if (outcome.status != 0 || !outcome.out.starts_with("Downloading latest qvhelp\n"))
      return Verdict::kWrong;
    if (outcome.out == "Downloading latest qvhelp\n\n\n") return Verdict::kSucceeded;
    return LastLine(outcome.out).starts_with("Warning: Unable to download qvhelp:  ")
               ? Verdict::kFailed
               : Verdict::kWrong;
  };
  op.reported = [&op](const child::Outcome& outcome) { return ReportsFailure(&op, outcome); };
  RunMatrix(op, "download_qvhelp");
}

// create_file's failures show in its record alone.
constexpr char kWriteFailed[] = "DEBUG:FAILED: writing file to disk\n";

Verdict JudgeCreateFile(const child::Outcome& outcome) {
  if (outcome.status != 0 || !outcome.out.empty()) return Verdict::kWrong;
  return outcome.err.find(kWriteFailed) == std::string::npos ? Verdict::kSucceeded
                                                             : Verdict::kFailed;
}

bool CreateFileReported(const child::Outcome& outcome) {
  return JudgeCreateFile(outcome) == Verdict::kFailed;
}

TEST_F(CrashMatrix, DnsSetupReplacesItsDropIn) {
  SKIP_WITHOUT_STRACE();
  sandbox::Overlay("/usr/lib/systemd");
  sandbox::InstallCommand("systemctl", "exit 0\n");
  const std::string path = std::string(kResolvedFolder) + "/01-quorvane.conf";
  const std::string before = "#Quorvane Added file\n[Resolve]\nDNS=10.1.2.3\n";
  Operation op;
  op.argv = {QV_LIBRARY_CALL_PATH, "dns", "10.1.2.4"};
  op.folders = {kResolvedFolder};
  op.files = {
      {path, Plain(before, 0644), Plain("#Quorvane Added file\n[Resolve]\nDNS=10.1.2.4\n", 0644)}};
  op.place_before = [path, before] {
    std::filesystem::remove_all(kResolvedFolder);
    ASSERT_EQ(::mkdir(kResolvedFolder, 0755), 0);
    sandbox::WriteFile(path, before, 0644);
  };
  op.judge = JudgeCreateFile;
  op.reported = CreateFileReported;
  RunMatrix(op, "dns_setup");
}

TEST_F(CrashMatrix, CreateFileReplacesAFile) {
  SKIP_WITHOUT_STRACE();
  const std::string path = "/opt/quorvane/notes.conf";
  Operation op;
  op.argv = {QV_LIBRARY_CALL_PATH, "create_file", "notes.conf",
             "/opt/quorvane/",     "new notes\n", "640"};
  op.folders = {"/opt/quorvane"};
  op.files = {
      {path, Plain("old notes, longer than the new ones\n", 0644), Plain("new notes\n", 0640)}};
  op.place_before = [path] {
    sandbox::ResetFolders();
    sandbox::WriteFile(path, "old notes, longer than the new ones\n", 0644);
  };
  op.judge = JudgeCreateFile;
  op.reported = CreateFileReported;
  RunMatrix(op, "create_file");
}

// ---- The publisher of release records ----

// A record's public key file's key.
fetch::PublicKey KeyOfFile(const std::string& path) {
  std::string text = sandbox::ReadFile(path);
  std::string line = text.substr(text.find('\n') + 1);
  if (!line.empty()) line.pop_back();
  return fetch::ParsePublicKey(line).value_or(fetch::PublicKey{});
}

// ferrowick-publish --renew over the record it made before: the record and
// its signature are each the old or the new one, a new record always
// stands with its own signature (put in place first), and the next run
// goes on from whichever record is in place.
TEST_F(CrashMatrix, PublishRenewsTheRecord) {
  SKIP_WITHOUT_STRACE();
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  const std::string folder = sandbox::Scratch() + "/publish-matrix";
  const std::string keys = kKeysDir;
  const std::string record = folder + "/fwick.release";
  const std::string signature = record + ".minisig";
  const fetch::PublicKey channel = KeyOfFile(keys + "/c.pub");
  std::string release_line = sandbox::ReadFile(keys + "/a.pub");
  release_line = release_line.substr(release_line.find('\n') + 1);
  release_line.pop_back();

  ASSERT_EQ(sandbox::Shell("rm -rf '" + folder + "' && mkdir -p '" + folder + "'"), 0);
  sandbox::WriteFile(folder + "/fwick", kSampleTool, 0755);
  std::string build_signature, error;
  ASSERT_TRUE(signing::SignFile(kMinisign, keys + "/a.sec", folder + "/fwick", {}, &build_signature,
                                &error))
      << error;
  child::Outcome first =
      child::Exec({QV_PUBLISH_PATH, "--build", folder + "/fwick", "--key", keys + "/c.sec",
                   "--release-key", release_line, "--out", folder});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string old_record = sandbox::ReadFile(record);
  const std::string old_signature = sandbox::ReadFile(signature);

  // A record of the same build with a higher sequence; a signature file
  // other than the old one.
  auto newer = [old_record](const std::string& text) {
    fetch::ReleaseRecord before, now;
    std::string ignored;
    return fetch::ParseReleaseRecord(old_record, &before, &ignored) &&
           fetch::ParseReleaseRecord(text, &now, &ignored) && now.sequence > before.sequence &&
           now.sha256 == before.sha256 && now.size == before.size;
  };
  auto other_signature = [old_signature](const std::string& text) {
    fetch::Signature parsed;
    std::string ignored;
    return text != old_signature && fetch::ParseSignature(text, &parsed, &ignored);
  };
  Operation op;
  op.argv = {QV_PUBLISH_PATH, "--renew", "--key", keys + "/c.sec", "--out", folder};
  op.folders = {folder};
  op.place_before = [=] {
    sandbox::Shell("rm -f '" + folder + "'/.fwick.release*");
    sandbox::WriteFile(record, old_record, 0644);
    sandbox::WriteFile(signature, old_signature, 0644);
  };
  op.files = {{record, Plain(old_record, 0644), Plain("", 0644)},
              {signature, Plain(old_signature, 0644), Plain("", 0644)}};
  op.is_new = [=](const std::string& path, const std::string& content) {
    return path == record ? newer(content) : other_signature(content);
  };
  op.judge = [folder](const child::Outcome& outcome) {
    if (outcome.status == 0 &&
        outcome.out.starts_with("ferrowick-publish: " + folder + "/fwick.release: sequence "))
      return Verdict::kSucceeded;
    if (outcome.status == 1 && outcome.out.empty() &&
        outcome.err.starts_with("ferrowick-publish: "))
      return Verdict::kFailed;
    return Verdict::kWrong;
  };
  op.reported = [](const child::Outcome& outcome) { return !outcome.err.empty(); };
  op.check = [=] {
    std::string text = sandbox::ReadFile(record);
    if (text == old_record) return std::string();
    fetch::VerifiedRecord verified;
    std::string fault;
    if (!fetch::VerifyReleaseRecord(folder, text, sandbox::ReadFile(signature), {channel},
                                    &verified, &fault))
      return "the new record stands without its signature: " + fault;
    return std::string();
  };
  RunMatrix(op, "ferrowick-publish --renew");
}

std::string Sha256Text(const std::string& bytes) {
  fetch::Sha256Digest digest;
  std::string ignored;
  if (!fetch::Sha256Of(bytes, &digest, &ignored)) return "";
  return base::HexText(digest.data(), digest.size());
}

// ferrowick-publish of a new build over the record of the build before it,
// which it keeps: the delta from that build is in place before the record
// that names it, a new record always stands with its signature and its
// delta, and the new build is kept in builds/ once its record is out.
TEST_F(CrashMatrix, PublishesANewBuildWithItsDelta) {
  SKIP_WITHOUT_STRACE();
  SKIP_WITHOUT_SIGNED_LAUNCHER();
  const std::string folder = sandbox::Scratch() + "/publish-delta-matrix";
  const std::string keys = kKeysDir;
  const std::string build = folder + "/fwick";
  const std::string record = folder + "/fwick.release";
  const std::string signature = record + ".minisig";
  const fetch::PublicKey channel = KeyOfFile(keys + "/c.pub");
  std::string release_line = sandbox::ReadFile(keys + "/a.pub");
  release_line = release_line.substr(release_line.find('\n') + 1);
  release_line.pop_back();
  const std::vector<std::string> argv = {QV_PUBLISH_PATH, "--build",       build,
                                         "--key",         keys + "/c.sec", "--release-key",
                                         release_line,    "--out",         folder};
  auto sign = [&](const std::string& content) {
    sandbox::WriteFile(build, content, 0755);
    std::string made, error;
    EXPECT_TRUE(signing::SignFile(kMinisign, keys + "/a.sec", build, {}, &made, &error)) << error;
  };

  ASSERT_EQ(sandbox::Shell("rm -rf '" + folder + "' && mkdir -p '" + folder + "'"), 0);
  sign(kSampleTool);
  ASSERT_EQ(child::Exec(argv).status, 0);
  const std::string old_record = sandbox::ReadFile(record);
  const std::string old_signature = sandbox::ReadFile(signature);
  const std::string next_tool = kSampleTool + "echo the next build\n";
  sign(next_tool);
  const std::string delta = folder + "/fwick.delta-" + Sha256Text(kSampleTool);
  const std::string kept = folder + "/builds/" + Sha256Text(next_tool);
  auto place_before = [=] {
    sandbox::Shell("rm -f '" + folder + "'/.fwick.* '" + folder + "'/fwick.delta-* '" + kept +
                   "' '" + folder + "'/builds/.build.new-*");
    sandbox::WriteFile(record, old_record, 0644);
    sandbox::WriteFile(signature, old_signature, 0644);
  };
  // A reference run: the delta it makes is the same at every run.
  ASSERT_EQ(child::Exec(argv).status, 0);
  const std::string delta_bytes = sandbox::ReadFile(delta);
  place_before();

  auto is_record = [=](const std::string& text) {
    fetch::ReleaseRecord before, now;
    std::string ignored;
    return fetch::ParseReleaseRecord(old_record, &before, &ignored) &&
           fetch::ParseReleaseRecord(text, &now, &ignored) && now.sequence > before.sequence &&
           now.sha256 == Sha256Text(next_tool);
  };
  Operation op;
  op.argv = argv;
  op.folders = {folder, folder + "/builds"};
  op.place_before = place_before;
  op.files = {{record, Plain(old_record, 0644), Plain("", 0644)},
              {signature, Plain(old_signature, 0644), Plain("", 0644)},
              {delta, std::nullopt, Plain(delta_bytes, 0644)},
              {kept, std::nullopt, Plain(next_tool, 0644)}};
  op.is_new = [=](const std::string& path, const std::string& content) {
    if (path == record) return is_record(content);
    if (path == signature) return content != old_signature;
    return content == (path == delta ? delta_bytes : next_tool);
  };
  op.judge = [folder](const child::Outcome& outcome) {
    if (outcome.status == 0 &&
        outcome.out.starts_with("ferrowick-publish: " + folder + "/fwick.release: sequence "))
      return Verdict::kSucceeded;
    if (outcome.status == 1 && outcome.out.empty() &&
        outcome.err.starts_with("ferrowick-publish: "))
      return Verdict::kFailed;
    return Verdict::kWrong;
  };
  op.reported = [](const child::Outcome& outcome) { return !outcome.err.empty(); };
  op.check = [=] {
    std::string text = sandbox::ReadFile(record);
    if (text == old_record) return std::string();
    fetch::VerifiedRecord verified;
    std::string fault;
    if (!fetch::VerifyReleaseRecord(folder, text, sandbox::ReadFile(signature), {channel},
                                    &verified, &fault))
      return "the new record stands without its signature: " + fault;
    for (const fetch::Delta& line : verified.record.deltas) {
      std::string bytes = sandbox::ReadFile(folder + "/fwick.delta-" + line.from_sha256);
      if (bytes.size() != line.size || Sha256Text(bytes) != line.sha256)
        return "the new record names a delta that is not in place: " + line.from_sha256;
    }
    if (verified.record.deltas.empty()) return std::string("the new record names no delta");
    return std::string();
  };
  RunMatrix(op, "ferrowick-publish of a new build with its delta");
}

}  // namespace
