#include "ferrowick/launcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/process.hpp"
#include "base/safe_file.hpp"
#include "base/safe_path.hpp"
#include "base/trusted_file.hpp"
#include "ferrowick/not_run.hpp"
#include "ferrowick/previous.hpp"
#include "ferrowick/signals.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace ferrowick {
namespace {

using base::ErrnoText;
using base::Fatal;
using base::ScopedFd;
using base::StdoutLine;

constexpr char kLockPath[] = "/opt/quorvane/.fwick.lock";
constexpr char kUnableToCreate[] = "Unable to create a file in /opt/quorvane: ";

// The signals of kToolRunSignals that are ignored now. No earlier step
// leaves a disposition changed, so these are the ones ignored at the start.
sigset_t IgnoredToolRunSignals() {
  sigset_t ignored;
  sigemptyset(&ignored);
  for (int sig : kToolRunSignals) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
      sigaddset(&ignored, sig);
  }
  return ignored;
}

// True when copy must be run by its path (RunsByPath: a script); false
// too when its start cannot be read, which its exec then fails on.
bool IsScript(const Copy& copy) {
  char start[2];
  ssize_t n = base::ReadFullAt(copy.file.get(), start, sizeof start, 0);
  return n > 0 && RunsByPath(std::string_view(start, static_cast<size_t>(n)));
}

// Starts the tool in a child that shares the launcher's memory until its
// exec (vfork), and so makes nothing but system calls: it takes mask, the
// signal mask the tool starts with, and runs the copy through the
// descriptor that was judged (fexecve: execveat with AT_EMPTY_PATH; the
// descriptor, O_CLOEXEC, is not the tool's), or path when given (a
// script). Every signal is blocked meanwhile in the launcher, which has no
// signal handler that could run in the child between its mask and its
// exec: the dispositions are those the launcher started with, the ignored
// ones staying ignored, as for a tool started directly (ignore_sigchld:
// SIGCHLD, which the launcher itself no longer ignores, is ignored again in
// the child alone, whose dispositions are its own copy). Returns the
// child's pid, or -1 with *error_number set and no child left.
pid_t StartTool(const Copy& copy, const char* path, char* const* argv, const sigset_t& mask,
                bool ignore_sigchld, int* error_number) {
  sigset_t all;
  sigset_t held;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &held);
  volatile int exec_error = 0;
  pid_t pid = ::vfork();
  if (pid == 0) {
    if (ignore_sigchld) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGCHLD, &ignore, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (path)
      ::execve(path, argv, environ);
    else
      ::fexecve(copy.file.get(), argv, environ);
    exec_error = errno;
    ::_exit(127);
  }
  // Read now: the child's failed exec sets the errno it shares.
  int vfork_error = pid < 0 ? errno : exec_error;
  ::sigprocmask(SIG_SETMASK, &held, nullptr);
  if (pid > 0 && vfork_error != 0) {
    int status;
    base::WaitForChild(pid, &status);
    pid = -1;
  }
  if (pid < 0) *error_number = vfork_error;
  return pid;
}

// True when the tool has ended, with *status its wait status: reaped now,
// or already gone (-1: not the launcher's child any more).
bool Reaped(pid_t pid, int* status) {
  pid_t reaped = base::WaitForChild(pid, status, WNOHANG);
  if (reaped < 0) *status = -1;
  return reaped != 0;
}

// Takes the signals of taken (blocked) until the tool has ended. Whether it
// has is checked first and after every signal, so that a stream of SIGTERM
// cannot hold its SIGCHLD back. SIGTERM and SIGHUP are passed on, SIGINT
// and SIGQUIT dropped; SIGCHLD only wakes the loop. Returns the tool's wait
// status.
int WaitForTool(pid_t pid, const sigset_t& taken) {
  int status = 0;
  while (!Reaped(pid, &status)) {
    int sig = ::sigwaitinfo(&taken, nullptr);
    if (sig == SIGTERM || sig == SIGHUP) ::kill(pid, sig);
  }
  return status;
}

}  // namespace

bool IsTemporaryName(std::string_view name) {
  return base::IsTemporaryName(name, kCopyTempPrefix) ||
         base::IsTemporaryName(name, kStateTempPrefix) ||
         base::IsTemporaryName(name, kKeptSignatureTempPrefix) ||
         base::IsTemporaryName(name, kKeptRecordTempPrefix) ||
         base::IsTemporaryName(name, kKeptRecordSignatureTempPrefix) ||
         base::IsTemporaryName(name, kStatusTempPrefix) ||
         base::IsTemporaryName(name, kPreviousTempPrefix) ||
         base::IsTemporaryName(name, kPreviousSignatureTempPrefix) ||
         base::IsTemporaryName(name, kBadBuildsTempPrefix) ||
         base::IsTemporaryName(name, kDeltaTempPrefix) ||
         base::IsTemporaryName(name, kHostIdTempPrefix);
}

void OpenStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Without O_CLOEXEC on purpose: these are the tool's standard streams
    // too. The lowest free number is fd, as the ones below it are open.
    if (::open("/dev/null", O_RDWR) != fd) {
      int error_number = errno;
      base::StderrLine("ferrowick: unable to open /dev/null: " + ErrnoText(error_number));
      std::exit(1);
    }
  }
}

void root_check() {
  if (::geteuid() != 0)
    Fatal("ERROR: This script must be run with root privileges, please use sudo or run as root");
}

bool JudgeCopyPath(Copy* copy) {
  switch (base::OpenTrustedFile(kCopyPath, base::kTrustAnyFile, O_RDONLY | O_NONBLOCK, &copy->file,
                                &copy->st, &copy->reason)) {
    case base::TrustOutcome::kOpened:
    case base::TrustOutcome::kFailed: break;
    case base::TrustOutcome::kMissing: copy->reason = ErrnoText(ENOENT); break;
    case base::TrustOutcome::kRefused: return false;
  }
  return true;
}

Copy OpenCopy() {
  Copy copy;
  if (!JudgeCopyPath(&copy)) EndNotRun(copy.reason, "ERROR: " + copy.reason, nullptr);
  return copy;
}

bool FolderIsSafe() {
  ScopedFd folder;
  std::string unsafe;
  std::string error;
  struct stat st;
  return base::OpenSafePath(kFolder, O_RDONLY | O_NONBLOCK, &folder, &unsafe, &error, false) ==
             base::PathOutcome::kOpened &&
         ::fstat(folder.get(), &st) == 0 && S_ISDIR(st.st_mode) && base::IsRootOnly(st);
}

void JudgeCopyAgain(Copy* copy) {
  struct stat now;
  if (copy->file.valid() && ::fstatat(AT_FDCWD, kCopyPath, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == copy->st.st_dev && now.st_ino == copy->st.st_ino &&
      ::fstat(copy->file.get(), &copy->st) == 0)
    return;
  *copy = OpenCopy();
}

bool compare_dates(const struct stat& st, long max_age) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return IsDue(st.st_mtim, now, max_age);
}

bool NeedsRefresh(const Copy& copy, long max_age) {
  if (!copy.file.valid()) return true;
  bool file_is_too_old = compare_dates(copy.st, max_age);
  return file_is_too_old || !base::IsRootOnlyFile(copy.st);
}

bool IsUntrusted(const Copy& copy) { return copy.file.valid() && !base::IsRootOnlyFile(copy.st); }

bool LockRefresh(ScopedFd* lock) {
  ScopedFd file(::open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  while (::flock(file.get(), LOCK_EX) != 0)
    if (errno != EINTR) return false;
  *lock = std::move(file);
  return true;
}

bool TryLockRefresh(ScopedFd* lock) {
  ScopedFd file(::open(kLockPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return false;
  int locked;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return false;
  *lock = std::move(file);
  return true;
}

void SweepTemporaryFiles() {
  ScopedFd folder(base::OpenAt(AT_FDCWD, kFolder, O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return;
  FinishKeptPrevious(folder.get());
  base::SweepTemporaryFiles(folder.get(),
                            [](std::string_view name) { return IsTemporaryName(name); });
}

bool NamesTemporaryFile(const char* records, size_t size) {
  // Each record: d_ino (8), d_off (8), d_reclen (2), d_type (1), then the
  // name and its NUL, padded to d_reclen.
  constexpr size_t kNameOffset = offsetof(struct dirent64, d_name);
  for (size_t at = 0; at + kNameOffset < size;) {
    unsigned short length;
    std::memcpy(&length, records + at + offsetof(struct dirent64, d_reclen), sizeof length);
    if (length <= kNameOffset || length > size - at) return false;
    const char* name = records + at + kNameOffset;
    if (IsTemporaryName(std::string_view(name, ::strnlen(name, length - kNameOffset)))) return true;
    at += length;
  }
  return false;
}

void SweepWhenNoRefresh() {
  {
    ScopedFd folder(base::OpenAt(AT_FDCWD, kFolder, O_RDONLY | O_DIRECTORY));
    if (!folder.valid()) return;
    alignas(struct dirent64) char records[4096];
    bool found = false;
    ssize_t n;
    while (!found && (n = ::getdents64(folder.get(), records, sizeof records)) > 0)
      found = NamesTemporaryFile(records, static_cast<size_t>(n));
    if (!found) return;
  }
  ScopedFd lock;
  if (TryLockRefresh(&lock)) SweepTemporaryFiles();
}

std::optional<std::string> ReadRootOnlyFile(const char* path, size_t limit, bool* unreadable) {
  bool ignored = false;
  if (!unreadable) unreadable = &ignored;
  *unreadable = false;
  // Non-blocking, so that a FIFO put in its place cannot hold the refresh.
  base::ScopedFd file;
  struct stat st;
  std::string reason;
  switch (base::OpenTrustedFile(path, base::kTrustRootOnly | base::kTrustNoFollowLast,
                                O_RDONLY | O_NONBLOCK, &file, &st, &reason)) {
    case base::TrustOutcome::kOpened: break;
    // A link in its place, or a file others can change, is there but not
    // root's file.
    case base::TrustOutcome::kMissing:
    case base::TrustOutcome::kRefused: return std::nullopt;
    case base::TrustOutcome::kFailed: *unreadable = true; return std::nullopt;
  }
  std::string text;
  if (!base::ReadAtMost(file.get(), limit, &text)) {
    // One larger than any such file is no state at all.
    *unreadable = errno != EFBIG;
    return std::nullopt;
  }
  return text;
}

bool MakeTempFile(const char* prefix, base::TempFile* file, std::string* error) {
  ScopedFd folder(base::OpenAt(AT_FDCWD, kFolder, O_RDONLY | O_DIRECTORY));
  std::string reason;
  bool opened = folder.valid() ? file->Open(folder.get(), prefix, 0600, &reason)
                               : base::ErrnoFailure(errno, &reason);
  if (!opened) *error = std::string(kUnableToCreate) + reason;
  return opened;
}

bool ReplaceInFolder(const char* prefix, const char* name, const char* path, mode_t mode,
                     std::string_view text, std::string* error) {
  ScopedFd folder(base::OpenAt(AT_FDCWD, kFolder, O_RDONLY | O_DIRECTORY));
  std::string reason;
  base::ReplaceOutcome outcome =
      folder.valid() ? base::ReplaceFileAt(folder.get(), name, prefix, mode, text, &reason)
                     : (base::ErrnoFailure(errno, &reason), base::ReplaceOutcome::kNotCreated);
  if (outcome == base::ReplaceOutcome::kReplaced) return true;
  *error = outcome == base::ReplaceOutcome::kNotCreated
               ? std::string(kUnableToCreate) + reason
               : std::string("Unable to store ") + path + ": " + reason;
  return false;
}

void cleanup_file(const std::string& file_name) {
  struct stat st;
  if (::stat(file_name.c_str(), &st) != 0) return;
  // Exact on purpose: two blanks between "file" and the path.
  if (::unlink(file_name.c_str()) != 0) StdoutLine("ERROR: Unable to remove file  " + file_name);
}

ToolRun RunTool(const Copy& copy, const std::vector<std::string>& command,
                const char* script_path) {
  if (!copy.file.valid()) {
    const std::string cause = "Unable to run " + command[0] + ": " + copy.reason;
    EndNotRun(cause, "ERROR: " + cause, &copy);
  }
  const char* path = IsScript(copy) ? (script_path ? script_path : command[0].c_str()) : nullptr;
  std::vector<char*> argv = base::ArgvOf(command);

  // Blocked from before the start, so that a SIGTERM arriving while the
  // tool starts waits in the queue and is passed on too.
  sigset_t ignored = IgnoredToolRunSignals();
  sigset_t taken = ToolRunSignals(ignored);
  sigset_t original;
  ::sigprocmask(SIG_BLOCK, &taken, &original);

  // The launcher needs SIGCHLD sent, and the tool's status kept until it
  // is reaped; the tool inherits an ignored SIGCHLD all the same.
  const bool ignore_sigchld = sigismember(&ignored, SIGCHLD) == 1;
  if (ignore_sigchld) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
  }
  ToolRun run;
  pid_t pid = StartTool(copy, path, argv.data(), original, ignore_sigchld, &run.start_error);
  if (pid < 0) {
    // As before the call, for a start of another copy.
    if (ignore_sigchld) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGCHLD, &ignore, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    return run;
  }
  run.wait_status = WaitForTool(pid, taken);
  return run;
}

void EndLauncher(int status) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer build checks for leaks at exit; the end below skips that.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace ferrowick
