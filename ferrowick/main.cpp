// ferrowick: keeps the copy (the cached registration tool) at
// /opt/quorvane/.fwick no older than the settings' max_age (a day unless
// /etc/quorvane/ferrowick.conf says otherwise) and runs it with every argument
// the launcher was given. Ends with status 0 whatever the tool does.
#include <string>
#include <vector>

#include "base/machine.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/refresh.hpp"
#include "ferrowick/settings.hpp"

namespace {

constexpr char kStandardBuild[] = "/artifactory/ferrowick/fwick/release/linux/latest/fwick";
constexpr char kArmBuild[] = "/artifactory/ferrowick/fwick/release/linux_arm32/latest/fwick";

}  // namespace

int main(int argc, char** argv) {
  // First of all: a standard stream closed by the caller must not become
  // the number of a file the launcher opens.
  ferrowick::OpenStandardStreams();
  const std::string reg_file_path = ferrowick::kCopyPath;
  ferrowick::root_check();
  ferrowick::Settings settings;
  ferrowick::ReadSettings(&settings);
  // The file judged here is the one run, unless a refresh replaces it.
  ferrowick::Refresh refresh;
  refresh.copy = ferrowick::OpenCopy();

  if (settings.refresh == ferrowick::RefreshMode::kNever) {
    ferrowick::RefuseWithoutCopy(refresh.copy);
  } else if (ferrowick::NeedsRefresh(refresh.copy, settings.max_age)) {
    // Refreshes are serialised; one that waited finds the copy another
    // launcher has just fetched and runs it. Without the lock (no lock
    // file can be made) the refresh goes on unlocked, and leaves the
    // temporary files it finds alone: they may be another's.
    bool locked = ferrowick::LockRefresh(&refresh.lock);
    ferrowick::JudgeCopyAgain(&refresh.copy);
    if (ferrowick::NeedsRefresh(refresh.copy, settings.max_age)) {
      if (locked) ferrowick::SweepTemporaryFiles();
      // A trusted old copy stays until a whole new one replaces it, so that
      // a failed refresh leaves the tool in place; one that others could
      // have written goes first.
      if (ferrowick::IsUntrusted(refresh.copy)) ferrowick::cleanup_file(reg_file_path);
      // The machine is asked only for a refresh, which needs its build.
      ferrowick::download_file(base::IsArmMachine() ? kArmBuild : kStandardBuild, settings,
                               &refresh);
    }
    // Released before the tool runs (a refresh releases it before its
    // journal line).
    refresh.lock.Reset();
  } else {
    ferrowick::SweepWhenNoRefresh();
  }

  std::vector<std::string> command{reg_file_path};
  command.insert(command.end(), argv + 1, argv + argc);
  ferrowick::RunTool(refresh.copy, command);
  ferrowick::EndLauncher();
}
