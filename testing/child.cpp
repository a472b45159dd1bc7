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

#include "testing/https_server.hpp"

extern char** environ;

namespace child {
namespace {

void WriteProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::write(fd, text.data(), text.size()) < 0) std::perror(path);
    ::close(fd);
  }
}

}  // namespace

void BecomeOtherUser() {
  if (::unshare(CLONE_NEWUSER) != 0) {
    std::perror("unshare(CLONE_NEWUSER)");
    std::_Exit(120);
  }
  WriteProc("/proc/self/setgroups", "deny");
  WriteProc("/proc/self/uid_map", "1000 0 1");
  WriteProc("/proc/self/gid_map", "1000 0 1");
}

namespace {

// Reads both descriptors to their end together.
void Drain(int out_fd, int err_fd, Outcome* outcome) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome->out, &outcome->err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// The number of threads of this process.
int ThreadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 1;
  int count = 0;
  while (dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

// LeakSanitizer's check at exit cannot work in two kinds of child, which
// then flush their output and end without it (their other sanitizer reports
// stand): the child of a process with several threads (a test's HTTPS
// server), where what the other threads' stacks held looks leaked since only
// the forking thread survives; and a child that changed its ids, which may no
// longer trace itself as the check must.
bool g_forked_threaded = false;

void SkipLeakCheckWhereItCannotWork() {
#if defined(__SANITIZE_ADDRESS__)
  ::on_exit(
      [](int status, void*) {
        if (!g_forked_threaded && ::prctl(PR_GET_DUMPABLE) == 1) return;
        std::fflush(nullptr);
        std::_Exit(status);
      },
      nullptr);
#endif
}

Outcome Spawn(const std::function<void()>& in_child, bool stdout_to_pty) {
  int out_pipe[2], err_pipe[2];
  int pty_master = -1;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  if (stdout_to_pty) {
    int pty_slave = -1;
    if (::openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) std::abort();
    out_pipe[0] = pty_master;
    out_pipe[1] = pty_slave;
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  // The sanitizers' allocator is not safe across fork: a lock that another
  // thread holds at that moment stays held in the child.
  WaitForIdleServers();
  std::fflush(nullptr);
  bool threaded = ThreadCount() > 1;
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    g_forked_threaded = threaded;
    SkipLeakCheckWhereItCannotWork();
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    in_child();
    std::_Exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  Drain(out_pipe[0], err_pipe[0], &outcome);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = DecodeStatus(status);
  return outcome;
}

}  // namespace

int DecodeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1000;
}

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

Outcome Exec(const std::vector<std::string>& argv, const Options& options) {
  // Everything the child needs is made before the fork: the child of a
  // process with threads (an HTTPS server's) may not allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view name(*entry, std::strcspn(*entry, "="));
    bool replaced = false;
    for (const std::string& extra : options.env_extra)
      replaced = replaced || (extra.size() > name.size() && extra[name.size()] == '=' &&
                              extra.compare(0, name.size(), name) == 0);
    if (!replaced) env.push_back(*entry);
  }
  for (const std::string& entry : options.env_extra) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  return Spawn(
      [&] {
        if (options.as_other_user) BecomeOtherUser();
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) std::_Exit(121);
        ::execve(args[0], args.data(), env.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        std::_Exit(127);
      },
      options.stdout_to_pty);
}

}  // namespace child
