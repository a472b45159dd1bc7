// The refresh of the copy: conditional when the copy in place is the one
// the refresh state describes, otherwise a whole new copy through a
// temporary file that replaces the old one only once it is complete and
// checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/config.hpp"
#include "base/escape.hpp"
#include "base/messages.hpp"
#include "ferrowick/fetch_loader.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/signals.hpp"
#include "ferrowick/state.hpp"

namespace ferrowick {
namespace {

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
// The keys that sign releases; when there are none, releases are taken
// unsigned.
constexpr char kPublicKeys[] = QV_RELEASE_PUBLIC_KEYS;
constexpr bool kSignedReleases = kPublicKeys[0] != '\0';

// Sets *error to what failed and the description of error_number (read
// right after the failing call), and returns false.
bool Failure(const char* what, int error_number, std::string* error) {
  *error = std::string(what) + ": " + ErrnoText(error_number);
  return false;
}

// Read by the signal handler: the temporary file of the fetch under way
// (empty when there is none).
char g_temp_path[sizeof kCopyTempTemplate];

// Removes the unfinished fetch; the signal then ends the launcher with its
// default action once the handler returns (SA_RESETHAND).
void RemoveTempAndDie(int sig) {
  if (g_temp_path[0] != '\0') ::unlink(g_temp_path);
  ::raise(sig);
}

// The fetch's temporary file beside the copy, created exclusively with mode
// 0600; removed when it goes unless it was renamed into place.
struct TempFile {
  ScopedFd fd;
  ~TempFile() {
    fd.Reset();
    if (g_temp_path[0] != '\0') ::unlink(g_temp_path);
    g_temp_path[0] = '\0';
  }
  bool Create(std::string* error) {
    std::memcpy(g_temp_path, kCopyTempTemplate, sizeof kCopyTempTemplate);
    fd.Reset(::mkostemp(g_temp_path, O_CLOEXEC));
    if (fd.valid()) return true;
    int error_number = errno;
    g_temp_path[0] = '\0';
    return Failure("Unable to create a file in /opt/quorvane", error_number, error);
  }
};

// Writes the cause of a failed refresh as one line on standard error, where
// an administrator looks for it, its control characters escaped; standard
// output keeps its own lines.
void ReportCause(const std::string& cause) {
  base::WriteAll(STDERR_FILENO, "ferrowick: refresh failed: " + base::EscapeControls(cause) + "\n");
}

// True when state describes the copy in place, a trusted file, and holds a
// validator to send (and, with signed releases, the copy's signature file);
// *copy is then that file, open. Otherwise the refresh is a full one.
bool IsKnownCopy(const std::optional<RefreshState>& state, ScopedFd* copy) {
  if (!state || (!state->etag && !state->last_modified)) return false;
  if (kSignedReleases && !state->signature) return false;
  ScopedFd file(::open(kCopyPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !IsTrustedCopy(st) ||
      state->copy != IdentityOf(st))
    return false;
  *copy = std::move(file);
  return true;
}

// Keeps state for the copy just put in place or renewed. A state that
// cannot be stored is removed, so that the next refresh is a full one; the
// refresh itself has succeeded, so this only writes a note on standard
// error.
void KeepState(const RefreshState& state) {
  std::string error;
  if (WriteState(state, &error)) return;
  ::unlink(kStatePath);
  base::WriteAll(STDERR_FILENO, "ferrowick: " + error + "\n");
}

// Every check of a fetched file before it may replace the copy: the kernel
// must be able to run it and, with signed releases, its signature (verified
// by the module as the body streamed) must be no older than the last one
// accepted, so that an older release cannot be put back. The same release
// again (an equal timestamp) passes. Returns false with *error set.
bool CheckDownload(int fd, const FetchAnswer& answer, const std::optional<RefreshState>& previous,
                   std::string* error) {
  char start[kProgramStartSize];
  ssize_t n;
  while ((n = ::pread(fd, start, sizeof start, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    int error_number = errno;
    return Failure("Unable to read the download", error_number, error);
  }
  if (n == 0) {
    *error = "Not a program: the answer is empty";
    return false;
  }
  if (!StartsAsProgram(std::string_view(start, static_cast<size_t>(n)))) {
    *error = "Not a program: the answer begins with neither an ELF header nor \"#!\"";
    return false;
  }
  if (!kSignedReleases) return true;
  if (!answer.signature) {
    *error = "signature: the download module returned no verified signature";
    return false;
  }
  if (previous && previous->signature_timestamp &&
      answer.signature_timestamp < *previous->signature_timestamp) {
    *error = "signature: timestamp " + std::to_string(answer.signature_timestamp) +
             " is older than " + std::to_string(*previous->signature_timestamp) +
             ", the last accepted: a downgrade, refused";
    return false;
  }
  return true;
}

// The answer was a 304: the copy in place is the current build. Writes the
// line holding one blank, renews its modification time and the state (with
// the validators the 304 carried, the earlier ones otherwise); a state that
// would not change is left as it is, so that a refresh that finds nothing
// new writes nothing but the copy's time. Returns false with *error set.
bool RenewCopy(int copy, const RefreshState& state, const FetchAnswer& answer,
               std::string* error) {
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  if (::futimens(copy, nullptr) != 0) {
    int error_number = errno;
    return Failure("Unable to renew the modification time of /opt/quorvane/.fwick", error_number,
                   error);
  }
  RefreshState renewed = state;
  if (answer.etag) renewed.etag = answer.etag;
  if (answer.last_modified) renewed.last_modified = answer.last_modified;
  if (renewed != state) KeepState(renewed);
  return true;
}

// The answer was a new build, in temp: checks it, writes the line holding
// one blank, gives it mode 0755 and renames it over the copy, then keeps
// the state for it: its signature file and timestamp with signed releases,
// the earlier state's signature timestamp otherwise. Returns false with
// *error set, the copy untouched.
bool InstallCopy(TempFile* temp, const FetchAnswer& answer,
                 const std::optional<RefreshState>& previous, std::string* error) {
  if (!CheckDownload(temp->fd.get(), answer, previous, error)) return false;
  // Exact on purpose: a line holding one blank, not an empty line.
  StdoutLine(" ");
  struct stat st;
  if (::fchmod(temp->fd.get(), kCopyMode) != 0) {
    int error_number = errno;
    return Failure("Unable to make the download executable", error_number, error);
  }
  if (::fstat(temp->fd.get(), &st) != 0 || !temp->fd.Close()) {
    int error_number = errno;
    return Failure("Unable to store the download", error_number, error);
  }
  if (::rename(g_temp_path, kCopyPath) != 0) {
    int error_number = errno;
    return Failure("Unable to put the download in place of /opt/quorvane/.fwick", error_number,
                   error);
  }
  g_temp_path[0] = '\0';
  SyncFolder();
  RefreshState state;
  state.etag = answer.etag;
  state.last_modified = answer.last_modified;
  state.copy = IdentityOf(st);
  if (previous) state.signature_timestamp = previous->signature_timestamp;
  if (answer.signature) {
    state.signature_timestamp = answer.signature_timestamp;
    state.signature = answer.signature;
  }
  KeepState(state);
  return true;
}

// Fetches url through the module's entry point, conditionally when the copy
// in place is known, and renews or replaces the copy. A 304 for a copy
// that no longer verifies against its signature (changed in place since)
// is refused, and the build fetched whole instead. Returns false with
// *error set on any failure: the copy is then as it was and the temporary
// file removed (also when a signal ends the launcher meanwhile).
bool RefreshCopy(ferrowick_fetch_fn fetch, const std::string& url, std::string* error) {
  ScopedSignals signals;
  TempFile temp;
  if (!temp.Create(error)) return false;
  for (int sig : kWatchedSignals) signals.Set(sig, RemoveTempAndDie, SA_RESETHAND);
  std::optional<RefreshState> state = ReadState();
  ScopedFd copy;
  bool known = IsKnownCopy(state, &copy);
  FetchRequest request;
  request.url = url;
  request.fd = temp.fd.get();
  request.public_keys = kPublicKeys;
  if (known) {
    request.if_none_match = state->etag;
    request.if_modified_since = state->last_modified;
    request.copy_fd = copy.get();
    request.copy_signature = state->signature;
  }
  FetchAnswer answer;
  bool copy_unverified = false;
  if (!FetchWithModule(fetch, request, &answer, error, &copy_unverified)) {
    if (!copy_unverified) return false;
    // Nothing was written to temp: the same fetch again, unconditional.
    base::WriteAll(STDERR_FILENO, "ferrowick: " + *error + "; fetching the build whole\n");
    known = false;
    request.if_none_match.reset();
    request.if_modified_since.reset();
    request.copy_fd = -1;
    request.copy_signature.reset();
    if (!FetchWithModule(fetch, request, &answer, error, &copy_unverified)) return false;
  }
  if (!answer.not_modified) return InstallCopy(&temp, answer, state, error);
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
