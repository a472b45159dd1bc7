#include "base/safe_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/messages.hpp"
#include "base/text.hpp"

namespace base {
namespace {

// As the kernel's own limit on the links of one path walk.
constexpr int kMaxLinks = 40;

// A folder of the walk: open (O_PATH), its stat result, its path as reached.
struct Folder {
  ScopedFd fd;
  struct stat st;
  std::string shown;
};

std::string Child(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Puts the components of text in front of *pending (whose next one is last).
void PushComponents(const std::string& text, std::vector<std::string>* pending) {
  std::vector<std::string_view> pieces = Split(text, '/');
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
    if (!piece->empty()) pending->emplace_back(*piece);
}

PathOutcome Failed(const std::string& shown, int error_number, std::string* error) {
  *error = shown + ": " + ErrnoText(error_number);
  return PathOutcome::kFailed;
}

PathOutcome Unsafe(const std::string& shown, std::string* unsafe) {
  *unsafe = shown;
  return PathOutcome::kUnsafe;
}

// Opens name in folder without following it (O_PATH) and its stat result.
PathOutcome OpenEntry(const Folder& folder, const std::string& name, ScopedFd* entry,
                      struct stat* st, std::string* error) {
  entry->Reset(OpenAt(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW));
  if (!entry->valid() || ::fstat(entry->get(), st) != 0) {
    int error_number = errno;
    if (error_number == ENOENT) return PathOutcome::kMissing;
    return Failed(Child(folder.shown, name), error_number, error);
  }
  return PathOutcome::kOpened;
}

// The link open as link (its stat result st, reached as shown): must be
// root's; its target goes in front of *pending, and an absolute one starts
// the walk again from "/".
PathOutcome FollowLink(const ScopedFd& link, const struct stat& st, const std::string& shown,
                       std::vector<Folder>* folders, std::vector<std::string>* pending,
                       std::string* unsafe, std::string* error) {
  if (st.st_uid != 0) return Unsafe(shown, unsafe);
  char target[PATH_MAX];
  ssize_t length = ::readlinkat(link.get(), "", target, sizeof target);
  if (length < 0) {
    int error_number = errno;
    return Failed(shown, error_number, error);
  }
  if (length == 0 || length == static_cast<ssize_t>(sizeof target))
    return Failed(shown, length == 0 ? ENOENT : ENAMETOOLONG, error);
  std::string text(target, static_cast<size_t>(length));
  if (text[0] == '/') folders->resize(1);
  PushComponents(text, pending);
  return PathOutcome::kOpened;
}

}  // namespace

PathOutcome OpenSafePath(const std::string& path, int flags, ScopedFd* file, std::string* unsafe,
                         std::string* error, bool follow_last) {
  std::vector<Folder> folders(1);
  folders[0].shown = "/";
  folders[0].fd.Reset(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  if (!folders[0].fd.valid() || ::fstat(folders[0].fd.get(), &folders[0].st) != 0) {
    int error_number = errno;
    return Failed("/", error_number, error);
  }
  if (!IsSafeFolder(folders[0].st)) return Unsafe("/", unsafe);
  std::vector<std::string> pending;
  PushComponents(path, &pending);
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    bool last = pending.empty();
    if (name == "." || name == "..") {
      if (name == ".." && folders.size() > 1) folders.pop_back();
      if (!last) continue;
      name = ".";
    }
    const Folder& folder = folders.back();
    if (last) {
      // What is opened at the end is in a folder only root can write.
      if (!IsRootOnly(folder.st)) return Unsafe(folder.shown, unsafe);
      file->Reset(
          OpenAt(folder.fd.get(), name.c_str(), (flags & ~(O_PATH | O_DIRECTORY)) | O_NOFOLLOW));
      if (file->valid()) return PathOutcome::kOpened;
      int error_number = errno;
      if (error_number == ENOENT) return PathOutcome::kMissing;
      if (error_number != ELOOP) return Failed(Child(folder.shown, name), error_number, error);
      if (!follow_last) return Unsafe(Child(folder.shown, name), unsafe);
      // A link: walked below like any other.
    }
    ScopedFd entry;
    struct stat st;
    PathOutcome opened = OpenEntry(folder, name, &entry, &st, error);
    if (opened != PathOutcome::kOpened) return opened;
    std::string shown = Child(folder.shown, name);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Failed(shown, ELOOP, error);
      PathOutcome followed = FollowLink(entry, st, shown, &folders, &pending, unsafe, error);
      if (followed != PathOutcome::kOpened) return followed;
      continue;
    }
    if (last) return Failed(shown, ELOOP, error);  // no link after all: swapped meanwhile
    if (!S_ISDIR(st.st_mode)) return Failed(shown, ENOTDIR, error);
    if (!IsSafeFolder(st)) return Unsafe(shown, unsafe);
    folders.push_back(Folder{std::move(entry), st, std::move(shown)});
  }
  // The path named no entry ("/" alone).
  return Failed(path, EISDIR, error);
}

}  // namespace base
