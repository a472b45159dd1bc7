// The launcher's own steps: privilege and access-rights checks, the freshness
// decision, deleting and fetching the copy (the cached registration tool),
// and running it.
#ifndef FERROWICK_LAUNCHER_HPP_
#define FERROWICK_LAUNCHER_HPP_

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/fd.hpp"

namespace ferrowick {

inline constexpr const char kCopyPath[] = "/opt/quorvane/.fwick";
inline constexpr const char kFolder[] = "/opt/quorvane";
inline constexpr long kFreshnessLimitSeconds = 86400;

// True when a copy modified at mtime is older than the freshness limit at
// now: strictly earlier than now minus 86400 s, fractions of a second
// counted. Exactly 86400 s back, or in the future, is not too old.
inline bool IsTooOld(timespec mtime, timespec now) {
  time_t limit = now.tv_sec - kFreshnessLimitSeconds;
  return mtime.tv_sec < limit || (mtime.tv_sec == limit && mtime.tv_nsec < now.tv_nsec);
}

// True when nobody but root can have written it: owned by root and writable
// by neither group nor others.
inline bool IsRootOnlyWritable(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True when the copy may be run as root, or the download module loaded as
// root: a regular file only root can write.
inline bool IsTrustedCopy(const struct stat& st) {
  return S_ISREG(st.st_mode) && IsRootOnlyWritable(st);
}

// The launcher's own privilege check, not the library's root_check (whose
// message begins "Error:"): ends the process with status 1 and "ERROR: This
// script must be run with root privileges, ..." unless the effective user
// id is 0.
void root_check();

// Ends the process with status 1 and an "ERROR: " line when /opt/quorvane
// exists but is not owned by root or is writable by group or others. A
// missing folder passes: the refresh reports it.
void CheckFolder();

// True when the copy whose stat result is st was modified more than 86400 s
// before now.
bool compare_dates(const struct stat& st);

// True when the copy at file_name must be fetched anew: nothing there, too
// old, or not a file that only root can have written.
bool NeedsRefresh(const std::string& file_name);

// Takes the refresh lock in /opt/quorvane into *lock, waiting while another
// launcher holds it. Returns false, *lock left invalid, when the lock file
// cannot be opened or locked (the folder missing, for one); the refresh then
// goes on unlocked.
bool LockRefresh(base::ScopedFd* lock);

// Deletes the entry at file_name when something exists there (a symbolic
// link itself, not its target). Writes "ERROR: Unable to remove file " and
// the path on failure and returns normally.
void cleanup_file(const std::string& file_name);

// Fetches source_url into the copy's path with mode 0755, through a
// temporary file renamed into place only when complete. Ends the process
// with status 1 when /opt/quorvane is missing, when the download module is
// refused (an "ERROR: " line naming it, before anything is fetched) or when
// the fetch fails, leaving nothing of the fetch behind.
void download_file(const std::string& source_url);

// Runs command[0] with command as its argument list, inheriting standard
// streams, environment and working folder, and waits for it; SIGINT and
// SIGQUIT are ignored meanwhile, SIGTERM and SIGHUP passed on to the tool.
// Its outcome is discarded. Ends the process with status 1 and an "ERROR: "
// line naming the path and the reason when the tool cannot be started.
void RunTool(const std::vector<std::string>& command);

}  // namespace ferrowick

#endif  // FERROWICK_LAUNCHER_HPP_
