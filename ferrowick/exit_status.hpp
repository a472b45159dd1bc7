// The launcher's own exit status once the tool ran, by the settings'
// exit_status (pure).
#ifndef FERROWICK_EXIT_STATUS_HPP_
#define FERROWICK_EXIT_STATUS_HPP_

#include <sys/wait.h>

#include "ferrowick/settings.hpp"

namespace ferrowick {

// The status with exit_status = tool after a stale copy ran (on_failure =
// run-copy) and the tool ended with 0: EX_TEMPFAIL of sysexits.h, so that a
// unit or a monitor sees the refresh failed.
inline constexpr int kRanStaleCopyStatus = 75;

// What the launcher ends with after the tool ended with wait_status (as
// waitpid gives it; -1 when it is not known): 0 with kLauncher; with
// kTool, the tool's exit status, 128 plus the signal's number for a tool
// ended by a signal, 1 when it is not known, and kRanStaleCopyStatus in
// place of 0 when ran_stale_copy.
inline int LauncherStatus(ExitMode mode, int wait_status, bool ran_stale_copy) {
  if (mode == ExitMode::kLauncher) return 0;
  int status = 1;
  if (wait_status != -1 && WIFEXITED(wait_status))
    status = WEXITSTATUS(wait_status);
  else if (wait_status != -1 && WIFSIGNALED(wait_status))
    status = 128 + WTERMSIG(wait_status);
  return status == 0 && ran_stale_copy ? kRanStaleCopyStatus : status;
}

}  // namespace ferrowick

#endif  // FERROWICK_EXIT_STATUS_HPP_
