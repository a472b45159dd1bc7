// The launcher's trust checks, the built launcher (without release keys) run
// against a real HTTPS artifact repository on loopback: a copy, a folder, a
// settings file or a download module that others can change, the folders
// and links on the way to the copy, and the file judged being the file run.
// Output is compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "ferrowick/module_path.hpp"
#include "testing/child.hpp"
#include "testing/sandbox.hpp"
#include "tests/launcher_support.hpp"

namespace {

using base::ScopedFd;

const std::string kSettingsRefused = std::string("ERROR: ") + kSettings +
                                     " must be owned by root and not writable by group or others\n";

class UntrustedCopy : public Launcher, public testing::WithParamInterface<Untrusted> {};
class UntrustedFolder : public Launcher, public testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedCopy, IsReplaced) {
  const Untrusted& c = GetParam();
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 60, c.mode);
  if (!GiveTo(kCopy, c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  ExpectFetchedCopy();
}

// A copy others could have written is deleted before the fetch, so that a
// failed refresh leaves nothing to run.
TEST_P(UntrustedCopy, IsDeletedEvenWhenTheFetchFails) {
  const Untrusted& c = GetParam();
  Repository repository;
  repository.server->Start();  // every build answers 404
  PlaceCopy(kOldTool, 60, c.mode);
  if (!GiveTo(kCopy, c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_FALSE(Exists(kCopy));
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick.lock", ".fwick.status"}));
}

INSTANTIATE_TEST_SUITE_P(Launcher, UntrustedCopy,
                         testing::Values(Untrusted{"group-writable", 0775, 0},
                                         Untrusted{"writable by others", 0757, 0},
                                         Untrusted{"owned by another user", 0755, 1000}),
                         CaseName);

TEST_P(UntrustedFolder, EndsTheRunBeforeAnything) {
  const Untrusted& c = GetParam();
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  ASSERT_EQ(chmod("/opt/quorvane", c.mode), 0);
  if (!GiveTo("/opt/quorvane", c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "ERROR: /opt/quorvane must be owned by root and not writable by group or others\n");
  EXPECT_EQ(repository.hits(), 0);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_EQ(FolderEntries(), std::set<std::string>{".fwick"});
}

INSTANTIATE_TEST_SUITE_P(Launcher, UntrustedFolder,
                         testing::Values(Untrusted{"group-writable", 0775, 0},
                                         Untrusted{"writable by others", 0777, 0},
                                         Untrusted{"owned by another user", 0755, 1000}),
                         CaseName);

// The folders on the way to the copy, links followed, as a start finds
// them. Every case has the same folders beside /opt/quorvane, each holding
// a fresh program: /opt/planted (another user's), /opt/real (root-only),
// /opt/shared (writable by all) holding the root-only /opt/shared/qv, and
// the root-only quorvane in the scratch folder under the sticky /tmp; a
// case sets /opt's mode and may replace /opt/quorvane, or the copy in it,
// by a link. Either the tool runs or the start is refused naming the first
// folder or link on the way that others can change.
struct FolderWay {
  const char* name;
  unsigned opt_mode;
  const char* folder_link;  // the target of /opt/quorvane made a link ("@" the scratch folder)
  uid_t folder_link_owner;
  const char* copy_link;  // the target of the copy made a link
  const char* refused;    // nullptr: the tool runs
};

void PrintTo(const FolderWay& c, std::ostream* out) { *out << c.name; }

// A program that someone else put on the way to the copy.
const std::string kPlantedTool = "#!/bin/sh\necho planted\n";

// Makes uid owner the owner of path itself (a link, not its target), as
// GiveTo does.
bool LinkGivenTo(const std::string& path, uid_t owner) {
  if (lchown(path.c_str(), owner, owner) == 0) return true;
  if (errno != EINVAL) ADD_FAILURE() << "lchown " << path << ": " << strerror(errno);
  return false;
}

// A root-only folder at path holding tool as .fwick and as tool.
void FolderWithTool(const std::string& path, const std::string& tool, unsigned mode = 0755) {
  EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
  sandbox::WriteFile(path + "/.fwick", tool, 0755);
  sandbox::WriteFile(path + "/tool", tool, 0755);
}

// Lays out the case's folders; returns why it cannot here, or nullptr.
const char* LayOut(const FolderWay& c) {
  const std::string scratch_folder = sandbox::Scratch() + "/quorvane";
  sandbox::Shell("rm -rf '" + scratch_folder + "'");
  FolderWithTool(scratch_folder, kSampleTool);
  FolderWithTool("/opt/real", kSampleTool);
  FolderWithTool("/opt/shared", kPlantedTool, 0777);
  FolderWithTool("/opt/shared/qv", kPlantedTool);
  FolderWithTool("/opt/planted", kPlantedTool);
  auto planted = [](const char* link) { return link && std::strstr(link, "planted"); };
  if (!GiveTo("/opt/planted", 1000) && (planted(c.folder_link) || planted(c.copy_link)))
    return "uid 1000 is not mapped here";
  PlaceCopy(kSampleTool, 0);
  if (c.folder_link) {
    std::string target = c.folder_link;
    if (target[0] == '@') {
      // The host's /tmp, another user's through a user namespace.
      if (StatOf("/tmp").st_uid != 0) return "/tmp is not root's here";
      target = scratch_folder;
    }
    sandbox::Shell("rm -rf /opt/quorvane");
    EXPECT_EQ(symlink(target.c_str(), "/opt/quorvane"), 0);
    if (!LinkGivenTo("/opt/quorvane", c.folder_link_owner)) return "uid 1000 is not mapped here";
  }
  if (c.copy_link) {
    EXPECT_EQ(unlink(kCopy), 0);
    EXPECT_EQ(symlink(c.copy_link, kCopy), 0);
  }
  EXPECT_EQ(chmod("/opt", c.opt_mode), 0);
  return nullptr;
}

class CopyFolderWay : public Launcher, public testing::WithParamInterface<FolderWay> {};

TEST_P(CopyFolderWay, IsFollowedAndJudgedFolderByFolder) {
  const FolderWay& c = GetParam();
  Repository repository;
  repository.ServeTool();
  if (const char* reason = LayOut(c)) GTEST_SKIP() << reason;
  child::Outcome outcome = RunLauncher({"x"});
  if (!c.refused) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, ToolOutput({"x"}));
  } else {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "ERROR: " + std::string(c.refused) +
                               " must be owned by root and not writable by group or others\n");
  }
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(repository.hits(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, CopyFolderWay,
    testing::Values(
        FolderWay{"opt writable by others", 0777, nullptr, 0, nullptr, "/opt"},
        FolderWay{"a link planted in an opt writable by others", 0777, "/opt/planted", 1000,
                  nullptr, "/opt"},
        FolderWay{"a link to a folder of another user", 0755, "/opt/planted", 0, nullptr,
                  "/opt/planted"},
        FolderWay{"a relative link up and into a folder of another user", 0755, "../opt/./planted",
                  0, nullptr, "/opt/planted"},
        FolderWay{"a link to a root folder inside one others can write", 0755, "/opt/shared/qv", 0,
                  nullptr, "/opt/shared"},
        FolderWay{"the copy a link into a folder of another user", 0755, nullptr, 0,
                  "/opt/planted/tool", "/opt/planted"},
        FolderWay{"a link of another user in a sticky opt writable by all", 01777, "/opt/real",
                  1000, nullptr, "/opt/quorvane"},
        FolderWay{"a link to a root-only folder", 0755, "/opt/real", 0, nullptr, nullptr},
        FolderWay{"a relative link to a root-only folder", 0755, "real", 0, nullptr, nullptr},
        FolderWay{"a link to a root-only folder under the sticky tmp", 0755, "@", 0, nullptr,
                  nullptr},
        FolderWay{"a sticky opt writable by all", 01777, nullptr, 0, nullptr, nullptr},
        FolderWay{"the copy a link to a root-only file", 0755, nullptr, 0, "/opt/real/tool",
                  nullptr}),
    [](const testing::TestParamInfo<FolderWay>& case_info) {
      return TestNameOf(case_info.param.name);
    });

// A refresh through a link of root's to a root-only folder puts the copy in
// that folder and runs it.
TEST_F(Launcher, RefreshThroughALinkToARootOnlyFolderKeepsWorking) {
  Repository repository;
  repository.ServeTool();
  ASSERT_EQ(mkdir("/opt/real", 0755), 0);
  ASSERT_EQ(rmdir("/opt/quorvane"), 0);
  ASSERT_EQ(symlink("real", "/opt/quorvane"), 0);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(repository.hits(), 1);
  EXPECT_EQ(sandbox::ReadFile("/opt/real/.fwick"), kSampleTool);
  ExpectFetchedCopy();
}

// Starts the launcher traced, its standard output and error in files, and
// calls swap when it first enters a system call that starts a process:
// with a fresh copy, the start of the tool, after the copy was judged. The
// launcher then goes on untraced. Returns its outcome.
child::Outcome RunLauncherSwappingAtTheStart(const std::vector<std::string>& args, void (*swap)()) {
  const std::string out_path = sandbox::Scratch() + "/traced.out";
  const std::string err_path = sandbox::Scratch() + "/traced.err";
  std::vector<std::string> argv_text{QV_FERROWICK_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ScopedFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ScopedFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  child::RequireSingleThreaded("a traced launcher");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(out.get(), STDOUT_FILENO) < 0 || dup2(err.get(), STDERR_FILENO) < 0 ||
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);  // stopped after its exec
  EXPECT_TRUE(WIFSTOPPED(status));
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool swapped = false;
  int signal_to_pass = 0;
  while (!swapped) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass) != 0) break;
    signal_to_pass = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal_to_pass = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY)
      continue;
    long nr = static_cast<long>(info.entry.nr);
    bool starts_a_process = nr == SYS_clone || nr == SYS_clone3;
#ifdef SYS_vfork
    starts_a_process = starts_a_process || nr == SYS_vfork || nr == SYS_fork;
#endif
    if (!starts_a_process) continue;
    swap();
    swapped = true;
    EXPECT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0) << strerror(errno);
  }
  EXPECT_TRUE(swapped) << "the launcher started no process";
  child::Outcome outcome;
  outcome.status = WaitFor(pid);
  outcome.out = sandbox::ReadFile(out_path);
  outcome.err = sandbox::ReadFile(err_path);
  return outcome;
}

// The file judged is the file run: another file renamed over the copy after
// the start has judged it, before the tool starts, is not what runs.
TEST_F(Launcher, CopySwappedBetweenItsCheckAndItsStartIsNotRun) {
  Repository repository;
  repository.ServeTool();
  // A program that is no script, so that it is run through the descriptor
  // the start judged: echo, which writes its arguments.
  ASSERT_EQ(sandbox::Shell(std::string("cp /bin/echo ") + kCopy), 0);
  ASSERT_EQ(chmod(kCopy, 0755), 0);
  sandbox::WriteFile("/opt/quorvane/another", "#!/bin/sh\necho another file\n", 0755);
  child::Outcome outcome = RunLauncherSwappingAtTheStart(
      {"the judged file"}, [] { ASSERT_EQ(rename("/opt/quorvane/another", kCopy), 0); });
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "the judged file\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(sandbox::ReadFile(kCopy), "#!/bin/sh\necho another file\n");  // swapped indeed
  EXPECT_EQ(repository.hits(), 0);
}

// The launcher and its download module copied into a scratch tree laid out
// as the build tree is, so that the module's owner and mode are the test's.
struct LauncherTree {
  std::string launcher;
  std::string module;  // the path as the launcher computes it
};

LauncherTree CopyLauncherTree(unsigned module_mode) {
  const std::string built = QV_FERROWICK_PATH;
  const std::string built_module = built.substr(0, built.rfind('/') + 1) + FERROWICK_MODULE_PATH;
  const std::string bin = sandbox::Scratch() + "/tree/bin";
  LauncherTree tree{bin + "/ferrowick", bin + "/" FERROWICK_MODULE_PATH};
  EXPECT_EQ(
      sandbox::Shell("rm -rf " + sandbox::Scratch() + "/tree && mkdir -p " + bin +
                     " && mkdir -p \"$(dirname '" + tree.module + "')\" && cp '" + built + "' '" +
                     tree.launcher + "' && cp '" + built_module + "' '" + tree.module + "'"),
      0);
  EXPECT_EQ(chmod(tree.module.c_str(), module_mode), 0);
  return tree;
}

TEST_F(Launcher, RootOnlyModuleIsLoaded) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  LauncherTree tree = CopyLauncherTree(0755);
  child::Outcome outcome = child::Exec({tree.launcher, "x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(repository.hits(), 1);
}

class UntrustedModule : public Launcher, public testing::WithParamInterface<Untrusted> {};

// Starts the launcher of tree, whose module must be refused before anything
// is fetched, the old copy kept.
void ExpectModuleRefused(const LauncherTree& tree, Repository* repository) {
  child::Outcome outcome = child::Exec({tree.launcher, "x"});
  EXPECT_EQ(outcome.status, 1);
  const std::string refusal =
      tree.module + " must be owned by root and not writable by group or others\n";
  EXPECT_EQ(outcome.out, kDownloading + ("ERROR: " + refusal));
  EXPECT_EQ(outcome.err, kCause + refusal);
  EXPECT_EQ(repository->hits(), 0);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.status"}));
}

TEST_P(UntrustedModule, IsNotLoaded) {
  const Untrusted& c = GetParam();
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  LauncherTree tree = CopyLauncherTree(c.mode);
  if (!GiveTo(tree.module, c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  ExpectModuleRefused(tree, &repository);
}

INSTANTIATE_TEST_SUITE_P(Launcher, UntrustedModule,
                         testing::Values(Untrusted{"group-writable", 0775, 0},
                                         Untrusted{"writable by others", 0757, 0},
                                         Untrusted{"owned by another user", 0755, 1000}),
                         CaseName);

// A FIFO in the module's place, which no writer will ever open, is refused
// at once as a module that is not a regular file only root can write: the
// refresh does not wait on it with the lock held.
TEST_F(Launcher, FifoInTheModulesPlaceIsRefusedAtOnce) {
  Repository repository;
  repository.ServeTool();
  PlaceCopy(kOldTool, 2 * kDay);
  LauncherTree tree = CopyLauncherTree(0755);
  ASSERT_EQ(unlink(tree.module.c_str()), 0);
  ASSERT_EQ(mkfifo(tree.module.c_str(), 0644), 0);
  ExpectModuleRefused(tree, &repository);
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
    // The start is recorded, /opt/quorvane being safe: the refusal is the
    // cause.
    const std::string refusal = c.out.substr(strlen("ERROR: "), c.out.size() - 8);
    EXPECT_EQ(StatusShape(), NotRunShape(refusal));
  }
  EXPECT_EQ(repository.hits(), 0);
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

}  // namespace
