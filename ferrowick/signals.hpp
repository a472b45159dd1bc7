// The launcher's signals: the dispositions one step sets for itself
// (ScopedSignals, which puts the earlier ones back when the step ends), and
// the signals it takes from its queue while the tool runs.
#ifndef FERROWICK_SIGNALS_HPP_
#define FERROWICK_SIGNALS_HPP_

#include <signal.h>

#include <cstddef>

namespace ferrowick {

// The signals the launcher handles: the terminal's two interrupts, and the
// two termination signals it passes on to the tool.
inline constexpr int kWatchedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
inline constexpr size_t kWatchedCount = sizeof kWatchedSignals / sizeof kWatchedSignals[0];

// Sets dispositions of watched signals and puts the earlier ones back when it
// goes. A signal that was ignored when the launcher started stays ignored,
// for the tool too, as under nohup.
class ScopedSignals {
 public:
  ScopedSignals() { sigemptyset(&changed_); }
  ~ScopedSignals() {
    for (size_t i = 0; i < kWatchedCount; ++i)
      if (sigismember(&changed_, kWatchedSignals[i]) == 1)
        ::sigaction(kWatchedSignals[i], &saved_[i], nullptr);
  }
  ScopedSignals(const ScopedSignals&) = delete;
  ScopedSignals& operator=(const ScopedSignals&) = delete;

  // Gives sig the handler (or SIG_IGN) with flags. Returns whether its
  // disposition changed: not for a signal outside kWatchedSignals, one
  // ignored from the start, or one whose sigaction fails.
  bool Set(int sig, void (*handler)(int), int flags) {
    size_t i = 0;
    while (i < kWatchedCount && kWatchedSignals[i] != sig) ++i;
    if (i == kWatchedCount) return false;
    if (::sigaction(sig, nullptr, &saved_[i]) != 0 || saved_[i].sa_handler == SIG_IGN) return false;
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    if (::sigaction(sig, &action, nullptr) != 0) return false;
    sigaddset(&changed_, sig);
    return true;
  }
  // The signals whose disposition was changed.
  const sigset_t& changed() const { return changed_; }

 private:
  struct sigaction saved_[kWatchedCount] = {};
  sigset_t changed_;
};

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
