#include "base/trusted_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/messages.hpp"
#include "base/safe_path.hpp"

namespace base {
namespace {

TrustOutcome Refuse(std::string_view name, ScopedFd* file, std::string* error) {
  file->Reset();
  *error = RootOnlyRefusal(name);
  return TrustOutcome::kRefused;
}

// True when st passes the rule of flags for the file itself.
bool PassesFileRule(const struct stat& st, unsigned flags) {
  bool root_only =
      (flags & kTrustRootOnly) != 0 || ((flags & kTrustRootOnlyAsRoot) != 0 && ::geteuid() == 0);
  if (root_only) return IsRootOnlyFile(st);
  if ((flags & kTrustRootOnlyAsRoot) != 0) return S_ISREG(st.st_mode);
  return true;
}

// Opens path as a process that is not root does for kTrustRootOnlyAsRoot:
// without the walk, a link at the end refused.
TrustOutcome OpenPlain(const std::string& path, int open_flags, ScopedFd* file,
                       std::string* error) {
  file->Reset(OpenAt(AT_FDCWD, path.c_str(), open_flags | O_NOFOLLOW));
  if (file->valid()) return TrustOutcome::kOpened;
  int error_number = errno;
  if (error_number == ENOENT) return TrustOutcome::kMissing;
  if (error_number == ELOOP) return Refuse(path, file, error);
  *error = path + ": " + ErrnoText(error_number);
  return TrustOutcome::kFailed;
}

// Opens path through the walk of OpenSafePath.
TrustOutcome OpenWalked(const std::string& path, unsigned flags, int open_flags, ScopedFd* file,
                        std::string* error) {
  std::string unsafe;
  const bool follow_last = (flags & kTrustNoFollowLast) == 0;
  switch (OpenSafePath(path, open_flags, file, &unsafe, error, follow_last)) {
    case PathOutcome::kOpened: return TrustOutcome::kOpened;
    case PathOutcome::kMissing: return TrustOutcome::kMissing;
    case PathOutcome::kUnsafe: return Refuse(unsafe, file, error);
    case PathOutcome::kFailed: break;
  }
  file->Reset();
  return TrustOutcome::kFailed;
}

}  // namespace

TrustOutcome OpenTrustedFile(const std::string& path, unsigned flags, int open_flags,
                             ScopedFd* file, struct stat* st, std::string* error) {
  const bool plain = (flags & kTrustRootOnlyAsRoot) != 0 && ::geteuid() != 0;
  TrustOutcome opened = plain ? OpenPlain(path, open_flags, file, error)
                              : OpenWalked(path, flags, open_flags, file, error);
  if (opened != TrustOutcome::kOpened) return opened;
  if (::fstat(file->get(), st) != 0) {
    int error_number = errno;
    file->Reset();
    *error = path + ": " + ErrnoText(error_number);
    return TrustOutcome::kFailed;
  }
  if (!PassesFileRule(*st, flags)) return Refuse(path, file, error);
  return TrustOutcome::kOpened;
}

}  // namespace base
