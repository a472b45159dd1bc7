#include "base/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/messages.hpp"

namespace base {

std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // exec takes char* const[] and changes none of the strings.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

pid_t WaitForChild(pid_t pid, int* wait_status, int options) {
  pid_t waited;
  while ((waited = ::waitpid(pid, wait_status, options)) < 0 && errno == EINTR) {
  }
  return waited;
}

int ExitStatus(int wait_status) {
  return WIFSIGNALED(wait_status) ? -WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

void SleepFor(timespec duration) {
  while (::nanosleep(&duration, &duration) != 0 && errno == EINTR) {
  }
}

void SleepSeconds(double seconds) {
  if (!(seconds > 0)) return;
  double whole = std::floor(seconds);
  timespec duration;
  duration.tv_sec = static_cast<time_t>(whole);
  // Below a whole second, which rounding might otherwise reach.
  duration.tv_nsec = std::min(static_cast<long>((seconds - whole) * 1e9), 999999999L);
  SleepFor(duration);
}

void ChildProcess::End() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);  // the unawaited child holds its id: it is ours
  int ignored;
  WaitForChild(pid_, &ignored);
  pid_ = -1;
}

bool ChildProcess::Wait(int* status, std::string* error) {
  int wait_status = 0;
  pid_t waited = WaitForChild(pid_, &wait_status);
  pid_ = -1;  // spent either way
  if (waited < 0) return ErrnoFailure(errno, error);
  *status = ExitStatus(wait_status);
  return true;
}

}  // namespace base
