// The refresh of the copy: conditional when the copy in place is the one
// the refresh state describes, otherwise a whole new copy through an
// unnamed file (base::TempFile) that replaces the old one only once it is
// complete and checked.
//
// With signed releases, the rollback floor (the timestamp a new release
// must reach) is the higher of the floor the state holds, when it is a
// state only root can have written, and the timestamp of the signature kept
// for the copy in place, when the copy verifies against it (the module
// judges that). Each new signature is kept beside the copy
// (/opt/quorvane/.fwick.minisig) before the copy is replaced, and a state
// that cannot be written leaves the old one in place, so that no fault of
// the state lowers the floor: one lost, unreadable, not root-only or left
// behind by a failed write still leaves the floor at the copy's own
// signature. With neither a trusted state nor a copy that verifies against
// its kept signature, there is no floor.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/config.hpp"
#include "base/escape.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/release_keys.hpp"
#include "base/safe_file.hpp"
#include "base/safe_path.hpp"
#include "base/temp_file.hpp"
#include "ferrowick/fetch_loader.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/settings.hpp"
#include "ferrowick/state.hpp"
#include "ferrowick/status.hpp"

namespace ferrowick {
namespace {

using base::ErrnoFailure;
using base::ErrnoText;
using base::Fatal;
using base::ScopedFd;
using base::StdoutLine;

constexpr mode_t kCopyMode = 0755;
// Exact on purpose: the line ends with the colon and one blank, and no
// description follows.
constexpr char kFetchFailed[] = "Error: Unable to download binaries: ";
// How much of a fetched file StartsAsProgram looks at.
constexpr size_t kProgramStartSize = 4;
// True when the launcher was built with keys that sign releases; without
// them, releases are taken unsigned.
bool SignedReleases() { return base::kReleasePublicKeys[0] != '\0'; }

// Writes the cause of a failed refresh as one line on standard error, where
// an administrator looks for it, its control characters escaped; standard
// output keeps its own lines.
void ReportCause(const std::string& cause) {
  base::StderrLine("ferrowick: refresh failed: " + base::EscapeControls(cause));
}

// The result of a refresh attempt as the status names it.
constexpr char kFetched[] = "fetched";
constexpr char kNotModified[] = "not-modified";
constexpr char kFailed[] = "failed";
constexpr char kRanStaleCopy[] = "ran-stale-copy";

// One refresh attempt: the addresses it may ask, and what came of it.
struct Attempt {
  // The built-in origin, then the mirrors; each with the same path.
  std::vector<std::string> origins;
  std::string path;
  const Settings* settings = nullptr;
  // Set once the module was asked.
  bool asked = false;
  FetchAnswer answer;
  const char* result = kFailed;
  std::string cause;
};

// Opens the copy in place into *copy, its stat result in *st, when it is a
// regular file that only root can write; otherwise returns false.
bool OpenTrustedCopy(ScopedFd* copy, struct stat* st) {
  ScopedFd file(::open(kCopyPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid() || ::fstat(file.get(), st) != 0 || !base::IsRootOnlyFile(*st)) return false;
  *copy = std::move(file);
  return true;
}

// True when a state that describes the copy in place holds a validator to
// send (and, with signed releases, the copy's signature file): the refresh
// is then a conditional one. Otherwise it is a full one.
bool IsConditional(const RefreshState& state) {
  if (!state.etag && !state.last_modified) return false;
  return !SignedReleases() || state.signature.has_value();
}

// Keeps state for the copy open on copy, just put in place or renewed, with
// the copy's identity taken now, after the launcher's last change to it. A
// state that cannot be stored leaves the one there as it was (describing
// another copy, it gives a full refresh next time, and keeps its floor);
// the refresh itself has succeeded, so this only writes a note on standard
// error.
void KeepState(int copy, RefreshState state) {
  std::string error;
  struct stat st;
  if (::fstat(copy, &st) != 0) {
    int error_number = errno;
    error = "Unable to read the identity of /opt/quorvane/.fwick: " + ErrnoText(error_number);
  } else {
    state.copy = IdentityOf(st);
    if (WriteState(state, &error)) return;
  }
  base::StderrLine("ferrowick: " + error);
}

// The launcher's check of a fetched file before it may replace the copy
// (the module has judged its signature): the kernel must be able to run it.
// Returns false with *error set.
bool CheckDownload(int fd, std::string* error) {
  char start[kProgramStartSize];
  ssize_t n = base::ReadFullAt(fd, start, sizeof start, 0);
  if (n < 0) return ErrnoFailure("Unable to read the download", errno, error);
  if (n == 0) {
    *error = "Not a program: the answer is empty";
    return false;
  }
  if (!StartsAsProgram(std::string_view(start, static_cast<size_t>(n)))) {
    *error = "Not a program: the answer begins with neither an ELF header nor \"#!\"";
    return false;
  }
  return true;
}

// The answer was a 304: the copy in place is the current build. Writes the
// line holding one blank, renews its modification time and then the state
// (with the validators the 304 carried, the earlier ones otherwise), since
// renewing the time moves the copy's change time. Returns false with *error
// set.
bool RenewCopy(int copy, const RefreshState& state, const FetchAnswer& answer,
               const std::string& origin, std::string* error) {
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  if (::futimens(copy, nullptr) != 0)
    return ErrnoFailure("Unable to renew the modification time of /opt/quorvane/.fwick", errno,
                        error);
  RefreshState renewed = state;
  renewed.origin = origin;
  if (answer.etag) renewed.etag = answer.etag;
  if (answer.last_modified) renewed.last_modified = answer.last_modified;
  KeepState(copy, renewed);
  return true;
}

// The answer was a new build, in temp: checks it, writes the line holding
// one blank, gives it mode 0755 and flushes that, keeps its signature file
// beside it with signed releases (a build whose signature cannot be kept is
// not put in place, as the floor would not outlive a lost state) and puts
// it in place of the copy, then keeps the state for it: its signature file and
// timestamp with signed releases, the earlier state's signature timestamp
// otherwise; unless previous_unreadable (a state there that could not be
// read), which is left as it was. Returns false with *error set, the copy
// untouched.
bool InstallCopy(base::TempFile* temp, const FetchAnswer& answer,
                 const std::optional<RefreshState>& previous, bool previous_unreadable,
                 const std::string& origin, std::string* error) {
  if (!CheckDownload(temp->fd(), error)) return false;
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  // Flushed again: the rename may reach the disk before a mode that no sync
  // carried.
  if (::fchmod(temp->fd(), kCopyMode) != 0 || ::fsync(temp->fd()) != 0)
    return ErrnoFailure("Unable to make the download executable", errno, error);
  if (answer.signature && !WriteKeptSignature(*answer.signature, error)) return false;
  std::string reason;
  if (!temp->Link(kCopyName, &reason)) {
    *error = "Unable to put the download in place of /opt/quorvane/.fwick: " + reason;
    return false;
  }
  RefreshState state;
  state.origin = origin;
  state.etag = answer.etag;
  state.last_modified = answer.last_modified;
  if (previous) state.signature_timestamp = previous->signature_timestamp;
  if (answer.signature) {
    state.signature_timestamp = answer.signature_timestamp;
    state.signature = answer.signature;
  }
  // A state there that could not be read may hold a higher floor than the
  // one known here: it stays, describing another copy, until it can be.
  if (previous_unreadable) {
    base::StderrLine("ferrowick: /opt/quorvane/.fwick.state could not be read; left as it was");
    return true;
  }
  KeepState(temp->fd(), state);
  return true;
}

// The origin that answered attempt (the last one tried on failure), or ""
// when none was asked.
std::string AnsweredOrigin(const Attempt& attempt) {
  if (!attempt.asked || attempt.answer.answered >= attempt.origins.size()) return "";
  return attempt.origins[attempt.answer.answered];
}

// text with the user information of the settings' proxy (its name and
// password) written as "***" wherever it appears: what is shown, kept or
// sent to the journal never holds them.
std::string WithoutProxyCredentials(std::string text, const Settings& settings) {
  if (!settings.proxy) return text;
  const std::string& proxy = *settings.proxy;
  size_t start = proxy.find("://");
  size_t at = proxy.rfind('@');
  if (start == std::string::npos || at == std::string::npos || at <= start + 3) return text;
  const std::string credentials = proxy.substr(start + 3, at - start - 3);
  for (size_t found; (found = text.find(credentials)) != std::string::npos;)
    text.replace(found, credentials.size(), "***");
  return text;
}

// One line through syslog(3) as "ferrowick", opened for it alone and
// closed at once, so that the tool inherits no socket.
void Journal(int priority, const std::string& line) {
  ::openlog("ferrowick", LOG_PID, LOG_USER);
  ::syslog(priority, "%s", line.c_str());
  ::closelog();
}

// Keeps the status of attempt (its cause already cleaned) in
// /opt/quorvane, with the copy now in place. Returns false with *error set
// when it cannot be stored.
bool KeepStatus(const Attempt& attempt, const std::string& cause, std::string* error) {
  RefreshStatus status;
  status.last_attempt = ::time(nullptr);
  const bool succeeded = attempt.result == kFetched || attempt.result == kNotModified;
  status.last_success = succeeded ? UtcTimeText(status.last_attempt) : ReadLastSuccess();
  status.result = attempt.result;
  status.cause = cause;
  status.origin = AnsweredOrigin(attempt);
  status.http_status = attempt.answer.http_status;
  ScopedFd copy;
  struct stat st;
  if (OpenTrustedCopy(&copy, &st)) {
    status.copy_size = static_cast<uint64_t>(st.st_size);
    std::optional<RefreshState> state = ReadState();
    if (SignedReleases() && state && state->copy == IdentityOf(st) && state->signature)
      status.signature_timestamp = state->signature_timestamp;
  }
  return WriteStatus(status, error);
}

// Records what came of attempt, its cause already cleaned: the status in
// /opt/quorvane (when the folder is there), then one journal line. A
// status that cannot be stored is a note on standard error, as a state
// that cannot be, and is named in the journal line too; standard output is
// left as it was. stale_copy_time is the copy's time for a run of the
// stale copy.
void Record(const Attempt& attempt, const std::string& cause, const std::string& stale_copy_time) {
  struct stat folder;
  std::string error;
  const bool kept = ::stat(kFolder, &folder) != 0 || KeepStatus(attempt, cause, &error);
  if (!kept) base::StderrLine("ferrowick: " + base::EscapeControls(error));
  const std::string not_kept = kept ? "" : " (" + base::EscapeControls(error) + ")";
  const std::string origin = AnsweredOrigin(attempt);
  const std::string shown = base::EscapeControls(cause);
  const std::string from = origin.empty() ? "" : " from " + origin;
  const std::string http = attempt.answer.http_status != 0
                               ? " (HTTP " + std::to_string(attempt.answer.http_status) + ")"
                               : "";
  if (attempt.result == kFetched)
    Journal(LOG_INFO, "fetched a new copy" + from + http + not_kept);
  else if (attempt.result == kNotModified)
    Journal(LOG_INFO, "the copy is current" + from + http + not_kept);
  else if (attempt.result == kRanStaleCopy)
    Journal(LOG_WARNING,
            "refresh failed (" + shown + "); running the copy of " + stale_copy_time + not_kept);
  else
    Journal(LOG_ERR, "refresh failed: " + shown + not_kept);
}

// Ends a failed attempt: the cause on standard error, the journal line and
// the status, then line on standard output and status 1.
[[noreturn]] void Fail(Attempt* attempt, const std::string& cause, const std::string& line) {
  const std::string cleaned = WithoutProxyCredentials(cause, *attempt->settings);
  ReportCause(cleaned);
  attempt->result = kFailed;
  Record(*attempt, cleaned, "");
  Fatal(line);
}

// Opens the settings' ca_file for the refresh into *file through folders
// only root can change. Ends the process with status 1 and "ERROR: <path>
// must be owned by root and not writable by group or others" for a file or
// a folder or link on the way that others can change (recorded as a failed
// attempt). Returns false with *error set when it cannot be opened.
bool OpenCaFile(Attempt* attempt, const std::string& path, ScopedFd* file, std::string* error) {
  std::string unsafe;
  std::string reason;
  switch (base::OpenSafePath(path, O_RDONLY | O_NONBLOCK, file, &unsafe, &reason)) {
    case base::PathOutcome::kOpened: break;
    case base::PathOutcome::kMissing:
      return base::ErrnoFailure("Unable to open the CA file", path, ENOENT, error);
    case base::PathOutcome::kUnsafe: {
      const std::string refusal =
          unsafe + " must be owned by root and not writable by group or others";
      Fail(attempt, refusal, "ERROR: " + refusal);
    }
    case base::PathOutcome::kFailed:
      *error = "Unable to open the CA file " + path + ": " + reason;
      return false;
  }
  struct stat st;
  if (::fstat(file->get(), &st) != 0)
    return base::ErrnoFailure("Unable to open the CA file", path, errno, error);
  if (!base::IsRootOnlyFile(st)) {
    const std::string refusal = path + " must be owned by root and not writable by group or others";
    Fail(attempt, refusal, "ERROR: " + refusal);
  }
  return true;
}

// Fetches the build through the module's entry point, conditionally when
// the copy in place is known, and renews or replaces the copy. The
// validators are those of the origin they came from, sent to it alone; a
// state whose origin is no longer listed gives a full fetch (its floor
// still holds). The module tries the mirrors after the built-in origin and
// judges signed releases: it refuses one older than the floor (above) or
// signed more than a day ahead of the clock, and a 304 for a copy that no
// longer verifies against its signature (changed in place since), fetching
// the build whole instead. Returns false with *error set on any failure:
// the copy is then as it was and nothing of the fetch is left, as the file
// it streamed into never got a name, also when a signal ends the launcher
// meanwhile (where /opt/quorvane has no unnamed files, the named one that
// stands in is removed, or swept by the next refresh after a signal).
bool RefreshCopy(ferrowick_fetch_fn fetch, Attempt* attempt, std::string* error) {
  const Settings& settings = *attempt->settings;
  // Judged before the temporary file exists: a refusal ends the process
  // with nothing of the fetch to remove.
  ScopedFd ca_file;
  if (settings.ca_file && !OpenCaFile(attempt, *settings.ca_file, &ca_file, error)) return false;
  base::TempFile temp;
  if (!MakeTempFile(kCopyTempPrefix, &temp, error)) return false;
  bool state_unreadable = false;
  std::optional<RefreshState> state = ReadState(&state_unreadable);
  ScopedFd copy;
  struct stat st;
  const bool trusted_copy = OpenTrustedCopy(&copy, &st);
  // A state that describes another file (its last write failed, or the copy
  // was changed since) still holds a floor, but nothing of the copy.
  const bool describes = trusted_copy && state && state->copy == IdentityOf(st);
  size_t validators_from = 0;
  const std::string& validators_origin =
      describes && state->origin ? *state->origin : attempt->origins[0];
  while (validators_from < attempt->origins.size() &&
         attempt->origins[validators_from] != validators_origin)
    ++validators_from;
  const bool known =
      describes && IsConditional(*state) && validators_from < attempt->origins.size();
  FetchRequest request;
  request.url = attempt->origins[0] + attempt->path;
  for (size_t i = 1; i < attempt->origins.size(); ++i)
    request.mirror_urls.push_back(attempt->origins[i] + attempt->path);
  request.fd = temp.fd();
  request.public_keys = base::kReleasePublicKeys;
  if (state && state->signature_timestamp) request.rollback_floor = *state->signature_timestamp;
  if (known) {
    request.if_none_match = state->etag;
    request.if_modified_since = state->last_modified;
    request.validators_from = validators_from;
  }
  if (trusted_copy && SignedReleases()) {
    request.copy_fd = copy.get();
    request.copy_signature = describes && state->signature ? state->signature : ReadKeptSignature();
  }
  request.proxy = settings.proxy;
  request.no_proxy = settings.no_proxy;
  request.retries = settings.retries;
  if (settings.ca_file) {
    // The file judged is the one read.
    request.ca_file = "/proc/self/fd/" + std::to_string(ca_file.get());
  }
  attempt->asked = true;
  FetchAnswer& answer = attempt->answer;
  bool fetched = FetchWithModule(fetch, request, &answer, error);
  if (answer.copy_refused)
    base::StderrLine("ferrowick: " + *answer.copy_refused + "; fetching the build whole");
  if (!fetched) return false;
  const std::string& origin = answer.answered < attempt->origins.size()
                                  ? attempt->origins[answer.answered]
                                  : attempt->origins[0];
  if (!answer.not_modified) {
    if (!InstallCopy(&temp, answer, state, state_unreadable, origin, error)) return false;
    attempt->result = kFetched;
    return true;
  }
  if (!known || answer.answered != validators_from) {
    *error = "A 304 answer to a request without validators";
    return false;
  }
  if (!RenewCopy(copy.get(), *state, answer, origin, error)) return false;
  attempt->result = kNotModified;
  return true;
}

// After a failed attempt with on_failure = run-copy: true, with
// *copy_time set to the copy's modification time, when no address gave a
// trustworthy answer at all and a trusted copy in place was refreshed no
// more than stale_limit seconds ago, so that it may run.
bool MayRunStaleCopy(const Attempt& attempt, std::string* copy_time) {
  const Settings& settings = *attempt.settings;
  if (settings.on_failure != FailureMode::kRunCopy || !attempt.asked || !attempt.answer.unreachable)
    return false;
  ScopedFd copy;
  struct stat st;
  if (!OpenTrustedCopy(&copy, &st)) return false;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (IsTooOld(st.st_mtim, now, settings.stale_limit)) return false;
  *copy_time = UtcTimeText(st.st_mtim.tv_sec);
  return true;
}

}  // namespace

void download_file(const std::string& source_url, const Settings& settings) {
  StdoutLine("Downloading latest version before executing");
  Attempt attempt;
  attempt.settings = &settings;
  const std::string_view built_in = QV_ARTIFACT_BASE_URL;
  attempt.origins.emplace_back(built_in);
  if (std::string_view(source_url).starts_with(built_in)) {
    attempt.path = source_url.substr(built_in.size());
    attempt.origins.insert(attempt.origins.end(), settings.mirrors.begin(), settings.mirrors.end());
  } else {
    attempt.origins[0] = source_url;
  }
  struct stat st;
  if (::stat(kFolder, &st) != 0) {
    int error_number = errno;
    Fail(&attempt, std::string(kFolder) + ": " + ErrnoText(error_number),
         "ERROR: /opt/quorvane directory does not exist");
  }
  // Loaded before the temporary file exists: a refusal ends the process
  // with nothing of the fetch to remove.
  ferrowick_fetch_fn fetch = nullptr;
  std::string error;
  bool refused = false;
  if (!LoadFetchModule(&fetch, &error, &refused))
    Fail(&attempt, error, refused ? "ERROR: " + error : kFetchFailed);
  if (RefreshCopy(fetch, &attempt, &error)) {
    Record(attempt, "", "");
    return;
  }
  std::string copy_time;
  if (!MayRunStaleCopy(attempt, &copy_time)) Fail(&attempt, error, kFetchFailed);
  const std::string cause = WithoutProxyCredentials(error, settings);
  ReportCause(cause);
  StdoutLine(kFetchFailed);
  base::StderrLine("ferrowick: refresh failed (" + base::EscapeControls(cause) +
                   "); running the copy of " + copy_time);
  attempt.result = kRanStaleCopy;
  Record(attempt, cause, copy_time);
}

void RefuseWithoutCopy(const Copy& copy) {
  if (copy.file.valid() && !IsUntrusted(copy)) return;
  ReportCause("refresh = never and no copy");
  Fatal(kFetchFailed);
}

}  // namespace ferrowick
