#include "ferrowick/start.hpp"

#include <string>

#include "base/fd.hpp"
#include "base/machine.hpp"
#include "base/messages.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/not_run.hpp"

namespace ferrowick {
namespace {

constexpr char kStandardBuild[] = "/artifactory/ferrowick/fwick/release/linux/latest/fwick";
constexpr char kArmBuild[] = "/artifactory/ferrowick/fwick/release/linux_arm32/latest/fwick";

}  // namespace

void ReadSettings(Settings* settings) {
  SettingsProblems problems;
  const bool read = ReadSettingsFile(settings, &problems);
  for (const std::string& warning : problems.warnings) base::StderrLine("ferrowick: " + warning);
  if (read) return;
  const std::string& cause = problems.errors.front();
  if (problems.refused) EndNotRun(cause, "ERROR: " + cause, nullptr);
  base::StderrLine("ferrowick: " + cause);
  EndNotRun(cause, "", nullptr);
}

bool RefreshWhenDue(const Settings& settings, bool always, Refresh* refresh) {
  if (settings.refresh == RefreshMode::kNever) {
    RefuseWithoutCopy(refresh->copy);
    return false;
  }
  if (!always && !NeedsRefresh(refresh->copy, settings.max_age)) {
    SweepWhenNoRefresh();
    return false;
  }
  // Refreshes are serialised; one that waited finds the copy another
  // launcher has just fetched and runs it. Without the lock (no lock
  // file can be made) the refresh goes on unlocked, and leaves the
  // temporary files it finds alone: they may be another's.
  bool locked = LockRefresh(&refresh->lock);
  JudgeCopyAgain(&refresh->copy);
  if (!always && !NeedsRefresh(refresh->copy, settings.max_age)) {
    refresh->lock.Reset();
    return false;
  }
  if (locked) SweepTemporaryFiles();
  // A trusted old copy stays until a whole new one replaces it, so that
  // a failed refresh leaves the tool in place; one that others could
  // have written goes first.
  if (IsUntrusted(refresh->copy)) cleanup_file(kCopyPath);
  // The machine is asked only for a refresh, which needs its build.
  download_file(base::IsArmMachine() ? kArmBuild : kStandardBuild, settings, refresh);
  // Released before the tool runs (a refresh releases it before its
  // journal line).
  refresh->lock.Reset();
  return true;
}

}  // namespace ferrowick
