// Paths that root may trust: the rule for a folder on the way (pure), and
// the walk that opens what a path leads to one component at a time, each
// folder and link judged on its open descriptor, so that what was judged is
// what is opened whatever changes afterwards.
#ifndef BASE_SAFE_PATH_HPP_
#define BASE_SAFE_PATH_HPP_

#include <sys/stat.h>

#include <string>

#include "base/fd.hpp"
#include "base/safe_file.hpp"

namespace base {

// True when st describes a folder in which nobody but root can change what
// a name owned by root leads to: a folder owned by root that group and
// others cannot write, or that is sticky (as /tmp), where only an entry's
// owner (or root) may rename or remove it.
inline bool IsSafeFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// What OpenSafePath found.
enum class PathOutcome {
  kOpened,   // *file is open
  kMissing,  // nothing at a name on the way, or at the end (ENOENT)
  kUnsafe,   // *unsafe names a folder or link on the way that others can change
  kFailed,   // *error says why (not a folder on the way, a loop of links, ...)
};

// Opens what the absolute path leads to into *file, through folders that
// nobody but root can change. From "/", each folder on the way is opened
// (O_PATH, O_NOFOLLOW) relative to the one before and judged on its
// descriptor: it must pass IsSafeFolder, and the last folder (the one that
// holds what is opened) must also be IsRootOnly. A symbolic link on the
// way, the last component included, must be root's; it is read and its
// target walked in the same way, so that the folders of link targets are
// judged too. The last component is opened with flags (O_NOFOLLOW and
// O_CLOEXEC added; O_PATH and O_DIRECTORY excluded) relative to its
// folder. On kUnsafe, *unsafe is the path of the folder or link that
// fails, as reached (its links resolved); on kFailed, *error is set. With
// follow_last false, a link at the last component is not walked but fails
// as kUnsafe.
PathOutcome OpenSafePath(const std::string& path, int flags, ScopedFd* file, std::string* unsafe,
                         std::string* error, bool follow_last = true);

}  // namespace base

#endif  // BASE_SAFE_PATH_HPP_
