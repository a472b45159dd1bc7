// The refresh of the copy: conditional when the copy in place is the one
// the refresh state describes, otherwise a whole new copy through an
// unnamed file (base::TempFile) that replaces the old one only once it is
// complete and checked. An attempt plans the request, asks the module,
// then installs a new copy or renews the one in place; every failure
// returns to download_file, which ends it in one way (EndFailedAttempt).
// The rollback floor of signed releases: ferrowick/release_policy.hpp.
#include "ferrowick/refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/config.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/release_keys.hpp"
#include "base/safe_file.hpp"
#include "base/sha256.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "base/trusted_file.hpp"
#include "ferrowick/host_id.hpp"
#include "ferrowick/journal.hpp"
#include "ferrowick/not_run.hpp"
#include "ferrowick/previous.hpp"
#include "ferrowick/settings.hpp"
#include "ferrowick/status.hpp"

namespace ferrowick {
namespace {

using base::ErrnoFailure;
using base::ErrnoText;
using base::ScopedFd;
using base::StdoutLine;

constexpr mode_t kCopyMode = 0755;
// Exact on purpose: the line ends with the colon and one blank, and no
// description follows.
constexpr char kFetchFailed[] = "Error: Unable to download binaries: ";
// How much of a fetched file StartsAsProgram looks at.
constexpr size_t kProgramStartSize = 4;

// How an attempt failed: its cause, the line on standard output that ends
// the process (kFetchFailed unless a check refused to go on), and whether
// one of the launcher's own steps found the file system or the quota full
// (base::IsNoSpace), which counts as a full disk during the download does.
struct Failure {
  std::string cause;
  std::string line = kFetchFailed;
  bool no_space = false;
};

// Sets *failure to cause (and line, when given) and returns false.
bool Failed(std::string cause, Failure* failure, std::string line = kFetchFailed) {
  failure->cause = std::move(cause);
  failure->line = std::move(line);
  return false;
}

// Writes the cause of a failed refresh as one line on standard error, where
// an administrator looks for it, its control characters escaped; standard
// output keeps its own lines.
void ReportCause(const std::string& cause) {
  base::StderrLine("ferrowick: refresh failed: " + base::EscapeControls(cause));
}

// True when copy is open on a regular file that only root can write.
bool IsTrusted(const Copy& copy) { return copy.file.valid() && base::IsRootOnlyFile(copy.st); }

// True when refresh->state describes the copy in place: a state whose last
// write failed, or a copy changed since, still holds a floor, but nothing
// of the copy.
bool Describes(const Refresh& refresh) {
  return IsTrusted(refresh.copy) && refresh.state &&
         refresh.state->copy == IdentityOf(refresh.copy.st);
}

// True when a state that describes the copy in place holds a validator to
// send (and, with signed releases, the copy's signature file): the refresh
// is then a conditional one. Otherwise it is a full one. With release
// records there are no validators: the record tells a current copy.
bool IsConditional(const RefreshState& state) {
  if (ReleaseRecords() || (!state.etag && !state.last_modified)) return false;
  return !SignedReleases() || state.signature.has_value();
}

// Keeps state for the file open on fd, just put in place as the copy or
// renewed, with its identity taken now, after the launcher's last change to
// it, into *st; the state kept becomes refresh->state. A state that cannot
// be stored leaves the one there as it was (describing another copy, it
// gives a full refresh next time, and keeps its floor); the refresh itself
// has succeeded, so this only writes a note on standard error.
void KeepState(int fd, RefreshState state, struct stat* st, Refresh* refresh) {
  std::string error;
  if (::fstat(fd, st) != 0) {
    int error_number = errno;
    error = "Unable to read the identity of /opt/quorvane/.fwick: " + ErrnoText(error_number);
  } else {
    state.copy = IdentityOf(*st);
    if (WriteState(state, &error)) {
      refresh->state = std::move(state);
      return;
    }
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

// The origin that answered (the last one tried on failure), or "" when none
// was asked.
std::string AnsweredOrigin(const Refresh& refresh) {
  if (!refresh.asked || refresh.answer.answered >= refresh.origins.size()) return "";
  return refresh.origins[refresh.answer.answered];
}

// The origin the answer came from, for the state's validators.
const std::string& OriginOfAnswer(const Refresh& refresh) {
  const size_t answered = refresh.answer.answered;
  return answered < refresh.origins.size() ? refresh.origins[answered] : refresh.origins[0];
}

// The answer was a 304: the copy in place is the current build. Writes the
// line holding one blank, renews its modification time through the
// descriptor judged and then the state (with the validators the 304
// carried, the earlier ones otherwise), since renewing the time moves the
// copy's change time. Returns false with *failure set.
bool RenewCopy(Refresh* refresh, Failure* failure) {
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  Copy& copy = refresh->copy;
  if (::futimens(copy.file.get(), nullptr) != 0)
    return ErrnoFailure("Unable to renew the modification time of /opt/quorvane/.fwick", errno,
                        &failure->cause);
  RefreshState renewed = *refresh->state;
  renewed.origin = OriginOfAnswer(*refresh);
  if (refresh->answer.etag) renewed.etag = refresh->answer.etag;
  if (refresh->answer.last_modified) renewed.last_modified = refresh->answer.last_modified;
  KeepState(copy.file.get(), std::move(renewed), &copy.st, refresh);
  refresh->result = RefreshResult::kNotModified;
  return true;
}

// The release record of the answer names the copy in place (result
// kCurrent), or the rollout holds the host back (kHeldBack): the copy
// stays. Writes the line holding one blank, keeps the record beside the
// copy (a record that cannot be kept fails the refresh: the floor would
// not outlive a lost state), renews the copy's modification time, then the
// state: the earlier one's floor and signature file, with the record and
// the copy's SHA-256. A state there that could not be read is left as it
// was. Returns false with *failure set.
bool RenewCurrent(Refresh* refresh, RefreshResult result, Failure* failure) {
  const FetchAnswer& answer = refresh->answer;
  StdoutLine(" ");
  std::string error;
  if (!answer.record || !answer.record_signature ||
      !WriteKeptRecord(*answer.record, *answer.record_signature, &error, &failure->no_space))
    return Failed(error.empty() ? "The release record was not handed over" : error, failure);
  Copy& copy = refresh->copy;
  if (::futimens(copy.file.get(), nullptr) != 0)
    return ErrnoFailure("Unable to renew the modification time of /opt/quorvane/.fwick", errno,
                        &failure->cause);
  refresh->result = result;
  RefreshState renewed;
  if (Describes(*refresh)) {
    renewed = *refresh->state;
  } else {
    if (refresh->state) renewed.signature_timestamp = refresh->state->signature_timestamp;
    renewed.signature = ReadKeptSignature();
  }
  renewed.origin = OriginOfAnswer(*refresh);
  renewed.etag.reset();
  renewed.last_modified.reset();
  renewed.record = answer.record;
  renewed.record_signature = answer.record_signature;
  renewed.copy_sha256 = answer.copy_sha256;
  if (refresh->state_unreadable) {
    base::StderrLine("ferrowick: /opt/quorvane/.fwick.state could not be read; left as it was");
    ::fstat(copy.file.get(), &copy.st);
    return true;
  }
  KeepState(copy.file.get(), std::move(renewed), &copy.st, refresh);
  return true;
}

// Keeps signature, the copy's own, beside it again after a new build's was
// kept for a build that was then not put in place; nothing without one. A
// signature that cannot be kept is a note on standard error: the copy
// then counts as unverified until a refresh puts a build in place.
void PutBackKeptSignature(const std::optional<std::string>& signature) {
  std::string error;
  if (signature && !WriteKeptSignature(*signature, &error, nullptr))
    base::StderrLine("ferrowick: " + base::EscapeControls(error));
}

// The copy put in place from temp, open again read-only (through the
// descriptor, so that it is the very file linked, and none the tool's exec
// would find open for writing), with the stat result st.
Copy InstalledCopy(const base::TempFile& temp, const struct stat& st) {
  Copy copy;
  const std::string self = "/proc/self/fd/" + std::to_string(temp.fd());
  copy.file.Reset(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!copy.file.valid()) {
    int error_number = errno;
    copy.reason = ErrnoText(error_number);
  }
  copy.st = st;
  return copy;
}

// The answer was a new build, in temp: checks it, writes the line holding
// one blank, gives it mode 0755 and flushes that, keeps its signature file
// beside it with signed releases (a build whose signature cannot be kept is
// not put in place, as the floor would not outlive a lost state) and puts
// it in place of the copy, then keeps the state for it: its signature file and
// timestamp with signed releases, the earlier state's signature timestamp
// otherwise; unless a state there could not be read, which is left as it
// was. Returns false with *failure set, the copy untouched; when the new
// build's signature file was kept but the build could not be put in place,
// the copy's own (copy_signature, the one the module checked it against)
// is kept again, so that the copy in place still verifies.
bool InstallCopy(base::TempFile* temp, const std::optional<std::string>& copy_signature,
                 Refresh* refresh, Failure* failure) {
  const FetchAnswer& answer = refresh->answer;
  std::string error;
  if (!CheckDownload(temp->fd(), &error)) return Failed(error, failure);
  std::string build;
  if (!base::Sha256OfFile(temp->fd(), &build, &error))
    return Failed("Unable to read the download: " + error, failure);
  if (IsBadBuild(build))
    return Failed("The build " + build + " is recorded bad in " + kBadBuildsPath +
                      "; the copy is left as it is",
                  failure);
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  // Flushed again: the rename may reach the disk before a mode that no sync
  // carried.
  if (::fchmod(temp->fd(), kCopyMode) != 0 || ::fsync(temp->fd()) != 0) {
    int error_number = errno;
    failure->no_space = base::IsNoSpace(error_number);
    return ErrnoFailure("Unable to make the download executable", error_number, &failure->cause);
  }
  // The old copy's signature file, when the state proves it the copy's:
  // the one kept beside the copy may be a newer build's, kept by a refresh
  // that failed after it (whose link of the old copy also moved the copy's
  // change time, so that the state no longer describes it).
  KeptPrevious kept;
  if (SignedReleases() && Describes(*refresh)) kept.signature = refresh->state->signature;
  if (answer.signature && !WriteKeptSignature(*answer.signature, &error, &failure->no_space))
    return Failed(error, failure);
  if (answer.record && answer.record_signature &&
      !WriteKeptRecord(*answer.record, *answer.record_signature, &error, &failure->no_space)) {
    if (answer.signature) PutBackKeptSignature(copy_signature);
    return Failed(error, failure);
  }
  // A revoked copy is no previous copy to fall back to: the one kept stays.
  if (!answer.copy_revoked) LinkPrevious(refresh->copy, build, &kept);
  std::string reason;
  if (!temp->Link(kCopyName, &reason, &failure->no_space)) {
    DropPrevious(&kept);
    if (answer.signature) PutBackKeptSignature(copy_signature);
    return Failed("Unable to put the download in place of /opt/quorvane/.fwick: " + reason,
                  failure);
  }
  PutPreviousInPlace(&kept);
  refresh->result = RefreshResult::kFetched;
  refresh->build = build;
  RefreshState state;
  state.origin = OriginOfAnswer(*refresh);
  state.etag = answer.etag;
  state.last_modified = answer.last_modified;
  if (refresh->state) state.signature_timestamp = refresh->state->signature_timestamp;
  if (answer.signature) {
    state.signature_timestamp = answer.signature_timestamp;
    state.signature = answer.signature;
  }
  if (answer.record) {
    state.record = answer.record;
    state.record_signature = answer.record_signature;
    state.copy_sha256 = answer.copy_sha256;
  }
  struct stat st {};
  // A state there that could not be read may hold a higher floor than the
  // one known here: it stays, describing another copy, until it can be.
  if (refresh->state_unreadable) {
    base::StderrLine("ferrowick: /opt/quorvane/.fwick.state could not be read; left as it was");
    ::fstat(temp->fd(), &st);
  } else {
    KeepState(temp->fd(), std::move(state), &st, refresh);
  }
  refresh->copy = InstalledCopy(*temp, st);
  return true;
}

// The SHA-256 of the file open in copy, or "unknown" when it cannot be read.
std::string BuildOf(const Copy& copy) {
  std::string build, error;
  return base::Sha256OfFile(copy.file.get(), &build, &error) ? build : "unknown";
}

// Why the host did not take the build of the accepted record although it
// was acceptable: its bucket, and the rollout's basis points.
std::string HeldBackText(const FetchAnswer& answer) {
  const std::string bp = "BP " + std::to_string(answer.rollout_bp);
  if (!answer.rollout_bucket) return "held back from the release record's build (" + bp + ")";
  return "held back by the rollout (bucket " + std::to_string(*answer.rollout_bucket) + ", " + bp +
         ")";
}

// Keeps the state for the previous copy just put back as refresh->copy:
// the earlier floor (nothing here lowers it) and record, or the answer's
// record; the signature file put back with it; its SHA-256. A state there
// that could not be read is left as it was.
void KeepPutBackState(Refresh* refresh) {
  const FetchAnswer& answer = refresh->answer;
  Copy& copy = refresh->copy;
  RefreshState state;
  if (refresh->state) {
    state.signature_timestamp = refresh->state->signature_timestamp;
    state.record = refresh->state->record;
    state.record_signature = refresh->state->record_signature;
  }
  if (answer.record && answer.record_signature) {
    state.record = answer.record;
    state.record_signature = answer.record_signature;
  }
  state.origin = OriginOfAnswer(*refresh);
  state.signature = ReadKeptSignature();
  std::string sha256, error;
  if (base::Sha256OfFile(copy.file.get(), &sha256, &error)) state.copy_sha256 = sha256;
  if (refresh->state_unreadable) {
    base::StderrLine("ferrowick: /opt/quorvane/.fwick.state could not be read; left as it was");
    ::fstat(copy.file.get(), &copy.st);
    return;
  }
  KeepState(copy.file.get(), std::move(state), &copy.st, refresh);
}

// Puts refresh->previous back in the copy's place (PutBackPrevious, under
// the refresh lock) and makes it refresh->copy. Returns false with *error
// set, the copies as they were.
bool PutBack(Refresh* refresh, std::string* error) {
  if (!refresh->previous.file.valid()) return base::Failure("no previous copy", error);
  if (!PutBackPrevious(refresh->copy, refresh->previous, error)) return false;
  refresh->copy = std::move(refresh->previous);
  refresh->previous = Copy();
  ::fstat(refresh->copy.file.get(), &refresh->copy.st);
  refresh->put_back = true;
  return true;
}

// The accepted record names the previous copy's build: the record kept,
// the previous copy put back in place of the copy without a download, the
// line holding one blank, and its state kept (result kCurrent). Returns
// false with *failure set.
bool PutBackNamedPrevious(Refresh* refresh, Failure* failure) {
  const FetchAnswer& answer = refresh->answer;
  std::string error;
  if (!answer.record || !answer.record_signature ||
      !WriteKeptRecord(*answer.record, *answer.record_signature, &error, &failure->no_space))
    return Failed(error.empty() ? "The release record was not handed over" : error, failure);
  if (!PutBack(refresh, &error))
    return Failed("Unable to put /opt/quorvane/.fwick.prev back in place: " + error, failure);
  StdoutLine(" ");
  KeepPutBackState(refresh);
  refresh->result = RefreshResult::kCurrent;
  return true;
}

// text with the user information (name and password) of any proxy the
// transfers may have used, the settings' or the environment's, written as
// "***" wherever it appears: what is shown, kept or sent to the journal
// never holds them.
std::string WithoutProxyCredentials(std::string text, const Settings& settings) {
  if (settings.proxy) text = base::WithoutUserInfo(std::move(text), *settings.proxy);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* proxy = std::getenv(name)) text = base::WithoutUserInfo(std::move(text), proxy);
  return text;
}

// The release record's fields of the status: the sequence and expiry the
// module answered (the accepted record's, or the highest kept one's), the
// copy's SHA-256 as the answer or the state describing it has it, and what
// became of a delta from the copy when a build was fetched.
void KeepReleaseFields(const Refresh& refresh, RefreshStatus* status) {
  status->release_fields = true;
  const FetchAnswer& answer = refresh.answer;
  // A delta's cause may name the proxy its transfer went through.
  if (answer.delta) status->delta = WithoutProxyCredentials(*answer.delta, *refresh.settings);
  if (answer.release_sequence > 0) {
    status->release_sequence = answer.release_sequence;
    status->release_expires = UtcTimeText(static_cast<time_t>(answer.release_expires));
  }
  if (!IsTrusted(refresh.copy)) return;
  if (answer.copy_sha256 && refresh.result == RefreshResult::kCurrent)
    status->copy_sha256 = answer.copy_sha256;
  else if (Describes(refresh))
    status->copy_sha256 = refresh.state->copy_sha256;
}

// The status of the attempt (its cause already cleaned), with the copy now
// in place and the state as it stands.
RefreshStatus StatusOf(const Refresh& refresh, const std::string& cause) {
  RefreshStatus status;
  status.last_attempt = ::time(nullptr);
  const bool succeeded =
      refresh.result == RefreshResult::kFetched || refresh.result == RefreshResult::kNotModified ||
      refresh.result == RefreshResult::kCurrent || refresh.result == RefreshResult::kHeldBack;
  status.last_success = succeeded ? UtcTimeText(status.last_attempt) : ReadLastSuccess();
  status.result = ResultName(refresh.result);
  status.cause = cause;
  status.origin = AnsweredOrigin(refresh);
  status.http_status = ShownHttpStatus(refresh.answer.http_status, succeeded);
  if (IsTrusted(refresh.copy)) {
    status.copy_size = static_cast<uint64_t>(refresh.copy.st.st_size);
    if (SignedReleases() && Describes(refresh) && refresh.state->signature)
      status.signature_timestamp = refresh.state->signature_timestamp;
  }
  if (ReleaseRecords()) KeepReleaseFields(refresh, &status);
  if (refresh.answer.held_back) {
    status.rollout_fields = true;
    status.rollout_bucket = refresh.answer.rollout_bucket;
    status.rollout_bp = refresh.answer.rollout_bp;
  }
  for (const AddressCause& address : refresh.answer.causes)
    if (address.address < refresh.origins.size())
      status.causes.emplace_back(refresh.origins[address.address],
                                 WithoutProxyCredentials(address.cause, *refresh.settings));
  // A fallback's "previous" holds until a new copy is put in place.
  if (refresh.put_back) {
    status.running = "previous";
  } else if (refresh.result != RefreshResult::kFetched) {
    std::optional<std::string> before = ReadStatusText();
    if (before) status.running = RunningOf(*before);
  }
  status.bad_builds = ReadBadBuilds();
  return status;
}

// The journal line of the attempt, its cause already cleaned, and its
// priority; not_kept names a status that could not be stored.
std::string JournalLineOf(const Refresh& refresh, const std::string& cause,
                          const std::string& stale_copy_time, const std::string& not_kept,
                          int* priority) {
  const std::string origin = AnsweredOrigin(refresh);
  const std::string shown = base::EscapeControls(cause);
  const std::string from = origin.empty() ? "" : " from " + origin;
  const std::string http = refresh.answer.http_status != 0
                               ? " (HTTP " + std::to_string(refresh.answer.http_status) + ")"
                               : "";
  *priority = LOG_INFO;
  switch (refresh.result) {
    case RefreshResult::kFetched: return "fetched a new copy" + from + http + not_kept;
    case RefreshResult::kNotModified: return "the copy is current" + from + http + not_kept;
    case RefreshResult::kCurrent:
      if (refresh.put_back)
        return "put the previous copy back: the release record (sequence " +
               std::to_string(refresh.answer.release_sequence) + ") names its build" + from + http +
               not_kept;
      return "the copy is current by its release record (sequence " +
             std::to_string(refresh.answer.release_sequence) + ")" + from + http + not_kept;
    case RefreshResult::kHeldBack:
      return HeldBackText(refresh.answer) + ": the copy is kept (release record sequence " +
             std::to_string(refresh.answer.release_sequence) + ")" + from + http + not_kept;
    case RefreshResult::kRevoked: *priority = LOG_WARNING; return shown + not_kept;
    case RefreshResult::kRanStaleCopy:
      *priority = LOG_WARNING;
      return "refresh failed (" + shown + "); running the copy of " + stale_copy_time + not_kept;
    case RefreshResult::kRefused:
      *priority = LOG_WARNING;
      return "refresh refused (" + shown + "); running the copy of " + stale_copy_time + not_kept;
    case RefreshResult::kExpired:
      if (stale_copy_time.empty()) break;
      *priority = LOG_WARNING;
      return "refresh failed, no current release record (" + shown + "); running the copy of " +
             stale_copy_time + not_kept;
    case RefreshResult::kFailed: break;
  }
  *priority = LOG_ERR;
  if (refresh.result == RefreshResult::kExpired)
    return "refresh failed, no current release record: " + shown + not_kept;
  return "refresh failed: " + shown + not_kept;
}

// Records what came of the attempt, its cause already cleaned: the status
// in /opt/quorvane (when the folder is there), then, the refresh lock
// released, one journal line, never waiting for the journal; the status
// then says whether the line went (UpdateStatus). A status that cannot be
// stored is a note on standard error, as a state that cannot be, and is
// named in the journal line too (the second write, after the line, is
// only a note); standard output is left as it was.
// stale_copy_time is the copy's time for a run of the stale copy.
void Record(Refresh* refresh, const std::string& cause, const std::string& stale_copy_time) {
  struct stat folder;
  std::string error;
  const bool folder_there = ::stat(kFolder, &folder) == 0;
  const RefreshStatus written = StatusOf(*refresh, cause);
  const bool kept = !folder_there || WriteStatus(written, &error);
  if (!kept) base::StderrLine("ferrowick: " + base::EscapeControls(error));
  const std::string not_kept = kept ? "" : " (" + base::EscapeControls(error) + ")";
  int priority = LOG_INFO;
  const std::string line = JournalLineOf(*refresh, cause, stale_copy_time, not_kept, &priority);
  // Other starts wait for the lock: none waits for the journal too.
  refresh->lock.Reset();
  RefreshStatus updated = written;
  updated.journal = JournalOutcomeName(SendJournalLine(priority, line));
  if (folder_there && kept && !UpdateStatus(written, updated, &error))
    base::StderrLine("ferrowick: " + base::EscapeControls(error));
}

// After a failed attempt with on_failure = run-copy: true, with
// *copy_time set to the copy's modification time, when no address gave a
// trustworthy answer at all (or, with release records, an address's
// answer was refused or no record was acceptable: whoever can make a
// refresh be refused can as well make it fail) and the trusted copy in
// place (untouched by the attempt) was refreshed no more than stale_limit
// seconds ago, so that it may run; with signed releases only a copy that
// verifies against its kept signature file at the module's end, and that
// the refresh did not find not to verify. A full disk in one of the
// launcher's own steps (failure.no_space) counts as one during the
// download; before the module was asked, a signed copy is unverified.
// A copy too old for stale_limit sets *too_old to the note that says so.
bool MayRunStaleCopy(const Refresh& refresh, const Failure& failure, std::string* copy_time,
                     std::string* too_old) {
  const Settings& settings = *refresh.settings;
  // Cleared until the module is asked.
  const FetchAnswer& answer = refresh.answer;
  const bool covered = failure.no_space || answer.unreachable ||
                       (ReleaseRecords() && (answer.refused || answer.stale));
  if (!refresh.runs_tool || settings.on_failure != FailureMode::kRunCopy || !covered ||
      !IsTrusted(refresh.copy) || (SignedReleases() && !answer.copy_verifies))
    return false;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  *copy_time = UtcTimeText(refresh.copy.st.st_mtim.tv_sec);
  if (IsTooOld(refresh.copy.st.st_mtim, now, settings.stale_limit)) {
    *too_old = "; the copy of " + *copy_time + " is older than stale_limit (" +
               std::to_string(settings.stale_limit) + " seconds), not run";
    return false;
  }
  return true;
}

// The accepted record revokes the copy and its build was not taken (cause,
// cleaned, says why): the previous copy, when it is there and not revoked
// too, is put back in the copy's place (it then runs), the record kept when
// the answer holds it, the state kept, the result kRevoked recorded with a
// line on standard error; otherwise the start ends without running the
// tool (EndNotRun), its cause naming the revocation.
void FallBackFromRevoked(Refresh* refresh, const std::string& cause) {
  const FetchAnswer& answer = refresh->answer;
  const std::string revoked =
      "the copy (build " + BuildOf(refresh->copy) + ") is revoked by the release record; " + cause;
  std::string error;
  if (answer.previous_revoked) error = "the previous copy is revoked too";
  if (error.empty() && answer.record && answer.record_signature &&
      !WriteKeptRecord(*answer.record, *answer.record_signature, &error, nullptr))
    base::StderrLine("ferrowick: " + base::EscapeControls(error));
  if (answer.previous_revoked || !PutBack(refresh, &error)) {
    const std::string not_run = revoked + "; " + error + ", not run";
    ReportCause(not_run);
    EndNotRun(not_run, kFetchFailed, &refresh->copy);
  }
  // Held back, the refresh itself succeeded.
  StdoutLine(answer.held_back ? " " : kFetchFailed);
  KeepPutBackState(refresh);
  refresh->result = RefreshResult::kRevoked;
  const std::string line = revoked + "; the previous copy put back in its place";
  base::StderrLine("ferrowick: " + base::EscapeControls(line));
  Record(refresh, line, "");
}

// Ends a failed attempt, whose file is gone already: the cause cleaned of
// the proxy's credentials and reported (escaped) on standard error, then,
// when the copy may still run (MayRunStaleCopy), the failure's line, the
// note that the stale copy runs and the record, and returns; otherwise the
// record, then the failure's line on standard output and status 1.
void EndFailedAttempt(Refresh* refresh, const Failure& failure) {
  std::string cause = WithoutProxyCredentials(failure.cause, *refresh->settings);
  if (refresh->asked && refresh->answer.copy_revoked && IsTrusted(refresh->copy))
    return FallBackFromRevoked(refresh, cause);
  std::string copy_time;
  std::string too_old;
  const bool stale = ReleaseRecords() && refresh->asked && refresh->answer.stale;
  const bool runs_stale_copy = MayRunStaleCopy(*refresh, failure, &copy_time, &too_old);
  cause += too_old;
  ReportCause(cause);
  if (!runs_stale_copy) {
    refresh->result = stale ? RefreshResult::kExpired : RefreshResult::kFailed;
    Record(refresh, cause, "");
    base::Fatal(failure.line);
  }
  StdoutLine(kFetchFailed);
  base::StderrLine("ferrowick: refresh failed (" + base::EscapeControls(cause) +
                   "); running the copy of " + copy_time);
  const bool full_or_unreachable = failure.no_space || refresh->answer.unreachable;
  refresh->result = stale                 ? RefreshResult::kExpired
                    : full_or_unreachable ? RefreshResult::kRanStaleCopy
                                          : RefreshResult::kRefused;
  Record(refresh, cause, copy_time);
}

// Opens the settings' ca_file for the refresh into *file through folders
// only root can change. Returns false with *failure set when it cannot be
// opened, and, for a file or a folder or link on the way that others can
// change, with the line "ERROR: <path> must be owned by root and not
// writable by group or others".
bool OpenCaFile(const std::string& path, ScopedFd* file, Failure* failure) {
  struct stat st;
  std::string reason;
  switch (base::OpenTrustedFile(path, base::kTrustRootOnly, O_RDONLY | O_NONBLOCK, file, &st,
                                &reason)) {
    case base::TrustOutcome::kOpened: return true;
    case base::TrustOutcome::kMissing:
      return ErrnoFailure("Unable to open the CA file", path, ENOENT, &failure->cause);
    case base::TrustOutcome::kRefused: return Failed(reason, failure, "ERROR: " + reason);
    case base::TrustOutcome::kFailed: break;
  }
  return Failed("Unable to open the CA file " + path + ": " + reason, failure);
}

// The index in refresh.origins of the origin the state's validators came
// from (the built-in one for a state that names none), or the number of
// origins when it is no longer listed.
size_t ValidatorsFrom(const Refresh& refresh) {
  const std::string& origin = refresh.state->origin ? *refresh.state->origin : refresh.origins[0];
  size_t index = 0;
  while (index < refresh.origins.size() && refresh.origins[index] != origin) ++index;
  return index;
}

// The module's rollout mode for the settings' mode.
int RolloutOf(RolloutMode mode) {
  switch (mode) {
    case RolloutMode::kEarly: return FERROWICK_ROLLOUT_EARLY;
    case RolloutMode::kLate: return FERROWICK_ROLLOUT_LATE;
    case RolloutMode::kFollow: break;
  }
  return FERROWICK_ROLLOUT_FOLLOW;
}

// With release records, the request's channel keys and the floor's inputs
// (fetch/release_record.hpp): the state's record, whatever the state
// describes (an authentic record can only raise the floor), the one kept
// beside the copy, and the copy's SHA-256 when the state describes it; and
// what the rollout and revocation need (fetch/rollout.hpp): the host id
// (ReadHostId), the settings' rollout mode, the previous copy judged with
// its signature file, and the builds recorded bad.
void PlanRecords(const Refresh& refresh, FetchRequest* request) {
  request->channel_keys = base::kChannelPublicKeys;
  if (refresh.state) {
    request->state_record = refresh.state->record;
    request->state_record_signature = refresh.state->record_signature;
  }
  KeptRecord kept = ReadKeptRecord();
  request->kept_record = std::move(kept.record);
  request->kept_record_signature = std::move(kept.signature);
  if (Describes(refresh)) request->copy_sha256 = refresh.state->copy_sha256;
  request->host_id = ReadHostId();
  request->rollout = RolloutOf(refresh.settings->rollout);
  if (refresh.previous.file.valid()) {
    request->previous_fd = refresh.previous.file.get();
    request->previous_signature =
        ReadRootOnlyFile(kPreviousSignaturePath, FERROWICK_FETCH_SIGNATURE_SIZE);
  }
  request->bad_builds = FormatBadBuilds(ReadBadBuilds());
}

// The request for refresh, its body to go to fd and its CA file open on
// ca_file (-1: none). The validators are those of the origin they came
// from, sent to it alone, when the state describes the copy; a state whose
// origin is no longer listed gives a full fetch. Sets *conditional to
// whether validators are sent. With signed releases, the module is given
// the floor's inputs (ferrowick/release_policy.hpp): the state's floor,
// whatever the state describes, and the copy in place with its signature
// file (the state's when it describes the copy, the one kept beside it
// otherwise).
FetchRequest PlanRequest(const Refresh& refresh, int fd, int ca_file, bool* conditional) {
  const Settings& settings = *refresh.settings;
  FetchRequest request;
  request.url = refresh.origins[0] + refresh.path;
  for (size_t i = 1; i < refresh.origins.size(); ++i)
    request.mirror_urls.push_back(refresh.origins[i] + refresh.path);
  request.fd = fd;
  request.public_keys = base::kReleasePublicKeys;
  const bool describes = Describes(refresh);
  const size_t validators_from = describes ? ValidatorsFrom(refresh) : 0;
  *conditional =
      describes && IsConditional(*refresh.state) && validators_from < refresh.origins.size();
  if (*conditional) {
    request.if_none_match = refresh.state->etag;
    request.if_modified_since = refresh.state->last_modified;
    request.validators_from = validators_from;
  }
  if (refresh.state && refresh.state->signature_timestamp)
    request.rollback_floor = *refresh.state->signature_timestamp;
  if (IsTrusted(refresh.copy) && SignedReleases()) {
    request.copy_fd = refresh.copy.file.get();
    request.copy_signature =
        describes && refresh.state->signature ? refresh.state->signature : ReadKeptSignature();
  }
  if (ReleaseRecords()) PlanRecords(refresh, &request);
  request.proxy = settings.proxy;
  request.no_proxy = settings.no_proxy;
  request.retries = settings.retries;
  request.deadline = settings.deadline;
  // The file judged is the one read.
  if (ca_file >= 0) request.ca_file = "/proc/self/fd/" + std::to_string(ca_file);
  return request;
}

// error of a failed fetch as the operator can act on it: the CA file
// named by its own path rather than the descriptor the module was given,
// and, for a TLS failure through an https:// proxy, the proxy named (a
// proxy that speaks plain HTTP on its port answers the TLS handshake with
// text, which OpenSSL reports without naming the proxy).
std::string ExplainedFetchError(std::string error, const FetchRequest& request,
                                const Settings& settings) {
  if (request.ca_file && settings.ca_file)
    for (size_t at; (at = error.find(*request.ca_file)) != std::string::npos;)
      error.replace(at, request.ca_file->size(), *settings.ca_file);
  const bool tls_failure = error.find("SSL") != std::string::npos ||
                           error.find("TLS") != std::string::npos ||
                           error.find("wrong version number") != std::string::npos;
  if (settings.proxy && settings.proxy->starts_with("https://") && tls_failure)
    error += " (through the https:// proxy " + WithoutProxyCredentials(*settings.proxy, settings) +
             ": does it speak TLS on its port? A plain HTTP proxy is given as http://)";
  return error;
}

// Applies a successful answer whose fetch went to temp: a new copy
// installed, the copy renewed (current, held back or a 304), or the
// previous copy put back. Returns false with *failure set.
bool ApplyAnswer(base::TempFile* temp, const std::optional<std::string>& copy_signature,
                 Refresh* refresh, Failure* failure) {
  const FetchAnswer& answer = refresh->answer;
  if (answer.current) return RenewCurrent(refresh, RefreshResult::kCurrent, failure);
  if (answer.previous_current) return PutBackNamedPrevious(refresh, failure);
  if (answer.held_back && answer.copy_revoked) return Failed(HeldBackText(answer), failure);
  if (answer.held_back) return RenewCurrent(refresh, RefreshResult::kHeldBack, failure);
  if (!answer.not_modified) return InstallCopy(temp, copy_signature, refresh, failure);
  return RenewCopy(refresh, failure);
}

// One attempt: the folder checked, the state read, the module checked, the
// CA file judged and the temporary file made (before it, so that a refusal
// leaves nothing of the fetch), then the request planned, asked, and the
// answer applied: a new copy installed or the one in place renewed. The
// module tries the mirrors after the built-in origin and judges signed
// releases: it refuses one older than the floor or signed more than a day
// ahead of the clock, and a 304 for a copy that no longer verifies against
// its signature (changed in place since), fetching the build whole
// instead. Returns false with *failure set on any failure: the copy is
// then as it was and nothing of the fetch is left once this returns, as
// the file it streamed into never got a name, also when a signal ends the
// launcher meanwhile (where /opt/quorvane has no unnamed files, the named
// one that stands in is removed, or swept by the next refresh after a
// signal).
bool Attempt(Refresh* refresh, Failure* failure) {
  struct stat st;
  if (::stat(kFolder, &st) != 0) {
    int error_number = errno;
    return Failed(std::string(kFolder) + ": " + ErrnoText(error_number), failure,
                  "ERROR: /opt/quorvane directory does not exist");
  }
  // Read first, so that the status of any failure names the copy's
  // signature.
  refresh->state = ReadState(&refresh->state_unreadable);
  ferrowick_fetch_fn fetch = nullptr;
  std::string error;
  bool refused = false;
  if (!LoadFetchModule(&fetch, &error, &refused))
    return Failed(error, failure, refused ? "ERROR: " + error : kFetchFailed);
  const Settings& settings = *refresh->settings;
  ScopedFd ca_file;
  if (settings.ca_file && !OpenCaFile(*settings.ca_file, &ca_file, failure)) return false;
  base::TempFile temp;
  if (!MakeTempFile(kCopyTempPrefix, &temp, &error, &failure->no_space))
    return Failed(error, failure);
  if (ReleaseRecords() && IsTrusted(refresh->copy)) refresh->previous = OpenPrevious();

  bool conditional = false;
  const FetchRequest request =
      PlanRequest(*refresh, temp.fd(), settings.ca_file ? ca_file.get() : -1, &conditional);
  refresh->asked = true;
  FetchAnswer& answer = refresh->answer;
  const bool fetched = FetchWithModule(fetch, request, &answer, &error);
  if (answer.copy_refused)
    base::StderrLine("ferrowick: " + *answer.copy_refused + "; fetching the build whole");
  if (!fetched) return Failed(ExplainedFetchError(error, request, settings), failure);

  if (answer.not_modified && (!conditional || answer.answered != request.validators_from))
    return Failed("A 304 answer to a request without validators", failure);
  if (!ApplyAnswer(&temp, request.copy_signature, refresh, failure)) return false;
  if (answer.previous_revoked &&
      (refresh->result != RefreshResult::kFetched || answer.copy_revoked))
    RemovePrevious();
  return true;
}

}  // namespace

const char* ResultName(RefreshResult result) {
  switch (result) {
    case RefreshResult::kFetched: return "fetched";
    case RefreshResult::kNotModified: return "not-modified";
    case RefreshResult::kRanStaleCopy: return "ran-stale-copy";
    case RefreshResult::kCurrent: return "current";
    case RefreshResult::kExpired: return "expired";
    case RefreshResult::kRefused: return "refused";
    case RefreshResult::kHeldBack: return "held-back";
    case RefreshResult::kRevoked: return "revoked";
    case RefreshResult::kFailed: break;
  }
  return "failed";
}

bool SignedReleases() { return base::kReleasePublicKeys[0] != '\0'; }

JournalOutcome JournalLine(int priority, const std::string& line) {
  return SendJournalLine(priority, line);
}
bool ReleaseRecords() { return SignedReleases() && base::kChannelPublicKeys[0] != '\0'; }

void download_file(const std::string& build_path, const Settings& settings, Refresh* refresh) {
  if (refresh->runs_tool) StdoutLine("Downloading latest version before executing");
  refresh->settings = &settings;
  refresh->origins = {QV_ARTIFACT_BASE_URL};
  refresh->origins.insert(refresh->origins.end(), settings.mirrors.begin(), settings.mirrors.end());
  refresh->path = build_path;
  Failure failure;
  if (Attempt(refresh, &failure))
    Record(refresh, "", "");
  else
    EndFailedAttempt(refresh, failure);
}

void RefuseWithoutCopy(const Copy& copy) {
  if (IsTrusted(copy)) return;
  constexpr char kCause[] = "refresh = never and no copy";
  ReportCause(kCause);
  EndNotRun(kCause, kFetchFailed, &copy);
}

}  // namespace ferrowick
