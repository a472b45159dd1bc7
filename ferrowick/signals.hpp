// The launcher's signals: those it takes from its queue while the tool
// runs (pure).
#ifndef FERROWICK_SIGNALS_HPP_
#define FERROWICK_SIGNALS_HPP_

#include <signal.h>

namespace ferrowick {

// The signals the launcher handles while the tool runs: the two it passes
// on, the terminal's two interrupts (which the terminal sends to the tool
// itself) and SIGCHLD.
inline constexpr int kToolRunSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD};

// The signals of kToolRunSignals the launcher takes with sigwaitinfo while
// the tool runs, given those of them ignored when it started: each one not
// ignored, as an ignored one stays ignored and the kernel discards it; and
// SIGCHLD always, set to its default meanwhile when ignored, since an
// ignored SIGCHLD is never sent.
inline sigset_t ToolRunSignals(const sigset_t& ignored) {
  sigset_t taken;
  sigemptyset(&taken);
  for (int sig : kToolRunSignals)
    if (sig == SIGCHLD || sigismember(&ignored, sig) != 1) sigaddset(&taken, sig);
  return taken;
}

}  // namespace ferrowick

#endif  // FERROWICK_SIGNALS_HPP_
