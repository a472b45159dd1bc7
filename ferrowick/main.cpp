// ferrowick: keeps the copy (the cached registration tool) at
// /opt/quorvane/.fwick no older than the settings' max_age (a day unless
// /etc/quorvane/ferrowick.conf says otherwise) and runs it with every argument
// the launcher was given. Ends with status 0 whatever the tool does, or with
// the tool's own status with exit_status = tool (ferrowick/exit_status.hpp).
#include <string>
#include <vector>

#include "ferrowick/exit_status.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/previous.hpp"
#include "ferrowick/refresh.hpp"
#include "ferrowick/settings.hpp"
#include "ferrowick/start.hpp"

int main(int argc, char** argv) {
  // First of all: a standard stream closed by the caller must not become
  // the number of a file the launcher opens.
  ferrowick::OpenStandardStreams();
  ferrowick::root_check();
  ferrowick::Settings settings;
  ferrowick::ReadSettings(&settings);
  // The file judged here is the one run, unless a refresh replaces it.
  ferrowick::Refresh refresh;
  refresh.copy = ferrowick::OpenCopy();
  const bool refreshed = ferrowick::RefreshWhenDue(settings, false, &refresh);

  std::vector<std::string> command{ferrowick::kCopyPath};
  command.insert(command.end(), argv + 1, argv + argc);
  const int wait_status = ferrowick::RunCopy(&refresh, command);
  const bool ran_stale_copy =
      refreshed && refresh.result == ferrowick::RefreshResult::kRanStaleCopy;
  ferrowick::EndLauncher(
      ferrowick::LauncherStatus(settings.exit_status, wait_status, ran_stale_copy));
}
