// The built launcher's refresh (without release keys), against a real
// HTTPS artifact repository on loopback: the refresh state and conditional
// requests answered with a 304, a copy or state changed by others, closed
// standard streams, the temporary files of a killed launcher, a full disk,
// and repositories whose answers cannot be taken as sent. Output is
// compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "ferrowick/launcher.hpp"
#include "reg_common.hpp"
#include "testing/child.hpp"
#include "testing/fuse_view.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/tls_listener.hpp"
#include "tests/launcher_support.hpp"

extern char** environ;

namespace {

using base::ScopedFd;

// The launcher's temporary files in /opt/quorvane.
std::set<std::string> TemporaryFiles() {
  std::set<std::string> names;
  for (const std::string& name : FolderEntries())
    if (ferrowick::IsTemporaryName(name)) names.insert(name);
  return names;
}

// Watches /opt/quorvane from its making on, for the names that appear in
// it: created, linked or renamed there.
class FolderWatch {
 public:
  FolderWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_.valid()) << strerror(errno);
    EXPECT_GE(inotify_add_watch(fd_.get(), "/opt/quorvane", IN_CREATE | IN_MOVED_TO), 0)
        << strerror(errno);
  }
  // The names that appeared so far, each temporary one (IsTemporaryName)
  // shown as "<temporary>".
  std::set<std::string> Appeared() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        std::string name = event->len > 0 ? event->name : "";
        appeared_.insert(ferrowick::IsTemporaryName(name) ? "<temporary>" : name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return appeared_;
  }

 private:
  ScopedFd fd_;
  std::set<std::string> appeared_;
};

// The state the launcher wrote for the copy in place: root's, mode 0600,
// holding the validators and the copy's identity.
void ExpectStateFor(const Validators& validators) {
  struct stat st {};
  ASSERT_EQ(lstat(kState, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(sandbox::ReadFile(kState), StateText(validators, StatOf(kCopy)));
}

// The refresh state.

TEST_F(Launcher, FullRefreshKeepsTheValidatorsAndTheCopysIdentity) {
  struct Case {
    const char* name;
    Validators validators;
  } cases[] = {
      {"ETag and Last-Modified", kValidators},
      {"a quoted ETag", {"\"9f2c4e7a\"", {}}},
      {"Last-Modified alone", {{}, kValidators.last_modified}},
      {"no validators", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    Repository repository;
    repository.ServeWithValidators(kSampleTool, c.validators);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    ExpectFetchedCopy();
    ExpectStateFor(c.validators);
  }
}

// A build the repository has not changed since the copy was fetched: the
// refresh sends the copy's validators exactly as they came, the 304 moves
// no body (the whole answer would now be another build), and the copy, its
// time renewed, runs; standard output is a refresh's.
TEST_F(Launcher, UnchangedBuildIsRenewedThroughA304) {
  struct Case {
    const char* name;
    Validators validators;
  } cases[] = {
      {"ETag and Last-Modified", kValidators},
      {"ETag alone", {kValidators.etag, {}}},
      {"Last-Modified alone", {{}, kValidators.last_modified}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    {
      Repository first;
      first.ServeWithValidators(kSampleTool, c.validators);
      child::Outcome fetched = RunLauncher();
      ASSERT_EQ(fetched.status, 0) << fetched.err;
      ASSERT_EQ(first.builds().size(), 1u);
      EXPECT_EQ(Conditions(first.builds()[0]), "|");
    }
    Repository repository;
    repository.ServeWithValidators(kNewTool, c.validators);
    AgeKnownCopy(2 * kDay);
    struct stat before = StatOf(kCopy);
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(outcome.err, "");
    std::vector<HttpsServer::Request> requests = repository.builds();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Conditions(requests[0]),
              c.validators.etag.value_or("") + "|" + c.validators.last_modified.value_or(""));
    EXPECT_EQ(StatOf(kCopy).st_ino, before.st_ino);
    ExpectFetchedCopy();  // the same bytes, mode 0755, the time renewed
    ExpectStateFor(c.validators);
  }
}

// A 304 renews the copy's modification time, which moves its change time:
// the state is written anew for the copy's new identity, with the newer
// validators when the 304 names them, so that the next refresh still knows
// the copy. Nothing else gets a name in /opt/quorvane, the file made ready
// for a body that did not come included, but the lock file, which a first
// refresh makes.
TEST_F(Launcher, A304KeepsTheCopysNewIdentityAndTheValidatorsItNames) {
  struct Case {
    const char* name;
    std::string etag;
  } cases[] = {
      {"the same ETag", *kValidators.etag},
      {"a new ETag", "4d1c0b7e55e8a1b6f3d2c4e7ab31d0c55e9f2c4e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceKnownCopy();
    const ino_t state_inode = StatOf(kState).st_ino;
    const timespec change_time = StatOf(kCopy).st_ctim;
    Repository repository;
    repository.server->http().Get(BuildPath(reg_common::arm_check()),
                                  [etag = c.etag](const httplib::Request&, httplib::Response& res) {
                                    res.set_header("ETag", etag);
                                    res.status = 304;
                                  });
    repository.server->Start();
    FolderWatch watch;
    child::Outcome outcome = RunLauncher({"x"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_NE(StatOf(kState).st_ino, state_inode);
    EXPECT_NE(ChangeTimeText(StatOf(kCopy).st_ctim), ChangeTimeText(change_time));
    ExpectStateFor({c.etag, kValidators.last_modified});
    EXPECT_EQ(watch.Appeared(), (std::set<std::string>{".fwick.lock", "<temporary>", ".fwick.state",
                                                       ".fwick.status"}));
  }
}

TEST_F(Launcher, FailedConditionalRefreshKeepsTheCopyAndTheState) {
  PlaceKnownCopy();
  const std::string state = sandbox::ReadFile(kState);
  struct stat before = StatOf(kCopy);
  Repository repository;
  repository.server->http().Get(BuildPath(reg_common::arm_check()),
                                [](const httplib::Request&, httplib::Response& res) {
                                  res.status = 503;
                                  res.set_content("maintenance", "text/plain");
                                });
  repository.server->Start();
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
  EXPECT_EQ(outcome.err.rfind(kCause, 0), 0u) << outcome.err;
  ASSERT_EQ(repository.builds().size(), 1u);
  EXPECT_EQ(Conditions(repository.builds()[0]),
            *kValidators.etag + "|" + *kValidators.last_modified);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  EXPECT_EQ(Seconds(StatOf(kCopy).st_mtim), Seconds(before.st_mtim));
  EXPECT_EQ(sandbox::ReadFile(kState), state);
}

// A change of the copy where it lies that leaves its device and size as
// they were, and its inode too where the file system hands a freed one out
// again (ext4 does; tmpfs does not), its modification time then set back
// as someone who wants it refreshed would; name says which.
struct InPlaceChange {
  const char* name;
  std::function<void()> change;
};

// The copy as the launcher knows it, changed in place: each change must
// move the copy's change time, which the identity holds.
std::vector<InPlaceChange> InPlaceChanges() {
  return {
      {"written over in place, its size kept (dd conv=notrunc)",
       [] {
         ASSERT_EQ(sandbox::Shell("printf 'echo swapped' | dd of=/opt/quorvane/.fwick bs=1 "
                                  "seek=10 conv=notrunc status=none"),
                   0);
         SetAge(kCopy, 2 * kDay);
       }},
      {"removed, and a file of the same size copied in its place",
       [] {
         const std::string other = sandbox::Scratch() + "/same-size";
         std::string same_size = kSampleTool;
         same_size.replace(same_size.find("done"), 4, "gone");
         sandbox::WriteFile(other, same_size, 0755);
         ASSERT_EQ(unlink(kCopy), 0);
         ASSERT_EQ(sandbox::Shell("cp " + other + " /opt/quorvane/.fwick"), 0);
         SetAge(kCopy, 2 * kDay);
       }},
      {"its mode set again, as it was: the change time alone moves",
       [] { ASSERT_EQ(chmod(kCopy, 0755), 0); }},
      {"its modification time set back further", [] { SetAge(kCopy, 3 * kDay); }},
  };
}

// Makes change to the copy in place, and checks that it kept the copy's
// device and size and moved its change time (on a file system whose times
// are too coarse for that, the case cannot show anything).
void ChangeInPlace(const InPlaceChange& change) {
  const struct stat before = StatOf(kCopy);
  change.change();
  const struct stat after = StatOf(kCopy);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_NE(ChangeTimeText(after.st_ctim), ChangeTimeText(before.st_ctim))
      << "the change left the copy's change time as it was";
}

// A refresh of the copy that PlaceKnownCopy left, spoiled since, from a
// repository that has kNewTool with kValidators: conditional, answered with
// a 304, or a full fetch without conditional headers; the state is then
// the new copy's either way.
void ExpectRefreshOfKnownCopy(bool conditional) {
  Repository repository;
  repository.ServeWithValidators(kNewTool, kValidators);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(repository.builds().size(), 1u);
  if (conditional) {
    EXPECT_EQ(Conditions(repository.builds()[0]),
              *kValidators.etag + "|" + *kValidators.last_modified);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
    EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  } else {
    EXPECT_EQ(Conditions(repository.builds()[0]), "|");
    EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
    EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
  }
  ExpectStateFor(kValidators);
}

// The state describes the copy it was written for, and is believed only
// when nobody but root can have written it: anything else makes the refresh
// a full one, without conditional headers, and the state is replaced.
TEST_F(Launcher, CopyOrStateNotAsLeftGivesAFullFetch) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool conditional;
  } cases[] = {
      {"both as left: the conditional refresh", [] {}, true},
      {"no state", [] { unlink(kState); }, false},
      {"a state that is none", [] { sandbox::WriteFile(kState, "fwick state\n", 0600); }, false},
      {"a state of another version",
       [] {
         std::string text = sandbox::ReadFile(kState);
         sandbox::WriteFile(kState, "fwick-state 9" + text.substr(text.find('\n')), 0600);
       },
       false},
      {"a state of the second version, its validators the built-in origin's",
       [] {
         std::string text = sandbox::ReadFile(kState);
         text.erase(0, text.find("etag "));
         sandbox::WriteFile(kState, "fwick-state 2\n" + text, 0600);
       },
       true},
      {"a state of the first version, whose identity had no change time",
       [] {
         std::string text = sandbox::ReadFile(kState);
         text.erase(text.find("change-time "));
         sandbox::WriteFile(kState, "fwick-state 1" + text.substr(text.find('\n')), 0600);
       },
       false},
      {"the copy replaced by hand",
       [] {
         sandbox::WriteFile(kCopy, kSampleTool, 0755);
         SetAge(kCopy, 2 * kDay);
       },
       false},
      {"the copy changed in place",
       [] {
         ScopedFd copy(open(kCopy, O_WRONLY | O_APPEND | O_CLOEXEC));
         ASSERT_EQ(write(copy.get(), "#\n", 2), 2);
         SetAge(kCopy, 2 * kDay);
       },
       false},
      {"a state that is a symbolic link to a good one",
       [] {
         ASSERT_EQ(rename(kState, "/opt/quorvane/kept-state"), 0);
         ASSERT_EQ(symlink("kept-state", kState), 0);
       },
       false},
      {"a FIFO in the state's place",
       [] {
         unlink(kState);
         ASSERT_EQ(mkfifo(kState, 0600), 0);
       },
       false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const InPlaceChange& change : InPlaceChanges())
    all.push_back({change.name, [change] { ChangeInPlace(change); }, false});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceKnownCopy();
    c.spoil();
    ExpectRefreshOfKnownCopy(c.conditional);
  }
}

// /opt/quorvane on an ext4 file system of its own, made in a file of the
// scratch folder and mounted through a loop device, for as long as it
// lives: a file system that hands a freed inode out again, as tmpfs does
// not.
class Ext4Folder {
 public:
  Ext4Folder() {
    const std::string image = sandbox::Scratch() + "/ext4.img";
    // Inodes of 256 bytes, which hold times to the nanosecond.
    if (sandbox::Shell("truncate -s 16M " + image + " && mkfs.ext4 -q -F -I 256 " + image +
                       " >/dev/null 2>&1") != 0) {
      reason_ = "mkfs.ext4 cannot make a file system here";
      return;
    }
    if (sandbox::Shell("mount -o loop " + image + " /opt/quorvane 2>/dev/null") != 0) {
      reason_ = "cannot mount a file system through a loop device here";
      return;
    }
    mounted_ = true;
  }
  ~Ext4Folder() {
    if (mounted_) umount2("/opt/quorvane", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  bool mounted_ = false;
  std::string reason_;
};

// On ext4 a copy removed and another of its size copied in its place takes
// the freed inode: device, inode and size all match, and only the change
// time tells the file from the copy the state describes.
TEST_F(Launcher, CopyChangedInPlaceOnExt4GivesAFullFetch) {
  Ext4Folder folder;
  if (!folder.mounted()) GTEST_SKIP() << folder.reason();
  for (const InPlaceChange& change : InPlaceChanges()) {
    SCOPED_TRACE(change.name);
    sandbox::ResetFolders();
    PlaceKnownCopy();
    const ino_t inode = StatOf(kCopy).st_ino;
    ChangeInPlace(change);
    EXPECT_EQ(StatOf(kCopy).st_ino, inode);
    ExpectRefreshOfKnownCopy(false);
  }
}

class UntrustedState : public Launcher, public testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedState, IsIgnoredAndReplaced) {
  const Untrusted& c = GetParam();
  PlaceKnownCopy();
  ASSERT_EQ(chmod(kState, c.mode), 0);
  if (!GiveTo(kState, c.owner)) GTEST_SKIP() << "uid " << c.owner << " is not mapped here";
  Repository repository;
  repository.ServeWithValidators(kNewTool, kValidators);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + "new build\n");
  ASSERT_EQ(repository.builds().size(), 1u);
  EXPECT_EQ(Conditions(repository.builds()[0]), "|");
  ExpectFetchedCopy(kNewTool);
  ExpectStateFor(kValidators);
}

INSTANTIATE_TEST_SUITE_P(Launcher, UntrustedState,
                         testing::Values(Untrusted{"group-writable", 0620, 0},
                                         Untrusted{"writable by others", 0602, 0},
                                         Untrusted{"owned by another user", 0600, 1000}),
                         CaseName);

// The timestamp of the last release signature accepted outlives the copy it
// came with: a full refresh keeps it in the new state.
TEST_F(Launcher, FullRefreshKeepsTheLastSignatureTimestamp) {
  PlaceCopy(kSampleTool, 2 * kDay);
  sandbox::WriteFile(
      kState, "fwick-state 1\ndevice 1\ninode 1\nsize 1\nsignature-timestamp 1700000000\n", 0600);
  Repository repository;
  repository.ServeWithValidators(kNewTool, kValidators);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(sandbox::ReadFile(kCopy), kNewTool);
  EXPECT_EQ(sandbox::ReadFile(kState),
            StateText(kValidators, StatOf(kCopy)) + "signature-timestamp 1700000000\n");
}

// A state that cannot be stored does not fail the refresh: the copy is in
// place and runs, and a note on standard error says why.
TEST_F(Launcher, StateThatCannotBeStoredIsNotedAndTheToolRuns) {
  ASSERT_EQ(mkdir(kState, 0700), 0);
  sandbox::WriteFile(std::string(kState) + "/inside", "x", 0600);
  Repository repository;
  repository.ServeWithValidators(kSampleTool, kValidators);
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  EXPECT_EQ(outcome.err, "ferrowick: Unable to store /opt/quorvane/.fwick.state: Is a directory\n");
  EXPECT_EQ(sandbox::ReadFile(kCopy), kSampleTool);
  EXPECT_EQ(FolderEntries(),
            (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.state", ".fwick.status"}));
}

// A fresh start reads nothing of the refresh state.
TEST_F(Launcher, FreshStartLeavesTheStateUnread) {
  PlaceKnownCopy();
  SetAge(kCopy, 60);
  ASSERT_EQ(chmod(kState, 0), 0);
  timespec old_access[2] = {FromSeconds(1e9), FromSeconds(1e9)};
  ASSERT_EQ(utimensat(AT_FDCWD, kState, old_access, 0), 0);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, ToolOutput());
  EXPECT_EQ(StatOf(kState).st_atim.tv_sec, 1000000000);
}

// Standard streams and temporary files.

// Started with standard streams closed, the launcher opens them on
// /dev/null before anything else: its temporary file once became
// descriptor 1, and the line holding one blank went into the copy.
TEST_F(Launcher, ClosedStandardStreamsAreOpenedOnDevNull) {
  const std::string record = sandbox::Scratch() + "/streams";
  const std::string tool =
      "#!/bin/sh\nexec 9>" + record +
      "\nfor fd in 0 1 2; do link=$(readlink /proc/$$/fd/$fd); echo \"$link\" >&9; done\n";
  struct Case {
    const char* name;
    std::set<int> closed;
  } cases[] = {
      {"standard output", {1}},
      {"standard input", {0}},
      {"all three", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    unlink(record.c_str());
    Repository repository;
    repository.ServeTool(tool);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string expected;
    std::vector<std::string> open_paths;
    for (int fd = 0; fd <= 2; ++fd) {
      std::string path = sandbox::Scratch() + "/stream-" + std::to_string(fd);
      if (c.closed.count(fd) > 0) {
        posix_spawn_file_actions_addclose(&actions, fd);
        path = "/dev/null";
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_RDWR | O_CREAT | O_TRUNC,
                                         0600);
      }
      expected += path + "\n";
    }
    char* argv[] = {const_cast<char*>(QV_FERROWICK_PATH), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(WaitFor(pid), 0);
    ExpectFetchedCopy(tool);
    EXPECT_EQ(sandbox::ReadFile(record), expected);
  }
}

// Where /opt/quorvane has no unnamed files (a FUSE view), the fetch goes to
// a temporary name instead. A launcher killed during a fetch (nothing can
// remove that file) leaves the old copy and the file; the next refresh
// removes the file, and puts its own in place as usual.
TEST_F(Launcher, TemporaryFileOfAKilledLauncherIsSweptAtTheNextRefresh) {
  fuse_view::View view("/opt/quorvane");
  if (!view.mounted()) GTEST_SKIP() << "no folder without unnamed files: " << view.reason();
  PlaceCopy(kOldTool, 2 * kDay);
  // bindfs drops a modification time that comes with the access time left
  // as it is (UTIME_OMIT), as SetAge sends it: both are set here.
  timespec old = FromSeconds(Seconds(Now()) - 2 * kDay);
  timespec times[2] = {old, old};
  ASSERT_EQ(utimensat(AT_FDCWD, kCopy, times, 0), 0);
  {
    Repository stalling;
    stalling.ServeHalfThenStall();
    Background launcher = StartLauncher();
    ASSERT_TRUE(WaitForFetchUnderWay(&stalling, launcher.pid));
    ASSERT_EQ(TemporaryFiles().size(), 1u);
    kill(launcher.pid, SIGKILL);
    EXPECT_EQ(WaitFor(launcher.pid), -SIGKILL);
  }
  EXPECT_EQ(TemporaryFiles().size(), 1u);
  EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
  Repository repository;
  repository.ServeTool();
  child::Outcome outcome = RunLauncher({"x"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput({"x"}));
  ExpectFetchedCopy();  // nothing left beside it
}

// Only regular files of the launcher's temporary names go, at a refresh and
// not on the fast path; links are not followed, and nothing else is touched.
TEST_F(Launcher, SweepRemovesOnlyTheLaunchersTemporaryFiles) {
  const std::string folder = "/opt/quorvane/";
  const std::string target = sandbox::Scratch() + "/link-target";
  sandbox::WriteFile(target, "kept\n", 0600);
  const std::vector<std::string> stale = {".fwick.new-Ab3dE9", ".fwick.state.new-zZ9yY8",
                                          ".fwick.minisig.new-Qw3rT9"};
  for (const std::string& name : stale) sandbox::WriteFile(folder + name, "partial", 0600);
  for (const char* name : {".fwick.new-Ab3dE", ".fwick.new-Ab3dE90", ".fwick.new-Ab3d_9", "notes"})
    sandbox::WriteFile(folder + name, "other", 0600);
  ASSERT_EQ(symlink(target.c_str(), (folder + ".fwick.new-LINK00").c_str()), 0);
  ASSERT_EQ(mkdir((folder + ".fwick.new-DIR000").c_str(), 0700), 0);
  sandbox::WriteFile(folder + ".fwick.new-DIR000/inside", "other", 0600);
  Repository repository;
  repository.ServeTool();

  PlaceCopy(kSampleTool, 60);
  std::set<std::string> entries = FolderEntries();
  EXPECT_EQ(RunLauncher().status, 0);
  EXPECT_EQ(FolderEntries(), entries);

  SetAge(kCopy, 2 * kDay);
  child::Outcome outcome = RunLauncher();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + ToolOutput());
  for (const std::string& name : stale) entries.erase(name);
  entries.insert({".fwick.lock", ".fwick.state", ".fwick.status"});
  EXPECT_EQ(FolderEntries(), entries);
  EXPECT_EQ(sandbox::ReadFile(target), "kept\n");
  EXPECT_EQ(sandbox::ReadFile(folder + ".fwick.new-DIR000/inside"), "other");
}

// A full disk is a failed refresh like any other: the old copy stays. A
// build whose length is announced is refused before a byte of it is
// written, giving both figures; one sent in chunks where it passes what
// the file system had free (the blocks left to all, never root's).
TEST_F(Launcher, FullDiskKeepsTheOldCopy) {
  // /opt/quorvane on a file system of its own with room for the old copy
  // but not for the build.
  sandbox::SmallFileSystem file_system("/opt/quorvane", "64k");
  if (!file_system.mounted()) GTEST_SKIP() << file_system.error();
  const std::string build = "#!/bin/sh\n" + std::string(256 * 1024, '#') + "\n";
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", build.size());
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(chunk_size) + "\r\n" + build + "\r\n0\r\n\r\n";
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "the length announced" : "sent in chunks");
    PlaceCopy(kOldTool, 2 * kDay);
    std::unique_ptr<Repository> repository;
    std::unique_ptr<ScriptedServer> scripted;
    if (announced) {
      repository = std::make_unique<Repository>();
      repository->ServeTool(build);
    } else {
      scripted = ScriptedRepository({{BuildPath(reg_common::arm_check()), chunked}});
    }
    // What the file system has free with the copy in it, as during the
    // refresh (the lock file it makes holds no data), the blocks kept for
    // root not counted. Taken before the run, whose status file takes
    // a block of its own after the refresh.
    struct statvfs st;
    ASSERT_EQ(statvfs("/opt/quorvane", &st), 0);
    child::Outcome outcome = RunLauncher();
    const std::string cause =
        announced
            ? "Not enough free space for the download: the answer announces " +
                  std::to_string(build.size()) + " bytes, the file system has " +
                  std::to_string(st.f_bavail * st.f_frsize) + " bytes free\n"
            : "Not enough free space for the download: the answer, whose length was not "
              "announced, passed the " +
                  std::to_string(st.f_bavail * st.f_frsize) + " bytes the file system had free\n";
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kDownloading + std::string(kFetchFailed));
    EXPECT_EQ(outcome.err, kCause + cause);
    EXPECT_EQ(sandbox::ReadFile(kCopy), kOldTool);
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{".fwick", ".fwick.lock", ".fwick.status"}));
  }
}

const char kUnproven[] =
    "Unable to tell whether the download is whole: the answer has neither a Content-Length nor "
    "chunked encoding, and no checksum";

// A build whose end the answer does not frame, cut short or not, is taken
// only when its announced checksum proves it whole; a coded one is refused
// naming its coding; a cause with control characters in it is shown with
// them escaped. The old copy stays in every refusal.
TEST_F(Launcher, BuildThatCannotBeTakenAsSentKeepsTheOldCopy) {
  const std::string half = kSampleTool.substr(0, kSampleTool.size() / 2);
  const std::string length = "Content-Length: " + std::to_string(kNewTool.size());
  struct Case {
    const char* name;
    std::string answer;
    std::string cause;  // "" for a refresh that succeeds
  } cases[] = {
      {"no length framing, cut short", BuildAnswer({"Connection: close"}, half), kUnproven},
      {"no length framing, whole", BuildAnswer({"Connection: close"}, kSampleTool), kUnproven},
      {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\n\r\n" + kSampleTool, kUnproven},
      {"no length framing, the checksum matches",
       BuildAnswer({"X-Checksum-Sha256: " + Sha256Hex(kSampleTool)}, kSampleTool), ""},
      {"no length framing, cut short, the whole build's checksum",
       BuildAnswer({"X-Checksum-Sha256: " + Sha256Hex(kSampleTool)}, half),
       "Checksum mismatch: expected SHA-256 " + Sha256Hex(kSampleTool) + ", received " +
           Sha256Hex(half)},
      {"coded with gzip unasked", BuildAnswer({length, "Content-Encoding: gzip"}, kNewTool),
       "The answer is coded (Content-Encoding: gzip), though only identity was accepted"},
      {"a coding holding an escape character",
       BuildAnswer({length, "Content-Encoding: \x1b[2Jgzip"}, kNewTool),
       "The answer is coded (Content-Encoding: \\x1b[2jgzip), though only identity was accepted"},
      {"a checksum holding control characters",
       BuildAnswer({length,
                    "X-Checksum-Sha256: 00\x7f\x01"
                    "ff"},
                   kNewTool),
       "Checksum mismatch: expected SHA-256 00\\x7f\\x01ff, received " + Sha256Hex(kNewTool)},
      // A terminal's CSI as a C1 control in UTF-8, and bytes that are no UTF-8.
      {"a checksum holding a C1 control and bytes that are not UTF-8",
       BuildAnswer({length,
                    "X-Checksum-Sha256: 00\xc2\x9b"
                    "2J\xff\xfe"},
                   kNewTool),
       "Checksum mismatch: expected SHA-256 00\\xc2\\x9b2j\\xff\\xfe, received " +
           Sha256Hex(kNewTool)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    auto repository = ScriptedRepository({{BuildPath(reg_common::arm_check()), c.answer}});
    ExpectRefreshOutcome(RunLauncher({"x"}), c.cause);
  }
}

// A proxy that refuses the tunnel to the repository, or cannot be reached,
// is named in the cause; the old copy stays.
TEST_F(Launcher, ProxyFailureIsNamedInTheCause) {
  ScriptedServer proxy(sandbox::kArtifactIp, 3128, nullptr, {{"", ProxyLoginAnswer()}});
  Repository repository;
  repository.ServeTool();
  struct Case {
    const char* proxy;
    const char* cause;
  } cases[] = {
      {"https_proxy=http://127.0.0.1:3128",
       "The proxy refused the connection to the server: it asks for authentication (HTTP status "
       "407)"},
      {"HTTPS_PROXY=http://no-such-proxy.test:3128",
       "The proxy cannot be reached: Could not resolve proxy: no-such-proxy.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    sandbox::ResetFolders();
    PlaceCopy(kOldTool, 2 * kDay);
    child::Options options;
    options.env_extra = {c.proxy};
    ExpectRefreshOutcome(RunLauncher({"x"}, options), c.cause);
  }
  EXPECT_EQ(proxy.Requests(),
            std::vector<std::string>{"CONNECT " + sandbox::ArtifactHost() + ":443 HTTP/1.1"});
  EXPECT_EQ(repository.hits(), 0);
}

// The refresh reads no OpenSSL configuration (this one would break every
// TLS handshake) and writes no TLS key log, whatever the environment says;
// the tool still gets both variables.
TEST_F(Launcher, RefreshReadsNeitherOpensslConfigurationNorKeyLogSetting) {
  const std::string curl = "/usr/bin/curl";
  if (access(curl.c_str(), X_OK) != 0)
    GTEST_SKIP() << curl
                 << " is missing (scripts/setup.sh installs it): without it nothing shows "
                    "that the configuration breaks TLS here";
  const std::string config = sandbox::WriteTlsBreakingOpensslConfig();
  const std::string key_log = sandbox::Scratch() + "/tls-keys";
  const std::string tool = "#!/bin/sh\nprintf '%s|%s\\n' \"$OPENSSL_CONF\" \"$SSLKEYLOGFILE\"\n";
  Repository repository;
  repository.ServeTool(tool);
  const std::string url = "https://" + sandbox::ArtifactHost() + BuildPath(reg_common::arm_check());
  child::Options options;
  options.env_extra = {"OPENSSL_CONF=" + config, "SSLKEYLOGFILE=" + key_log};
  // Both settings work on a program that honours them.
  child::Outcome broken = child::Exec({curl, "-sS", "-o", "/dev/null", url}, options);
  EXPECT_NE(broken.status, 0) << broken.err;
  child::Options key_log_only;
  key_log_only.env_extra = {options.env_extra[1]};
  child::Outcome logged = child::Exec({curl, "-sS", "-o", "/dev/null", url}, key_log_only);
  EXPECT_EQ(logged.status, 0) << logged.err;
  EXPECT_TRUE(Exists(key_log));
  ASSERT_EQ(unlink(key_log.c_str()), 0);

  child::Outcome outcome = RunLauncher({}, options);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, kDownloading + std::string(kBlank) + config + "|" + key_log + "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(Exists(key_log));
  ExpectFetchedCopy(tool);
}

}  // namespace
