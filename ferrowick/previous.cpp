#include "ferrowick/previous.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/sha256.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "base/trusted_file.hpp"
#include "ferrowick/not_run.hpp"
#include "ferrowick/refresh.hpp"
#include "ferrowick/state.hpp"
#include "ferrowick/status.hpp"

namespace ferrowick {
namespace {

using base::ErrnoText;
using base::ScopedFd;

// Readable by all, as the copy and the status are: it holds no secret.
constexpr mode_t kBadBuildsMode = 0644;
constexpr mode_t kPreviousSignatureMode = 0644;
// Far more than kMaxBadBuilds lines; a larger file is none.
constexpr size_t kMaxBadBuildsSize = 16 * 1024;
constexpr size_t kSha256Digits = 64;

bool IsSha256Text(std::string_view text) {
  if (text.size() != kSha256Digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

ScopedFd OpenFolder() { return ScopedFd(base::OpenAt(AT_FDCWD, kFolder, O_RDONLY | O_DIRECTORY)); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when name in folder is the file st describes, a link not followed.
bool IsFileAt(int folder, const char* name, const struct stat& st) {
  struct stat found;
  return ::fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(found, st);
}

bool Exists(int folder, const char* name) {
  struct stat found;
  return ::fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes name in folder, resumed after signals. Returns false with errno
// set, a name already gone counting as removed.
bool RemoveAt(int folder, const char* name) {
  int result;
  do {
    result = ::unlinkat(folder, name, 0);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == ENOENT;
}

void Note(const std::string& text) { base::StderrLine("ferrowick: " + text); }

// The name of signal sig, as "SIGSEGV".
std::string SignalName(int sig) {
  const char* abbreviation = ::sigabbrev_np(sig);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
}

// Writes running and the builds recorded bad into the status there.
void KeepRunInStatus(const char* running) {
  std::optional<std::string> text = ReadStatusText();
  if (!text) return;
  std::optional<std::string> updated = StatusWithRun(*text, running, ReadBadBuilds());
  std::string error;
  if (updated && !WriteStatusText(*updated, &error)) Note(base::EscapeControls(error));
}

// The fallback from failed, whose build cannot run (what says how), under
// the refresh lock: its build recorded bad, then the previous copy, when
// there is one, opened into *previous and put in its place; the status
// (when it was put back), a journal line and a line on standard error say
// so, and whether it runs now or from the next start (now). Returns
// whether *previous is open.
bool FallBack(const Copy& failed, const std::string& what, bool now, Copy* previous) {
  ScopedFd lock;
  LockRefresh(&lock);
  std::string build, error;
  if (!base::Sha256OfFile(failed.file.get(), &build, &error)) {
    Note("unable to read /opt/quorvane/.fwick: " + error);
    build = "unknown";
  } else if (!RecordBadBuild(build, &error)) {
    Note(base::EscapeControls(error));
  }
  *previous = OpenPrevious();
  std::string outcome = now ? "running the previous copy" : "the next start runs the previous copy";
  if (!previous->file.valid()) {
    outcome = "no previous copy to run";
  } else if (!PutBackPrevious(failed, *previous, &error)) {
    outcome = now ? outcome + " (" + error + ")" : "the previous copy left (" + error + ")";
  } else {
    KeepRunInStatus("previous");
  }
  const std::string line = "the copy (build " + build + ") " + what + "; recorded bad, " + outcome;
  Note(line);
  JournalLine(LOG_WARNING, line);
  return previous->file.valid();
}

}  // namespace

std::vector<std::string> ParseBadBuilds(std::string_view text) {
  std::vector<std::string> builds;
  for (std::string_view line : base::Split(text, '\n'))
    if (IsSha256Text(line)) builds = WithBadBuild(std::move(builds), std::string(line));
  return builds;
}

std::string FormatBadBuilds(const std::vector<std::string>& builds) {
  std::string text;
  for (const std::string& build : builds) text += build + "\n";
  return text;
}

std::vector<std::string> WithBadBuild(std::vector<std::string> builds, const std::string& build) {
  if (std::find(builds.begin(), builds.end(), build) != builds.end()) return builds;
  builds.push_back(build);
  if (builds.size() > kMaxBadBuilds)
    builds.erase(builds.begin(), builds.begin() + static_cast<long>(builds.size() - kMaxBadBuilds));
  return builds;
}

std::vector<std::string> ReadBadBuilds() {
  std::optional<std::string> text = ReadRootOnlyFile(kBadBuildsPath, kMaxBadBuildsSize);
  return text ? ParseBadBuilds(*text) : std::vector<std::string>();
}

bool IsBadBuild(const std::string& build) {
  const std::vector<std::string> builds = ReadBadBuilds();
  return std::find(builds.begin(), builds.end(), build) != builds.end();
}

bool RecordBadBuild(const std::string& build, std::string* error) {
  std::vector<std::string> builds = ReadBadBuilds();
  if (std::find(builds.begin(), builds.end(), build) != builds.end()) return true;
  return ReplaceInFolder(kBadBuildsTempPrefix, kBadBuildsName, kBadBuildsPath, kBadBuildsMode,
                         FormatBadBuilds(WithBadBuild(std::move(builds), build)), error);
}

bool IsStartFailure(int error_number) {
  return error_number == ENOEXEC || error_number == ENOENT || error_number == EACCES ||
         error_number == ETXTBSY;
}

bool IsCrashSignal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGABRT || sig == SIGFPE ||
         sig == SIGSYS;
}

bool PutBackPrevious(const Copy& replaced, const Copy& previous, std::string* error) {
  ScopedFd folder = OpenFolder();
  if (!folder.valid()) return base::ErrnoFailure(kFolder, errno, error);
  if (!IsFileAt(folder.get(), kCopyName, replaced.st) ||
      !IsFileAt(folder.get(), kPreviousName, previous.st)) {
    *error = "the copy or the previous copy was replaced meanwhile";
    return false;
  }
  if (!base::RenameInFolder(folder.get(), kPreviousName, kCopyName))
    return base::ErrnoFailure("Unable to put /opt/quorvane/.fwick.prev in place", errno, error);
  // The time last: a start killed before it finds the copy as old as the
  // previous copy was, and its refresh's sweep finishes the signature file
  // (FinishKeptPrevious).
  if (Exists(folder.get(), kPreviousSignatureName) &&
      !base::RenameInFolder(folder.get(), kPreviousSignatureName, kKeptSignatureName))
    Note("unable to put /opt/quorvane/.fwick.prev.minisig in place: " + ErrnoText(errno));
  if (::futimens(previous.file.get(), nullptr) != 0)
    Note("unable to renew the modification time of /opt/quorvane/.fwick: " + ErrnoText(errno));
  return true;
}

void RemovePrevious() {
  ScopedFd folder = OpenFolder();
  if (!folder.valid() || !RemoveAt(folder.get(), kPreviousSignatureName) ||
      !RemoveAt(folder.get(), kPreviousName))
    Note("unable to remove the revoked previous copy: " + ErrnoText(errno));
}

void LinkPrevious(const Copy& old, const std::string& build, KeptPrevious* kept) {
  if (!old.file.valid() || !base::IsRootOnlyFile(old.st)) return;
  std::string old_build, error;
  if (base::Sha256OfFile(old.file.get(), &old_build, &error) && old_build == build) return;
  ScopedFd folder = OpenFolder();
  if (!folder.valid() || !RemoveAt(folder.get(), kPreviousSignatureName) ||
      !base::LinkUnderTemporaryName(old.file.get(), folder.get(), kPreviousTempPrefix,
                                    &kept->temp_name, &error)) {
    if (error.empty()) error = ErrnoText(errno);
    kept->temp_name.clear();
    Note("unable to keep the previous copy: " + error);
  }
}

void PutPreviousInPlace(KeptPrevious* kept) {
  if (kept->temp_name.empty()) return;
  ScopedFd folder = OpenFolder();
  if (!folder.valid() ||
      !base::RenameInFolder(folder.get(), kept->temp_name.c_str(), kPreviousName)) {
    Note("unable to keep the previous copy: " + ErrnoText(errno));
    DropPrevious(kept);
    return;
  }
  kept->temp_name.clear();
  std::string error;
  if (kept->signature &&
      !ReplaceInFolder(kPreviousSignatureTempPrefix, kPreviousSignatureName, kPreviousSignaturePath,
                       kPreviousSignatureMode, *kept->signature, &error))
    Note(base::EscapeControls(error));
}

void DropPrevious(KeptPrevious* kept) {
  if (kept->temp_name.empty()) return;
  ScopedFd folder = OpenFolder();
  if (folder.valid()) RemoveAt(folder.get(), kept->temp_name.c_str());
  kept->temp_name.clear();
}

void FinishKeptPrevious(int folder) {
  // A signature file of the previous copy without it: a put-back ended
  // between its two renames, whose copy it is now.
  if (Exists(folder, kPreviousSignatureName) && !Exists(folder, kPreviousName))
    base::RenameInFolder(folder, kPreviousSignatureName, kKeptSignatureName);
  struct stat copy {};
  const bool has_copy = ::fstatat(folder, kCopyName, &copy, AT_SYMLINK_NOFOLLOW) == 0;
  base::SweepTemporaryFiles(folder, [folder, has_copy, &copy](std::string_view name) {
    if (!base::IsTemporaryName(name, kPreviousTempPrefix)) return false;
    const std::string kept(name);
    struct stat st;
    if (::fstatat(folder, kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !base::IsRootOnlyFile(st) || !has_copy || SameFile(st, copy))
      return true;
    // Renamed, it is no longer there for the sweep to remove.
    return !base::RenameInFolder(folder, kept.c_str(), kPreviousName);
  });
}

Copy OpenPrevious() {
  Copy previous;
  switch (base::OpenTrustedFile(kPreviousPath, base::kTrustRootOnly | base::kTrustNoFollowLast,
                                O_RDONLY | O_NONBLOCK, &previous.file, &previous.st,
                                &previous.reason)) {
    case base::TrustOutcome::kOpened: break;
    case base::TrustOutcome::kMissing:
    case base::TrustOutcome::kRefused:
    case base::TrustOutcome::kFailed: previous.file.Reset(); break;
  }
  return previous;
}

int RunCopy(Refresh* refresh, const std::vector<std::string>& command) {
  const bool first_run = refresh->result == RefreshResult::kFetched;
  const ToolRun run = RunTool(refresh->copy, command);
  if (run.start_error != 0) {
    const std::string reason = ErrnoText(run.start_error);
    const std::string cause = "Unable to run " + command[0] + ": " + reason;
    Copy previous;
    if (!IsStartFailure(run.start_error) ||
        !FallBack(refresh->copy, "cannot be started (" + reason + ")", true, &previous))
      EndNotRun(cause, "ERROR: " + cause, &refresh->copy);
    // Put back, it is at the copy's name; otherwise still at its own.
    struct stat at_copy;
    const bool put_back = ::stat(kCopyPath, &at_copy) == 0 && SameFile(at_copy, previous.st);
    const ToolRun fallback = RunTool(previous, command, put_back ? kCopyPath : kPreviousPath);
    if (fallback.start_error != 0) {
      const std::string again =
          "Unable to run " + command[0] + ": " + ErrnoText(fallback.start_error);
      EndNotRun(again, "ERROR: " + again, &previous);
    }
    return fallback.wait_status;
  }
  if (first_run && WIFSIGNALED(run.wait_status) && IsCrashSignal(WTERMSIG(run.wait_status))) {
    Copy previous;
    FallBack(refresh->copy, "ended its first run by " + SignalName(WTERMSIG(run.wait_status)),
             false, &previous);
  }
  return run.wait_status;
}

}  // namespace ferrowick
