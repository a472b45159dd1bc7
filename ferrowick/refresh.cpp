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
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/io.hpp"
#include "base/escape.hpp"
#include "base/messages.hpp"
#include "base/release_keys.hpp"
#include "base/safe_file.hpp"
#include "base/temp_file.hpp"
#include "ferrowick/fetch_loader.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/state.hpp"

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
               std::string* error) {
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  if (::futimens(copy, nullptr) != 0)
    return ErrnoFailure("Unable to renew the modification time of /opt/quorvane/.fwick", errno,
                        error);
  RefreshState renewed = state;
  if (answer.etag) renewed.etag = answer.etag;
  if (answer.last_modified) renewed.last_modified = answer.last_modified;
  KeepState(copy, renewed);
  return true;
}

// The answer was a new build, in temp: checks it, writes the line holding
// one blank, gives it mode 0755, keeps its signature file beside it with
// signed releases (a build whose signature cannot be kept is not put in
// place, as the floor would not outlive a lost state) and puts it in place
// of the copy, then keeps the state for it: its signature file and
// timestamp with signed releases, the earlier state's signature timestamp
// otherwise; unless previous_unreadable (a state there that could not be
// read), which is left as it was. Returns false with *error set, the copy
// untouched.
bool InstallCopy(base::TempFile* temp, const FetchAnswer& answer,
                 const std::optional<RefreshState>& previous, bool previous_unreadable,
                 std::string* error) {
  if (!CheckDownload(temp->fd(), error)) return false;
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  if (::fchmod(temp->fd(), kCopyMode) != 0)
    return ErrnoFailure("Unable to make the download executable", errno, error);
  if (answer.signature && !WriteKeptSignature(*answer.signature, error)) return false;
  std::string reason;
  if (!temp->Link(kCopyName, &reason)) {
    *error = "Unable to put the download in place of /opt/quorvane/.fwick: " + reason;
    return false;
  }
  RefreshState state;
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

// Fetches url through the module's entry point, conditionally when the copy
// in place is known, and renews or replaces the copy. The module judges
// signed releases: it refuses one older than the floor (above) or signed
// more than a day ahead of the clock, and a 304 for a copy that no longer
// verifies against its signature (changed in place since), fetching the
// build whole instead. Returns false with *error set on any failure: the
// copy is then as it was and nothing of the fetch is left, as the file it
// streamed into never got a name, also when a signal ends the launcher
// meanwhile (where /opt/quorvane has no unnamed files, the named one that
// stands in is removed, or swept by the next refresh after a signal).
bool RefreshCopy(ferrowick_fetch_fn fetch, const std::string& url, std::string* error) {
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
  const bool known = describes && IsConditional(*state);
  FetchRequest request;
  request.url = url;
  request.fd = temp.fd();
  request.public_keys = base::kReleasePublicKeys;
  if (state && state->signature_timestamp) request.rollback_floor = *state->signature_timestamp;
  if (known) {
    request.if_none_match = state->etag;
    request.if_modified_since = state->last_modified;
  }
  if (trusted_copy && SignedReleases()) {
    request.copy_fd = copy.get();
    request.copy_signature = describes && state->signature ? state->signature : ReadKeptSignature();
  }
  FetchAnswer answer;
  bool fetched = FetchWithModule(fetch, request, &answer, error);
  if (answer.copy_refused)
    base::StderrLine("ferrowick: " + *answer.copy_refused + "; fetching the build whole");
  if (!fetched) return false;
  if (!answer.not_modified) return InstallCopy(&temp, answer, state, state_unreadable, error);
  if (!known) {
    *error = "A 304 answer to a request without validators";
    return false;
  }
  return RenewCopy(copy.get(), *state, answer, error);
}

}  // namespace

void download_file(const std::string& source_url) {
  StdoutLine("Downloading latest version before executing");
  struct stat st;
  if (::stat(kFolder, &st) != 0) {
    int error_number = errno;
    ReportCause(std::string(kFolder) + ": " + ErrnoText(error_number));
    Fatal("ERROR: /opt/quorvane directory does not exist");
  }
  // Loaded before the temporary file exists: a refusal ends the process
  // with nothing of the fetch to remove.
  ferrowick_fetch_fn fetch = nullptr;
  std::string error;
  bool refused = false;
  if (!LoadFetchModule(&fetch, &error, &refused)) {
    ReportCause(error);
    Fatal(refused ? "ERROR: " + error : kFetchFailed);
  }
  if (!RefreshCopy(fetch, source_url, &error)) {
    ReportCause(error);
    Fatal(kFetchFailed);
  }
}

}  // namespace ferrowick
