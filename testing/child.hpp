// Running code under test in a child process with its output captured:
// fatal paths (message, then exit status 1) and whole programs.
#ifndef TESTING_CHILD_HPP_
#define TESTING_CHILD_HPP_

#include <functional>
#include <string>
#include <vector>

namespace child {

struct Outcome {
  int status = 0;   // exit status, or the number of the ending signal negated
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs body in a forked child with standard output and standard error on
// pipes; the child exits with status 0 when body returns. The test program
// must have no other thread (its servers run in processes of their own):
// the allocator of a sanitizer build is not safe across the fork of a
// threaded process.
Outcome Run(const std::function<void()>& body);

// Runs body as Run does, with effective user id 1000 (through a nested user
// namespace that maps 1000 to the sandbox's root).
Outcome RunAsOtherUser(const std::function<void()>& body);

struct Options {
  std::vector<std::string> env_extra;  // "NAME=value" added to the environment
  std::string cwd;                     // working folder; empty: the caller's
  bool as_other_user = false;          // run with effective user id 1000
  bool stdout_to_pty = false;          // standard output on a terminal
};

// The options of a program run under strace: a sanitizer build's program
// checks for leaks as it ends, which LeakSanitizer cannot do under ptrace
// (a fatal error, and the program aborts), so the check is left to the runs
// without strace.
Options TracedOptions();

// Starts argv (argv[0] a path) in a child and waits for it.
Outcome Exec(const std::vector<std::string>& argv, const Options& options = {});

// Turns a wait status into an Outcome status.
int DecodeStatus(int wait_status);

// Aborts the test program with a message naming what was to be forked when
// it has another thread.
void RequireSingleThreaded(const char* what);

// In a child: becomes user 1000 through a nested user namespace that maps
// 1000 to the current (root) user; works whether the sandbox runs as real
// root or not. Exits with status 120 when it cannot.
void BecomeOtherUser();

}  // namespace child

#endif  // TESTING_CHILD_HPP_
