// The one way to open a file that root runs, loads or believes: through the
// walk of base::OpenSafePath (every folder and link on the way root's), with
// the root-only rule (base::IsRootOnlyFile) on what it opens, and the one
// message that refuses either. Modelled on systemd's chase(): what is
// judged on the way, and how strictly, is given as flags.
#ifndef BASE_TRUSTED_FILE_HPP_
#define BASE_TRUSTED_FILE_HPP_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/safe_file.hpp"

namespace base {

// What OpenTrustedFile judges beyond the folders and links on the way.
enum TrustFlags : unsigned {
  // The file itself may be anything the walk opens; the caller judges its
  // stat result.
  kTrustAnyFile = 0,
  // What is opened must be a regular file that only root can change
  // (IsRootOnlyFile).
  kTrustRootOnly = 1u << 0,
  // As kTrustRootOnly when the process runs as root; otherwise any regular
  // file is taken, opened without the walk (its last component not
  // followed): to anyone but root, root's folders are no safer than the
  // caller's own.
  kTrustRootOnlyAsRoot = 1u << 1,
  // The last component is not followed when it is a symbolic link: a link
  // there is refused, as a file that is not root's.
  kTrustNoFollowLast = 1u << 2,
};

// What OpenTrustedFile found.
enum class TrustOutcome {
  kOpened,   // *file is open, *st its stat result
  kMissing,  // nothing at a name on the way, or at the end (ENOENT)
  kRefused,  // *error is RootOnlyRefusal (base/safe_file.hpp) of the path or of what fails on the
             // way
  kFailed,   // *error says why: "<the path as reached>: <description>"
};

// Opens the file at the absolute path into *file through OpenSafePath with
// open_flags (O_NOFOLLOW and O_CLOEXEC added; a caller that must not wait
// on a FIFO or a device gives O_NONBLOCK), sets *st to its stat result, and
// judges it by flags (TrustFlags, or-ed). A folder or link on the way that
// others can change is refused under its own name, the file under path.
// On kRefused and kFailed, *file is closed and *error set.
TrustOutcome OpenTrustedFile(const std::string& path, unsigned flags, int open_flags,
                             ScopedFd* file, struct stat* st, std::string* error);

}  // namespace base

#endif  // BASE_TRUSTED_FILE_HPP_
