#include "ferrowick/not_run.hpp"

#include <syslog.h>

#include <cstdlib>

#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/text.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/refresh.hpp"
#include "ferrowick/status.hpp"

namespace ferrowick {

void EndNotRun(const std::string& cause, std::string_view line, const Copy* copy) {
  const std::string shown = base::EscapeControls(cause);
  std::string not_kept;
  if (FolderIsSafe()) {
    RefreshStatus status;
    status.last_attempt = ::time(nullptr);
    status.last_success = ReadLastSuccess();
    status.result = kNotRunResult;
    status.cause = cause;
    if (copy && copy->file.valid() && base::IsRootOnlyFile(copy->st))
      status.copy_size = static_cast<uint64_t>(copy->st.st_size);
    std::string error;
    if (!WriteStatus(status, &error)) {
      base::StderrLine("ferrowick: " + base::EscapeControls(error));
      not_kept = " (" + base::EscapeControls(error) + ")";
    }
  }
  JournalLine(LOG_ERR, "not run: " + shown + not_kept);
  if (!line.empty()) base::Fatal(line);
  std::exit(1);
}

}  // namespace ferrowick
