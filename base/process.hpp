// Child processes and waiting, as the command runner, the library's script
// check and the launcher need them: the argument vector of exec and
// posix_spawn, the wait for a child resumed after signals, what its wait
// status means, the owner that never leaves a child unawaited, and a sleep
// that lasts its whole time. Thin wrappers of the system calls.
#ifndef BASE_PROCESS_HPP_
#define BASE_PROCESS_HPP_

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace base {

// The argument vector of args for exec and posix_spawn: a pointer to each
// string's characters, then a null pointer. Valid while args lives
// unchanged; the program is given the strings as they are.
std::vector<char*> ArgvOf(const std::vector<std::string>& args);

// waitpid(pid, wait_status, options), resumed after signals. Returns what
// waitpid returns: pid, 0 (WNOHANG and the child still runs), or -1 with
// errno set.
pid_t WaitForChild(pid_t pid, int* wait_status, int options = 0);

// The exit status that wait_status (of waitpid) reports, or the number of
// the signal that ended the child, negated.
int ExitStatus(int wait_status);

// Sleeps for duration, resuming after signals until all of it has passed.
void SleepFor(timespec duration);

// Sleeps for seconds (fractions of a second included; 0 or less does not
// sleep), as SleepFor.
void SleepSeconds(double seconds);

// Owns a started child: when the owner goes with the child unawaited, the
// child is ended (SIGKILL) and waited for, so that no failure (an exception
// included) leaves a zombie behind or waits for a child that nobody reads
// any more.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { End(); }

  // Where a spawn puts the child's process id; -1 for no child.
  pid_t* pid() { return &pid_; }

  // Kills the child, unless it was waited for already, and waits for it.
  void End();

  // Waits for the child's end and sets *status to ExitStatus of it. Returns
  // false with *error set when it cannot be read (the process ignores
  // SIGCHLD); the child is spent either way.
  bool Wait(int* status, std::string* error);

 private:
  pid_t pid_ = -1;
};

}  // namespace base

#endif  // BASE_PROCESS_HPP_
