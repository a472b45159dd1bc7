// The end of a start that does not run the tool: a bad setting, an unsafe
// folder, no copy with refresh = never, a tool that cannot be started. The
// refresh's own failures end through the refresh (refresh.hpp), which
// records them the same way.
#ifndef FERROWICK_NOT_RUN_HPP_
#define FERROWICK_NOT_RUN_HPP_

#include <string>
#include <string_view>

namespace ferrowick {

struct Copy;

// Records that the tool was not run for cause: one journal line ("not run:
// <cause>", escaped) and, where /opt/quorvane is safe to write
// (FolderIsSafe), the status with result "not-run" and cause, the copy's
// size from copy when given and trusted. A status that cannot be stored is
// a note on standard error. Then writes line (when not empty) on standard
// output and ends the process with status 1.
[[noreturn]] void EndNotRun(const std::string& cause, std::string_view line, const Copy* copy);

}  // namespace ferrowick

#endif  // FERROWICK_NOT_RUN_HPP_
