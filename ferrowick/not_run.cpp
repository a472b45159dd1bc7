/*
 * Ends a start that does not run the tool: it stores the status, sends the journal line, stores
 * the status again with the journal's outcome, then exits.
 */
#include "ferrowick/not_run.hpp"

#include <syslog.h>

#include <cstdlib>

#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/text.hpp"
#include "ferrowick/journal.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/refresh.hpp"
#include "ferrowick/status.hpp"

namespace ferrowick {

void EndNotRun(const std::string& cause, std::string_view line, const Copy* copy) {
  const std::string shown = base::EscapeControls(cause);
  std::string not_kept;
  const bool folder_safe = FolderIsSafe();
  RefreshStatus status;
  bool kept = false;
  // In an unsafe folder kept stays false, so the later update is skipped too and the journal line
  // alone records the cause.
  if (folder_safe) {
    status.last_attempt = ::time(nullptr);
    status.last_success = ReadLastSuccess();
    status.result = kNotRunResult;
    status.cause = cause;
    if (copy && copy->file.valid() && base::IsRootOnlyFile(copy->st))
      status.copy_size = static_cast<uint64_t>(copy->st.st_size);
    std::string error;
    kept = WriteStatus(status, &error);
    if (!kept) {
      base::StderrLine("ferrowick: " + base::EscapeControls(error));
      not_kept = " (" + base::EscapeControls(error) + ")";
    }
  }
  RefreshStatus updated = status;
  // The outcome is known only after sending, hence the second write; the line itself can already
  // name a failure of the first.
  updated.journal = JournalOutcomeName(JournalLine(LOG_ERR, "not run: " + shown + not_kept));
  std::string error;
  if (kept && !UpdateStatus(status, updated, &error))
    base::StderrLine("ferrowick: " + base::EscapeControls(error));
  if (!line.empty()) base::Fatal(line);
  std::exit(1);
}

}  // namespace ferrowick
