/*
 * Forks the test program, runs a function or another program in the child and returns its output
 * and decoded status. Run and Exec both go through Spawn, which opens the output ends, forks,
 * drains both streams until they close and only then waits for the child. A child can first move
 * into a nested user namespace to act as user 1000. Spawn insists on a single thread before it
 * forks.
 */
#include "testing/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/c_ptr.hpp"
#include "base/fd.hpp"

extern char** environ;

namespace child {
namespace {

using base::ScopedFd;

// The kernel takes an id map in a single write, so the text goes out in one call. A failed write
// is only reported, and the caller goes on.
void WriteProc(const char* path, const std::string& text) {
  ScopedFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (fd.valid() && ::write(fd.get(), text.data(), text.size()) < 0) std::perror(path);
}

// The number of threads of this process.
int ThreadCount() {
  // The kernel keeps one numbered folder per thread here; the entries starting with a dot are not
  // threads.
  base::CPtr<DIR, ::closedir> tasks(::opendir("/proc/self/task"));
  if (!tasks) {
    std::perror("/proc/self/task");
    std::abort();
  }
  int count = 0;
  while (dirent* entry = ::readdir(tasks.get()))
    if (entry->d_name[0] != '.') ++count;
  return count;
}

}  // namespace

void RequireSingleThreaded(const char* what) {
  int threads = ThreadCount();
  if (threads == 1) return;
  std::fprintf(stderr,
               "child: the test program has %d threads where %s is to be forked; it must have "
               "one (run servers in processes of their own)\n",
               threads, what);
  std::abort();
}

void BecomeOtherUser() {
  if (::unshare(CLONE_NEWUSER) != 0) {
    std::perror("unshare(CLONE_NEWUSER)");
    std::_Exit(120);
  }
  // Without privilege in the parent namespace, the kernel refuses a gid_map until setgroups is
  // denied, so this comes first.
  WriteProc("/proc/self/setgroups", "deny");
  // Inside id, outside id, length: the one id 0 of the parent namespace appears as 1000 in here.
  WriteProc("/proc/self/uid_map", "1000 0 1");
  WriteProc("/proc/self/gid_map", "1000 0 1");
}

namespace {

// Reads both descriptors to their end together.
void Drain(ScopedFd out, ScopedFd err, Outcome* outcome) {
  // Reading one stream to its end first could hang: the child would block on the other once its
  // pipe is full, and never close the first.
  ScopedFd* ends[2] = {&out, &err};
  std::string* sinks[2] = {&outcome->out, &outcome->err};
  char buffer[65536];
  while (out.valid() || err.valid()) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!ends[i]->valid() || fds[i].revents == 0) continue;
      // A terminal's master fails with EIO once the other side is closed, so an error other than
      // EINTR counts as the end, just like a read of 0 bytes.
      ssize_t n = ::read(ends[i]->get(), buffer, sizeof buffer);
      if (n > 0)
        sinks[i]->append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        ends[i]->Reset();
    }
  }
}

// LeakSanitizer's check at exit cannot work in a child that changed its
// ids: it may no longer trace itself as the check must. Such a child flushes
// its output and ends without the check (its other sanitizer reports stand).
void SkipLeakCheckWhereItCannotWork() {
#if defined(__SANITIZE_ADDRESS__)
  ::on_exit(
      [](int status, void*) {
        // 1 is the ordinary state, in which the process can be traced and the leak check is left
        // to run.
        if (::prctl(PR_GET_DUMPABLE) == 1) return;
        std::fflush(nullptr);
        std::_Exit(status);
      },
      nullptr);
#endif
}

// A pipe, or with pty a terminal, whose reading end (the master) is [0].
void OpenOutput(bool pty, ScopedFd ends[2]) {
  int fds[2];
  if (pty ? ::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0
          : ::pipe2(fds, O_CLOEXEC) != 0)
    std::abort();
  ends[0].Reset(fds[0]);
  ends[1].Reset(fds[1]);
}

Outcome Spawn(const std::function<void()>& in_child, bool stdout_to_pty) {
  ScopedFd out[2], err[2];
  OpenOutput(stdout_to_pty, out);
  OpenOutput(false, err);
  RequireSingleThreaded("a child");
  // Text still buffered here would be copied by the fork and could be written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    SkipLeakCheckWhereItCannotWork();
    ::dup2(out[1].get(), STDOUT_FILENO);
    ::dup2(err[1].get(), STDERR_FILENO);
    in_child();
    std::_Exit(0);
  }
  // While the parent holds the writing ends, Drain would never see the end of the streams.
  out[1].Reset();
  err[1].Reset();
  Outcome outcome;
  // Comes before waitpid, because a child with more output than a pipe holds ends only if someone
  // reads it.
  Drain(std::move(out[0]), std::move(err[0]), &outcome);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = DecodeStatus(status);
  return outcome;
}

}  // namespace

// Exit status 3 gives 3, and death by SIGKILL gives -9, so the two cannot be confused.
int DecodeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1000;
}

// Ends through std::exit, so exit handlers run in the child, among them a sanitizer's leak check.
Outcome Run(const std::function<void()>& body) {
  return Spawn(
      [&] {
        body();
        std::fflush(nullptr);
        std::exit(0);
      },
      false);
}

Outcome RunAsOtherUser(const std::function<void()>& body) {
  return Run([&] {
    BecomeOtherUser();
    body();
  });
}

Options TracedOptions() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  Options options;
  // The caller's own options are kept in front, joined with a colon; the later detect_leaks=0
  // overrides an earlier setting.
  options.env_extra = {std::string("ASAN_OPTIONS=") +
                       (asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0"};
  return options;
}

Outcome Exec(const std::vector<std::string>& argv, const Options& options) {
  // The argument and environment lists are made before the fork, so that
  // the child only changes what it must and starts the program.
  std::vector<char*> args;
  // The pointers refer to the strings of argv and options, which must outlive the call. argv needs
  // at least one element, as args[0] is the path to start.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** entry = environ; *entry; ++entry) {
    // An inherited variable is dropped when env_extra has the same full name. For "PATH=/bin" the
    // name is "PATH", and "PATH=/opt" replaces it because it has "=" at index 4 and the same four
    // letters before it.
    std::string_view name(*entry, std::strcspn(*entry, "="));
    bool replaced = false;
    for (const std::string& extra : options.env_extra)
      replaced = replaced || (extra.size() > name.size() && extra[name.size()] == '=' &&
                              extra.compare(0, name.size(), name) == 0);
    if (!replaced) env.push_back(*entry);
  }
  for (const std::string& entry : options.env_extra)
    env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  return Spawn(
      [&] {
        if (options.as_other_user) BecomeOtherUser();
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) std::_Exit(121);
        ::execve(args[0], args.data(), env.data());
        // Reached only when execve failed. The message lands in the captured standard error, and
        // 127 is the status a shell uses for a command it cannot find.
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        std::_Exit(127);
      },
      options.stdout_to_pty);
}

}  // namespace child
