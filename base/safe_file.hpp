// Files written by root into folders that others might tamper with: the
// root-only rule and its refusal, what a file is as messages name it (all
// pure), and the steps that open a folder and look at what stands at a name
// without following a link or opening anything else there.
#ifndef BASE_SAFE_FILE_HPP_
#define BASE_SAFE_FILE_HPP_

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace base {

// True when nobody but root can change what st describes: owned by root and
// writable by neither group nor others.
inline bool IsRootOnly(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True when st describes a regular file that only root can change: one that
// may be run, loaded or believed as root (the copy, the download module, the
// refresh state).
inline bool IsRootOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && IsRootOnly(st); }

// The one refusal of a file, folder or link that others can change:
// "<name> must be owned by root and not writable by group or others".
std::string RootOnlyRefusal(std::string_view name);

// What a file of mode `mode` (st_mode) is, as messages name it: "a regular
// file", "a folder", "a symbolic link", "a FIFO", "a socket", "a device".
std::string_view FileKind(mode_t mode);

// openat with O_CLOEXEC added, resumed after signals. Returns the
// descriptor, or -1 with errno set.
int OpenAt(int folder, const char* name, int flags, mode_t mode = 0);

// Opens the folder `name` (relative to parent, or absolute) as *folder, its
// last component not followed when it is a link; with root_only and as
// root, refuses a folder that anyone but root can change. shown names it in
// messages. Returns false with *error set.
bool OpenFolder(int parent, const char* name, const std::string& shown, bool root_only,
                ScopedFd* folder, std::string* error);

// Checks what stands at name in folder (shown as `shown`) before a new file
// is renamed there: nothing, or a regular file, whose stat result then goes
// to *found when found is given (nothing there: *found empty). Looks without
// following a link or opening anything, so that a FIFO or a device in the
// way is never opened. Something swapped in after the check does no harm:
// the rename replaces the name, and writes through nothing. Returns false
// with *error set.
bool MayReplace(int folder, const char* name, const std::string& shown,
                std::optional<struct stat>* found, std::string* error);

}  // namespace base

#endif  // BASE_SAFE_FILE_HPP_
