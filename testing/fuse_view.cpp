/*
 * Runs bindfs in the foreground as a child process over the given folder and ties the mount to an
 * object's life. The constructor polls statfs until the path reports a FUSE file system; a failure
 * before that leaves pid_ at -1 and the cause in reason_, so the destructor has nothing to undo.
 * The destructor unmounts first and waits afterwards, since bindfs ends in answer to the unmount.
 */
#include "testing/fuse_view.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "testing/sandbox.hpp"

extern char** environ;

namespace fuse_view {
namespace {

// statfs's f_type of a FUSE file system.
constexpr long kFuseMagic = 0x65735546;
// How long bindfs may take to mount, and to end once unmounted.
constexpr auto kPatience = std::chrono::seconds(10);

bool IsFuse(const std::string& path) {
  struct statfs st;
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

// Waits (kPatience at most) for pid to end; true when it has been reaped.
bool Reaped(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for, so it
    // counts as ended.
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Gives pid the whole of kPatience to end by itself before SIGTERM, then blocks until it is
// reaped, so no zombie stays behind.
void Stop(pid_t pid) {
  if (Reaped(pid)) return;
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

View::View(const std::string& path) : path_(path) {
  static int views = 0;
  std::string source = sandbox::Scratch() + "/fuse-view-" + std::to_string(++views);
  std::string log = source + ".log";
  // The umask cuts mkdir's mode (077 would leave 0700); chmod then sets 0755 whatever the umask
  // is.
  if (::mkdir(source.c_str(), 0755) != 0 || ::chmod(source.c_str(), 0755) != 0) {
    reason_ = "mkdir " + source + ": " + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so standard error joins the log opened just
  // above.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> args = {"bindfs", "-f", source, path_};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "bindfs", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    reason_ = std::string("bindfs cannot be started: ") + std::strerror(rc);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!IsFuse(path_)) {
    // This waitpid also reaps the child, so Stop is not needed on this path.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      reason_ = "bindfs ended without mounting: " + sandbox::ReadFile(log);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Stop(pid);
      reason_ = "bindfs did not mount " + path_ + ": " + sandbox::ReadFile(log);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = pid;
}

View::~View() {
  if (pid_ <= 0) return;
  // bindfs ends by itself once its file system is gone.
  if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
  Stop(pid_);
}

}  // namespace fuse_view
