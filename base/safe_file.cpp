/*
 * Opens folders and checks names for replacement without following a link in the last component,
 * and words the refusals. OpenFolder judges the folder through the descriptor it has just opened,
 * while MayReplace looks at the name alone and opens nothing. Both use FileKind to say what stands
 * in the way.
 */
#include "base/safe_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/messages.hpp"

namespace base {

std::string RootOnlyRefusal(std::string_view name) {
  std::string refusal(name);
  refusal += " must be owned by root and not writable by group or others";
  return refusal;
}

std::string_view FileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    default: return "a device";
  }
}

int OpenAt(int folder, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool OpenFolder(int parent, const char* name, const std::string& shown, bool root_only,
                ScopedFd* folder, std::string* error) {
  folder->Reset(OpenAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!folder->valid()) {
    // Saved at once, since the fstatat below may overwrite errno.
    int error_number = errno;
    struct stat st;
    // On Linux a link opened with O_DIRECTORY and O_NOFOLLOW also fails with ENOTDIR; not
    // following it here lets the message name the link and not its target.
    if (error_number == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      *error = "Unable to open " + shown + ": it is " + std::string(FileKind(st.st_mode)) +
               ", not a folder";
      return false;
    }
    return ErrnoFailure("Unable to open", shown, error_number, error);
  }
  struct stat st;
  if (::fstat(folder->get(), &st) != 0) return ErrnoFailure("Unable to open", shown, errno, error);
  // The owner rule binds only a process running as root. A refused folder stays open in *folder
  // until its owner closes it.
  if (root_only && ::geteuid() == 0 && !IsRootOnly(st))
    return Failure(RootOnlyRefusal(shown), error);
  return true;
}

bool MayReplace(int folder, const char* name, const std::string& shown,
                std::optional<struct stat>* found, std::string* error) {
  struct stat st;
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int error_number = errno;
    if (error_number != ENOENT) return ErrnoFailure("Unable to write", shown, error_number, error);
    // Emptied so that a result from an earlier call is not taken for a file found now.
    if (found) found->reset();
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "Unable to write " + shown + ": it is " + std::string(FileKind(st.st_mode)) +
             ", not a regular file";
    return false;
  }
  if (found) *found = st;
  return true;
}

}  // namespace base
