// The previous good copy and the builds recorded bad. Every refresh that
// replaces the copy keeps the one it replaces as /opt/quorvane/.fwick.prev
// (with signed releases its signature file beside it, .fwick.prev.minisig),
// one only, put in place after the new copy is (docs/write-order.md). A
// copy that cannot be started at all, or whose first run (the run in the
// start that installed it) ends by a crash signal, is recorded bad by its
// SHA-256 in /opt/quorvane/.fwick.bad and the previous copy is put back in
// its place, so that this start (a failed start) or the next one (a crash)
// runs it; a refresh refuses a build recorded bad. The tool's own exit
// status never counts, nor do the signals an outsider sends to end it.
//
// .fwick.bad is text, one SHA-256 in 64 lower-case hexadecimal digits a
// line, oldest first, at most kMaxBadBuilds of them; lines of another form
// are skipped. An operator clears a mark by removing its line, or all of
// them by removing the file.
//
// ParseBadBuilds, FormatBadBuilds, WithBadBuild, IsStartFailure and
// IsCrashSignal are pure; the rest reads and writes /opt/quorvane.
#ifndef FERROWICK_PREVIOUS_HPP_
#define FERROWICK_PREVIOUS_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowick/launcher.hpp"

namespace ferrowick {

struct Refresh;

inline constexpr const char kPreviousPath[] = "/opt/quorvane/.fwick.prev";
inline constexpr const char kPreviousName[] = ".fwick.prev";
inline constexpr const char kPreviousSignaturePath[] = "/opt/quorvane/.fwick.prev.minisig";
inline constexpr const char kPreviousSignatureName[] = ".fwick.prev.minisig";
inline constexpr const char kBadBuildsPath[] = "/opt/quorvane/.fwick.bad";
inline constexpr const char kBadBuildsName[] = ".fwick.bad";
// The most builds .fwick.bad holds; the oldest go first.
inline constexpr size_t kMaxBadBuilds = 32;

// The SHA-256 texts that text (.fwick.bad) holds, in its order, each once.
std::vector<std::string> ParseBadBuilds(std::string_view text);

// builds as the text of .fwick.bad.
std::string FormatBadBuilds(const std::vector<std::string>& builds);

// builds with build added at the end when it is not there yet, the oldest
// dropped past kMaxBadBuilds.
std::vector<std::string> WithBadBuild(std::vector<std::string> builds, const std::string& build);

// The builds recorded bad (ReadRootOnlyFile of kBadBuildsPath); none when
// it is missing, unreadable or not root's alone.
std::vector<std::string> ReadBadBuilds();

// True when build (a SHA-256 text) is recorded bad.
bool IsBadBuild(const std::string& build);

// Adds build to .fwick.bad (ReplaceInFolder, mode 0644) unless it is there.
// Returns false with *error set, the file left as it was.
bool RecordBadBuild(const std::string& build, std::string* error);

// True when an exec that failed with error_number says the copy cannot be
// started at all: ENOEXEC (not a format the kernel runs), ENOENT (its
// interpreter or loader missing), EACCES (not executable) or ETXTBSY (open
// for writing).
bool IsStartFailure(int error_number);

// True when sig is one a program's own fault ends it with: SIGSEGV,
// SIGBUS, SIGILL, SIGABRT, SIGFPE or SIGSYS. Not SIGTERM, SIGHUP or
// SIGKILL, which come from outside.
bool IsCrashSignal(int sig);

// The old copy's part in a refresh that replaces it: linked under a
// temporary name before the new copy's rename (LinkPrevious), then renamed
// to .fwick.prev after it (PutPreviousInPlace).
struct KeptPrevious {
  // The temporary name in /opt/quorvane; "" when nothing is linked.
  std::string temp_name;
  // With signed releases, the old copy's signature file, when known.
  std::optional<std::string> signature;
};

// Before a new copy whose SHA-256 is build replaces old (open, trusted):
// removes .fwick.prev.minisig, then links old under a new temporary name
// into kept. Nothing is kept when old is not open, or is the same build.
// A failure leaves nothing linked and writes a note on standard error: the
// refresh goes on, the previous copy as it was.
void LinkPrevious(const Copy& old, const std::string& build, KeptPrevious* kept);

// After the new copy is in place: renames the linked old copy to
// .fwick.prev, then writes kept->signature as .fwick.prev.minisig (mode
// 0644). A failure writes a note on standard error, and removes the
// temporary name when the rename failed.
void PutPreviousInPlace(KeptPrevious* kept);

// Puts previous (open, judged) in place of replaced under the refresh lock,
// when both are still the files at their names: renamed over the copy, its
// modification time renewed (it is the copy now, as fresh as a refresh
// leaves one), then its signature file renamed over the kept one. Returns
// false with *error set.
bool PutBackPrevious(const Copy& replaced, const Copy& previous, std::string* error);

// Removes the previous copy and its signature file (a record revokes it),
// under the refresh lock. A failure writes a note on standard error.
void RemovePrevious();

// When the new copy could not be put in place: removes the temporary name.
void DropPrevious(KeptPrevious* kept);

// For the sweep, under the refresh lock, in the folder open on folder:
// each linked old copy a refresh was ended with (a temporary name of
// LinkPrevious) is renamed to .fwick.prev when the copy in place is
// another file (the new copy was put in place: the rename after it is
// what was left to do), and removed otherwise.
void FinishKeptPrevious(int folder);

// The previous copy, opened as the copy is (base::OpenTrustedFile, the same
// walk), and only when it is a regular file only root can write, a link at
// its name not followed; not open otherwise.
Copy OpenPrevious();

// Runs refresh->copy with command (RunTool). When it cannot be started
// (IsStartFailure) and a previous copy is there, or when it was installed
// by this start and its first run ends by a crash signal (IsCrashSignal),
// falls back: records its build bad, puts the previous copy in its place
// (renamed over it under the refresh lock, its signature file over the
// kept one, its modification time renewed, so that the next start runs it
// as the copy), writes the status's running ("previous") and bad_builds,
// one journal line and a line on standard error; after a failed start it
// then runs the previous copy with command. Returns the wait status of the
// copy that ran. When no copy can be started, ends the process with status
// 1 and "ERROR: Unable to run <path>: <reason>", recorded by EndNotRun.
int RunCopy(Refresh* refresh, const std::vector<std::string>& command);

}  // namespace ferrowick

#endif  // FERROWICK_PREVIOUS_HPP_
