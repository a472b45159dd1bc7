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
#include "base/spawn.hpp"
#include "ferrowick/fetch_loader.hpp"
#include "ferrowick/signals.hpp"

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
// Exact on purpose: the line ends with the colon and one blank, and no
// description follows.
constexpr char kFetchFailed[] = "Error: Unable to download binaries: ";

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

// Makes a completed rename durable. A failure changes nothing for this run.
void SyncFolder() {
  ScopedFd folder(::open(kFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

// Fetches url through the module's entry point into a temporary file,
// writes the line holding one blank, gives the file mode 0755 and renames
// it to the copy's path. Returns false on any failure, the temporary file
// removed (also when a signal ends the launcher meanwhile).
bool FetchCopy(ferrowick_fetch_fn fetch, const std::string& url) {
  ScopedSignals signals;
  TempFile temp;
  if (!temp.Create()) return false;
  for (int sig : kWatchedSignals) signals.Set(sig, RemoveTempAndDie, SA_RESETHAND);
  std::string error;  // the launcher's failure line carries no description
  if (!FetchWithModule(fetch, url, temp.fd.get(), &error)) return false;
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  if (::fchmod(temp.fd.get(), kCopyMode) != 0 || !temp.fd.Close()) return false;
  if (::rename(g_temp_path, kCopyPath) != 0) return false;
  g_temp_path[0] = '\0';
  SyncFolder();
  return true;
}

// Makes the tool start with the dispositions it would have had if started
// directly (the changed signals back at their defaults), and nothing
// blocked. Returns false with *error set.
bool SetToolSignals(base::SpawnAttributes* attributes, const sigset_t& changed,
                    std::string* error) {
  sigset_t none;
  sigemptyset(&none);
  return attributes->Init(error) && base::SetStartSignals(attributes, changed, &none, error);
}

}  // namespace

void root_check() {
  if (::geteuid() != 0)
    Fatal("ERROR: This script must be run with root privileges, please use sudo or run as root");
}

void CheckFolder() {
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

bool NeedsRefresh(const std::string& file_name) {
  struct stat st;
  if (::stat(file_name.c_str(), &st) != 0) return true;
  bool file_is_too_old = compare_dates(st);
  return file_is_too_old || !IsTrustedCopy(st);
}

bool LockRefresh(ScopedFd* lock) {
  ScopedFd file(::open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  while (::flock(file.get(), LOCK_EX) != 0)
    if (errno != EINTR) return false;
  *lock = std::move(file);
  return true;
}

void cleanup_file(const std::string& file_name) {
  struct stat st;
  if (::stat(file_name.c_str(), &st) != 0) return;
  // Exact on purpose: two blanks between "file" and the path.
  if (::unlink(file_name.c_str()) != 0) StdoutLine("ERROR: Unable to remove file  " + file_name);
}

void download_file(const std::string& source_url) {
  StdoutLine("Downloading latest version before executing");
  struct stat st;
  if (::stat(kFolder, &st) != 0) Fatal("ERROR: /opt/quorvane directory does not exist");
  // Loaded before the temporary file exists: a refusal ends the process
  // with nothing of the fetch to remove.
  ferrowick_fetch_fn fetch = nullptr;
  std::string error;
  bool refused = false;
  if (!LoadFetchModule(&fetch, &error, &refused)) Fatal(refused ? "ERROR: " + error : kFetchFailed);
  if (!FetchCopy(fetch, source_url)) Fatal(kFetchFailed);
}

void RunTool(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ScopedSignals signals;
  signals.Set(SIGINT, SIG_IGN, 0);
  signals.Set(SIGQUIT, SIG_IGN, 0);
  signals.Set(SIGTERM, ForwardToTool, SA_RESTART);
  signals.Set(SIGHUP, ForwardToTool, SA_RESTART);

  base::SpawnAttributes attributes;
  std::string error;
  if (!SetToolSignals(&attributes, signals.changed(), &error))
    Fatal("ERROR: Unable to run " + command[0] + ": " + error);

  // SIGTERM and SIGHUP wait while the tool starts, so that one arriving
  // before its process id is known is passed on too.
  sigset_t forwarded, before;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGTERM);
  sigaddset(&forwarded, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &forwarded, &before);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, attributes.get(), argv.data(), environ);
  if (rc == 0) g_tool_pid = pid;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) Fatal("ERROR: Unable to run " + command[0] + ": " + ErrnoText(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ferrowick
