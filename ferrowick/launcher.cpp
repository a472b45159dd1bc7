#include "ferrowick/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/messages.hpp"
#include "ferrowick/fetch_loader.hpp"

extern char** environ;

namespace ferrowick {
namespace {

using base::ErrnoText;
using base::Fatal;
using base::ScopedFd;
using base::StdoutLine;

constexpr char kLockPath[] = "/opt/quorvane/.fwick.lock";
constexpr char kTempTemplate[] = "/opt/quorvane/.fwick.new-XXXXXX";
constexpr mode_t kCopyMode = 0755;
constexpr int kWatchedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kWatchedCount = sizeof kWatchedSignals / sizeof kWatchedSignals[0];

// Read by the signal handlers: the temporary file of the fetch under way
// (empty when there is none) and the running tool's process id.
char g_temp_path[sizeof kTempTemplate];
volatile sig_atomic_t g_tool_pid = 0;

// Removes the unfinished fetch; the signal then ends the launcher with its
// default action once the handler returns (SA_RESETHAND).
void RemoveTempAndDie(int sig) {
  if (g_temp_path[0] != '\0') ::unlink(g_temp_path);
  ::raise(sig);
}

void ForwardToTool(int sig) {
  int saved_errno = errno;
  if (g_tool_pid > 0) ::kill(g_tool_pid, sig);
  errno = saved_errno;
}

// Sets handlers for watched signals and puts the earlier ones back when it
// goes. A signal that was ignored when the launcher started stays ignored,
// for the tool too, as under nohup.
class ScopedSignals {
 public:
  ScopedSignals() { sigemptyset(&changed_); }
  ~ScopedSignals() {
    for (int i = 0; i < kWatchedCount; ++i)
      if (sigismember(&changed_, kWatchedSignals[i]) == 1)
        ::sigaction(kWatchedSignals[i], &saved_[i], nullptr);
  }
  ScopedSignals(const ScopedSignals&) = delete;
  ScopedSignals& operator=(const ScopedSignals&) = delete;

  void Set(int sig, void (*handler)(int), int flags) {
    int i = 0;
    while (kWatchedSignals[i] != sig) ++i;
    if (::sigaction(sig, nullptr, &saved_[i]) != 0 || saved_[i].sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    if (::sigaction(sig, &action, nullptr) == 0) sigaddset(&changed_, sig);
  }
  // The signals whose disposition was changed.
  const sigset_t& changed() const { return changed_; }

 private:
  struct sigaction saved_[kWatchedCount] = {};
  sigset_t changed_;
};

// The fetch's temporary file beside the copy, created exclusively with mode
// 0600; removed when it goes unless it was renamed into place.
struct TempFile {
  ScopedFd fd;
  ~TempFile() {
    fd.Reset();
    if (g_temp_path[0] != '\0') ::unlink(g_temp_path);
    g_temp_path[0] = '\0';
  }
  bool Create() {
    std::memcpy(g_temp_path, kTempTemplate, sizeof kTempTemplate);
    fd.Reset(::mkostemp(g_temp_path, O_CLOEXEC));
    if (!fd.valid()) g_temp_path[0] = '\0';
    return fd.valid();
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Makes a completed rename durable. A failure changes nothing for this run.
void SyncFolder() {
  ScopedFd folder(::open(kFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

// Fetches url into a temporary file, writes the line holding one blank,
// gives the file mode 0755 and renames it to the copy's path. Returns false
// on any failure, the temporary file removed (also when a signal ends the
// launcher meanwhile).
bool FetchCopy(const std::string& url) {
  ScopedSignals signals;
  TempFile temp;
  if (!temp.Create()) return false;
  for (int sig : kWatchedSignals) signals.Set(sig, RemoveTempAndDie, SA_RESETHAND);
  std::string error;  // the launcher's failure line carries no description
  if (!FetchWithModule(url, temp.fd.get(), &error)) return false;
  StdoutLine(" ");
  if (::fchmod(temp.fd.get(), kCopyMode) != 0 || !temp.fd.Close()) return false;
  if (::rename(g_temp_path, kRegFilePath) != 0) return false;
  g_temp_path[0] = '\0';
  SyncFolder();
  return true;
}

}  // namespace

void root_check() {
  if (::geteuid() != 0)
    Fatal("ERROR: This script must be run with root privileges, please use sudo or run as root");
}

void folder_check() {
  struct stat st;
  if (::stat(kFolder, &st) != 0) return;
  if (!IsRootOnlyWritable(st))
    Fatal("ERROR: /opt/quorvane must be owned by root and not writable by group or others");
}

bool compare_dates(const struct stat& st) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return IsTooOld(st.st_mtim, now);
}

bool needs_update(const std::string& file_name) {
  struct stat st;
  if (::stat(file_name.c_str(), &st) != 0) return true;
  bool file_is_too_old = compare_dates(st);
  return file_is_too_old || !IsTrustedCopy(st);
}

ScopedFd lock_refresh() {
  ScopedFd lock(::open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return lock;
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return ScopedFd();
  return lock;
}

void cleanup_file(const std::string& file_name) {
  struct stat st;
  if (::stat(file_name.c_str(), &st) != 0) return;
  if (::unlink(file_name.c_str()) != 0) StdoutLine("ERROR: Unable to remove file  " + file_name);
}

void download_file(const std::string& source_url) {
  StdoutLine("Downloading latest version before executing");
  struct stat st;
  if (::stat(kFolder, &st) != 0) Fatal("ERROR: /opt/quorvane directory does not exist");
  if (!FetchCopy(source_url)) Fatal("Error: Unable to download binaries: ");
}

void run_tool(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ScopedSignals signals;
  signals.Set(SIGINT, SIG_IGN, 0);
  signals.Set(SIGQUIT, SIG_IGN, 0);
  signals.Set(SIGTERM, ForwardToTool, SA_RESTART);
  signals.Set(SIGHUP, ForwardToTool, SA_RESTART);

  // The tool starts with the dispositions it would have had if started
  // directly, and nothing blocked.
  SpawnAttr spawn;
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&spawn.attr, &signals.changed());
  ::posix_spawnattr_setsigmask(&spawn.attr, &none);
  ::posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // SIGTERM and SIGHUP wait while the tool starts, so that one arriving
  // before its process id is known is passed on too.
  sigset_t forwarded, before;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGTERM);
  sigaddset(&forwarded, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &forwarded, &before);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, &spawn.attr, argv.data(), environ);
  if (rc == 0) g_tool_pid = pid;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) Fatal("ERROR: Unable to run " + command[0] + ": " + ErrnoText(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ferrowick
