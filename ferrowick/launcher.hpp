// The launcher's own steps: privilege and access-rights checks, the freshness
// decision, reading and replacing the files in /opt/quorvane, and running
// the copy (the cached registration tool; its refresh: refresh.hpp).
#ifndef FERROWICK_LAUNCHER_HPP_
#define FERROWICK_LAUNCHER_HPP_

#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/temp_file.hpp"

namespace ferrowick {

struct Settings;

inline constexpr const char kCopyPath[] = "/opt/quorvane/.fwick";
inline constexpr const char kFolder[] = "/opt/quorvane";
// The copy's name in kFolder, where a refresh puts it in place.
inline constexpr const char kCopyName[] = ".fwick";
// The prefixes of the temporary names of a refresh in kFolder (six letters
// or digits follow; base/temp_file.hpp): the fetched copy's, the refresh
// state's, the kept signature file's, the kept release record's and its
// signature file's, and the status's, each named so only
// for the moment
// between its link and its rename, or for its whole life where the folder
// has no unnamed files.
inline constexpr const char kCopyTempPrefix[] = ".fwick.new-";
inline constexpr const char kStateTempPrefix[] = ".fwick.state.new-";
inline constexpr const char kKeptSignatureTempPrefix[] = ".fwick.minisig.new-";
inline constexpr const char kKeptRecordTempPrefix[] = ".fwick.release.new-";
inline constexpr const char kKeptRecordSignatureTempPrefix[] = ".fwick.release.minisig.new-";
inline constexpr const char kStatusTempPrefix[] = ".fwick.status.new-";
// The old copy linked by a refresh before the new copy's rename, until it
// is renamed to .fwick.prev; the previous copy's signature file's; the bad
// builds' (ferrowick/previous.hpp).
inline constexpr const char kPreviousTempPrefix[] = ".fwick.prev.new-";
inline constexpr const char kPreviousSignatureTempPrefix[] = ".fwick.prev.minisig.new-";
inline constexpr const char kBadBuildsTempPrefix[] = ".fwick.bad.new-";
// The delta the download module fetches for a build made from the copy
// (ferrowick/module_delta.hpp), named only where the folder has no unnamed
// files, and removed by the module before it returns.
inline constexpr const char kDeltaTempPrefix[] = ".fwick.delta.new-";
// The host id's, kept where /etc/machine-id gives none (ferrowick/host_id.hpp).
inline constexpr const char kHostIdTempPrefix[] = ".fwick.id.new-";

// True when a copy modified at mtime is older than max_age seconds (the
// settings' max_age) at now: strictly earlier than now minus max_age,
// fractions of a second counted. Exactly max_age back, or in the future, is
// not too old.
inline bool IsTooOld(timespec mtime, timespec now, long max_age) {
  time_t limit = now.tv_sec - max_age;
  return mtime.tv_sec < limit || (mtime.tv_sec == limit && mtime.tv_nsec < now.tv_nsec);
}

// How far ahead of the clock a copy's modification time may lie and still
// count as fresh: a clock set back by a day or less (a wrong time zone
// fixed, a host whose clock was ahead) leaves the copy as fresh as it was;
// a time further ahead is no age at all, and would otherwise keep the copy
// fresh forever.
inline constexpr time_t kFutureLimit = 86400;
// True when a copy modified at mtime is due for a refresh at now: older
// than max_age seconds (IsTooOld) or more than kFutureLimit seconds ahead.
inline bool IsDue(timespec mtime, timespec now, long max_age) {
  return IsTooOld(mtime, now, max_age) || mtime.tv_sec - now.tv_sec > kFutureLimit;
}

// True when name (an entry of /opt/quorvane) is one of the launcher's
// temporary files: one of the prefixes above followed by six letters or
// digits.
bool IsTemporaryName(std::string_view name);

// True when the start of a fetched file (its first bytes, or all of a
// shorter file) is one the kernel can run: an ELF header ("\x7f" "ELF") or
// "#!".
inline bool StartsAsProgram(std::string_view start) {
  return start.starts_with(
             "\x7f"
             "ELF") ||
         start.starts_with("#!");
}

// True when a copy that starts with start (its first bytes) must be run by
// its path: a "#!" script, whose interpreter opens it again by the name it
// is given, which must be /opt/quorvane/.fwick for the tool to see its own
// name. Anything else is run through the descriptor that was judged.
inline bool RunsByPath(std::string_view start) { return start.starts_with("#!"); }

// The copy as a start judges it: open read-only through folders that only
// root can change, with its stat result; not open when nothing is there or
// its path cannot be walked (reason says why).
struct Copy {
  base::ScopedFd file;
  struct stat st {};
  std::string reason;
};

// Makes sure descriptors 0, 1 and 2 are open, each closed one on /dev/null,
// so that no file the launcher opens becomes a standard stream (of the
// launcher or of the tool). Ends the process with status 1 when /dev/null
// cannot be opened.
void OpenStandardStreams();

// The launcher's own privilege check, not the library's root_check (whose
// message begins "Error:"): ends the process with status 1 and "ERROR: This
// script must be run with root privileges, ..." unless the effective user
// id is 0.
void root_check();

// Opens the copy at /opt/quorvane/.fwick into *copy as OpenCopy does.
// Returns false, with copy->reason the refusal ("<that folder or link> must
// be owned by root and not writable by group or others"), where OpenCopy
// ends the process.
bool JudgeCopyPath(Copy* copy);

// True when /opt/quorvane itself may be written as root: reached through
// folders only root can change (base::OpenSafePath, a link at its name not
// followed) and a folder only root can change.
bool FolderIsSafe();

// Opens the copy at /opt/quorvane/.fwick through base::OpenTrustedFile
// (the walk of base::OpenSafePath), with its stat result: every
// folder on the way, those of link targets included, must be root's and
// writable by neither group nor others (or sticky, as /tmp), every link on
// the way root's, and the folder holding the copy (/opt/quorvane) writable
// by neither group nor others. Ends the process with status 1 and "ERROR:
// <that folder or link> must be owned by root and not writable by group or
// others" otherwise (recorded by EndNotRun), before anything is looked at. A missing folder or copy
// gives a copy not open: the refresh reports it.
Copy OpenCopy();

// After the wait for the refresh lock, while which another launcher may
// have refreshed the copy: *copy as it stands now, when it is still the
// file at /opt/quorvane/.fwick (its stat result taken again, as a renewal
// moves its times); otherwise the file there now, opened and judged anew
// (OpenCopy).
void JudgeCopyAgain(Copy* copy);

// True when the copy whose stat result is st is due for a refresh now
// (IsDue): modified more than max_age seconds before now, or more than
// kFutureLimit seconds after.
bool compare_dates(const struct stat& st, long max_age);

// True when copy must be fetched anew: not open, due for a refresh
// (compare_dates), or not a regular file that only root can have written.
bool NeedsRefresh(const Copy& copy, long max_age);

// True when copy is open but not a regular file only root can write: a
// copy that must not be kept.
bool IsUntrusted(const Copy& copy);

// Takes the refresh lock in /opt/quorvane into *lock, waiting while another
// launcher holds it. Returns false, *lock left invalid, when the lock file
// cannot be opened or locked (the folder missing, for one); the refresh then
// goes on unlocked.
bool LockRefresh(base::ScopedFd* lock);
// Takes the refresh lock into *lock when its file is there and no one holds
// it, without waiting or making the file. Returns false otherwise.
bool TryLockRefresh(base::ScopedFd* lock);

// Removes the temporary files (IsTemporaryName) that a launcher ended
// during a refresh left in /opt/quorvane (where its file system has no
// unnamed files, or between a link and its rename): regular files only,
// links and anything else left alone; an old copy linked before a new
// copy's rename is first put in place as the previous copy when the new
// one is (FinishKeptPrevious). Run under the refresh lock only, when
// no other refresh can be under way. Failures are ignored.
void SweepTemporaryFiles();

// Sweeps the temporary files (SweepTemporaryFiles) when /opt/quorvane
// holds one, the refresh lock file is there and no refresh holds it,
// without waiting or making the file: for a start whose copy is fresh,
// which may follow a refresh that was ended after the copy was put in
// place, between the state's link and its rename. The look for a
// temporary name costs the fast path an open and two reads of the folder
// into a buffer on the stack; the lock is taken only when one is there.
void SweepWhenNoRefresh();

// True when the getdents64 records in records (size bytes, as the kernel
// fills them) name a temporary file (IsTemporaryName).
bool NamesTemporaryFile(const char* records, size_t size);

// Opens a new temporary file for a refresh in /opt/quorvane (unnamed where
// its file system allows; otherwise named with prefix) into *file, mode
// 0600. Returns false with *error set ("Unable to create a file in
// /opt/quorvane: " and the reason).
bool MakeTempFile(const char* prefix, base::TempFile* file, std::string* error);

// The whole of the file at path, or nothing when it is missing, cannot be
// read, holds more than limit bytes or is not a regular file that only root
// can write (opened through base::OpenTrustedFile; a link at its name is
// not followed). *unreadable, when given, tells a file that is there but
// could not be opened or read (no permission, an I/O error) from the rest.
std::optional<std::string> ReadRootOnlyFile(const char* path, size_t limit,
                                            bool* unreadable = nullptr);

// Replaces the file name in /opt/quorvane (path, as messages name it) with
// text, mode mode, through base::ReplaceFileAt: a new file (unnamed, or
// named with prefix), written, synced, then renamed into place. Returns
// false with *error set ("Unable to create a file in /opt/quorvane: " or
// "Unable to store <path>: " and the reason), the file there left as it
// was.
bool ReplaceInFolder(const char* prefix, const char* name, const char* path, mode_t mode,
                     std::string_view text, std::string* error);

// Deletes the entry at file_name when something exists there (a symbolic
// link itself, not its target). Writes "ERROR: Unable to remove file " and
// the path on failure and returns normally.
void cleanup_file(const std::string& file_name);

// What came of a run of the tool: not started (start_error, the errno of
// its exec), or its wait status (0 when the kernel reaped it unseen).
struct ToolRun {
  int start_error = 0;
  int wait_status = 0;
};

// Runs copy, the file judged, with command as its argument list (command[0]
// is the copy's path, which the tool sees as its own name): through its
// descriptor (fexecve), or by its path when RunsByPath (a script, in
// folders that only root can change; script_path, or command[0] when
// null), inheriting standard streams, environment, working folder, signal
// mask and dispositions, and waits for it. Meanwhile SIGTERM and SIGHUP are
// passed on to the tool and SIGINT and SIGQUIT dropped (the terminal sends
// those to the tool itself), all four taken from the queue with
// sigwaitinfo; one that was ignored when the launcher started stays
// ignored, for the tool too. Returns with them and SIGCHLD still blocked,
// so that one arriving after the tool's end cannot end the launcher; the
// run's outcome is returned, start_error set when the tool could not be
// started (the caller decides: ferrowick/previous.hpp's RunCopy falls back
// or ends through EndNotRun). Ends the process with status 1 and an
// "ERROR: " line naming the path and the reason, recorded by EndNotRun,
// when copy is not open.
ToolRun RunTool(const Copy& copy, const std::vector<std::string>& command,
                const char* script_path = nullptr);

// Ends the launcher with status at once, without the exit handlers that
// the libraries of a refresh (libcurl, OpenSSL and theirs) registered to
// free what the process gives back anyway. Nothing is lost: every line the
// launcher writes is written whole when it is made.
[[noreturn]] void EndLauncher(int status);

}  // namespace ferrowick

#endif  // FERROWICK_LAUNCHER_HPP_
