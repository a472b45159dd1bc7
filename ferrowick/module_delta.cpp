#include "ferrowick/module_delta.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/temp_file.hpp"
#include "ferrowick/launcher.hpp"
#include "fetch/delta.hpp"
#include "fetch/naming.hpp"

namespace ferrowick {
namespace {

// The delta's file: read and written by root alone, and never named but
// where the folder has no unnamed files.
constexpr mode_t kDeltaFileMode = 0600;

// Opens *file, a new unnamed file beside the copy. Returns false with
// *cause set.
bool OpenDeltaFile(base::TempFile* file, std::string* cause) {
  base::ScopedFd folder(base::OpenAt(AT_FDCWD, kFolder, O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return base::ErrnoFailure("Unable to open", kFolder, errno, cause);
  std::string reason;
  if (!file->Open(folder.get(), kDeltaTempPrefix, kDeltaFileMode, &reason))
    return base::Failure("Unable to make the delta's file: " + reason, cause);
  return true;
}

// Streams the delta at url into fd, bound by its length of record; its
// SHA-256, checked against the record before a byte is decoded, proves it
// whole. Returns false with *cause set.
bool FetchDeltaFile(fetch::Session* session, const std::string& url, const fetch::Delta& delta,
                    int fd, std::string* cause) {
  fetch::FetchOptions options;
  options.check_space = true;
  options.max_size = delta.size;
  options.proven_whole_by_caller = true;
  fetch::FetchResult answer;
  std::string description;
  if (session->FetchToFd(url, fd, options, &answer, &description) == fetch::FetchOutcome::kFetched)
    return true;
  return base::Failure("the delta: " + description, cause);
}

// The whole of a delta's use for request, delta listed: the signature file,
// the delta, its checks and decoding, the result's checks and its sync.
// Returns false with built->cause set.
bool MakeBuild(const DeltaRequest& request, const fetch::Delta& delta, DeltaBuild* built) {
  std::string* cause = &built->cause;
  // First, as for a whole build: a release without one fails before the
  // delta moves.
  fetch::FetchResult answer;
  if (fetch::FetchSignatureFile(request.session, fetch::SignatureUrl(request.url),
                                &built->signature, &answer, cause) != fetch::FetchOutcome::kFetched)
    return false;
  base::TempFile file;
  if (!OpenDeltaFile(&file, cause) ||
      !FetchDeltaFile(request.session, fetch::DeltaUrl(request.url, delta.from_sha256), delta,
                      file.fd(), cause) ||
      !fetch::ApplyDelta(request.copy_fd, file.fd(), delta, *request.record, request.out_fd, cause))
    return false;
  if (!fetch::VerifyFileSignature(request.out_fd, built->signature, *request.keys,
                                  fetch::StoredName(request.url), &built->timestamp, cause))
    return false;
  if (::fsync(request.out_fd) != 0)
    return base::ErrnoFailure("Unable to flush the build", errno, cause);
  return true;
}

}  // namespace

DeltaUse BuildFromDelta(const DeltaRequest& request, DeltaBuild* built) {
  if (request.copy_fd < 0 || !request.copy_sha256) return DeltaUse::kNone;
  const std::optional<fetch::Delta> delta = fetch::FindDelta(*request.record, *request.copy_sha256);
  if (!delta) return DeltaUse::kNone;
  built->delta_size = delta->size;
  if (MakeBuild(request, *delta, built)) return DeltaUse::kUsed;
  if (::ftruncate(request.out_fd, 0) != 0 || ::lseek(request.out_fd, 0, SEEK_SET) != 0) {
    int error_number = errno;
    built->cause += "; Unable to empty the download's file: " + base::ErrnoText(error_number);
  }
  return DeltaUse::kNotUsed;
}

std::string DeltaText(DeltaUse use, std::uint64_t delta_size, std::uint64_t build_size,
                      const std::string& cause) {
  switch (use) {
    case DeltaUse::kUsed:
      return "used (" + std::to_string(delta_size) + " of " + std::to_string(build_size) +
             " bytes)";
    case DeltaUse::kNotUsed: return "not used: " + cause;
    case DeltaUse::kNone: break;
  }
  return "none from the copy";
}

}  // namespace ferrowick
