#include "base/temp_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"

namespace base {
namespace {

constexpr std::string_view kNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Temporary names are drawn afresh when one is taken; this many tries find a
// free one unless something keeps the folder full of such names.
constexpr int kNameTries = 100;

// ErrnoFailure(error_number, error), with *no_space (when given) set to
// whether error_number is that of a full file system or quota.
bool FileFailure(int error_number, std::string* error, bool* no_space) {
  if (no_space) *no_space = IsNoSpace(error_number);
  return ErrnoFailure(error_number, error);
}

bool IsNameCharacter(char c) { return kNameCharacters.find(c) != std::string_view::npos; }

// A number for a temporary name; names need not be secret (each is created
// exclusively, or linked, which fails on a name that is taken), only
// unlikely to be taken.
uint64_t NameNumber() {
  static uint64_t counter = 0;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(::getpid()) << 48) ^ (++counter * 0x9e3779b97f4a7c15u);
  // splitmix64's finaliser spreads close inputs apart.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// Links the unnamed file open on fd as name in folder: through its
// /proc/self/fd entry, or, where /proc is missing, by the descriptor itself
// (which needs CAP_DAC_READ_SEARCH). Returns 0, or -1 with errno set.
int LinkUnnamed(int fd, int folder, const char* name) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int result;
  do {
    result = ::linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW);
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno != ENOENT) return result;
  do {
    result = ::linkat(fd, "", folder, name, AT_EMPTY_PATH);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

std::string TemporaryName(std::string_view prefix, uint64_t number) {
  std::string name(prefix);
  for (size_t i = 0; i < kTemporaryRandomLength; ++i, number /= kNameCharacters.size())
    name.push_back(kNameCharacters[number % kNameCharacters.size()]);
  return name;
}

bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporaryRandomLength || !name.starts_with(prefix))
    return false;
  for (char c : name.substr(prefix.size()))
    if (!IsNameCharacter(c)) return false;
  return true;
}

void SweepTemporaryFiles(int folder, const std::function<bool(std::string_view)>& is_temporary) {
  // The listing reads its own descriptor, so that the caller's keeps its
  // offset.
  using DirPtr = CPtr<DIR, closedir>;
  ScopedFd listed(OpenAt(folder, ".", O_RDONLY | O_DIRECTORY));
  if (!listed.valid()) return;
  DirPtr dir(::fdopendir(listed.get()));
  if (!dir) return;
  listed.Release();  // closed with dir
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get()))
    if (is_temporary(entry->d_name)) names.emplace_back(entry->d_name);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(folder, name.c_str(), 0);
  }
}

void SweepTemporaryNames(int folder, std::string_view prefix) {
  SweepTemporaryFiles(folder,
                      [prefix](std::string_view name) { return IsTemporaryName(name, prefix); });
}

bool RefusesUnnamedFiles(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

bool IsNoSpace(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

TempFile::TempFile(TempFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::move(other.fd_)),
      prefix_(std::move(other.prefix_)),
      name_(std::exchange(other.name_, std::string())),
      unnamed_(std::exchange(other.unnamed_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    folder_ = std::move(other.folder_);
    fd_ = std::move(other.fd_);
    prefix_ = std::move(other.prefix_);
    name_ = std::exchange(other.name_, std::string());
    unnamed_ = std::exchange(other.unnamed_, false);
  }
  return *this;
}

bool TempFile::Open(int folder, std::string_view prefix, mode_t mode, std::string* error,
                    bool* no_space) {
  folder_.Reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!folder_.valid()) return FileFailure(errno, error, no_space);
  prefix_ = std::string(prefix);
  fd_.Reset(OpenAt(folder_.get(), ".", O_TMPFILE | O_RDWR, mode));
  if (fd_.valid()) {
    unnamed_ = true;
    return true;
  }
  if (!RefusesUnnamedFiles(errno)) return FileFailure(errno, error, no_space);
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string name = TemporaryName(prefix_, NameNumber());
    fd_.Reset(OpenAt(folder_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    if (fd_.valid()) {
      name_ = std::move(name);
      return true;
    }
    if (errno != EEXIST) return FileFailure(errno, error, no_space);
  }
  return ErrnoFailure(EEXIST, error);
}

bool TempFile::LinkUnderTemporaryName(std::string* error, bool* no_space) {
  return base::LinkUnderTemporaryName(fd_.get(), folder_.get(), prefix_, &name_, error, no_space);
}

bool TempFile::Link(const char* name, std::string* error, bool* no_space) {
  if (unnamed_ && !LinkUnderTemporaryName(error, no_space)) return false;
  if (!RenameInFolder(folder_.get(), name_.c_str(), name)) {
    int error_number = errno;
    // An unnamed file goes back to having no name.
    if (unnamed_) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
      name_.clear();
    }
    return FileFailure(error_number, error, no_space);
  }
  name_.clear();
  unnamed_ = false;
  return true;
}

void TempFile::Remove() {
  fd_.Reset();
  if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
  name_.clear();
}

ReplaceOutcome ReplaceFileAt(int folder, const char* name, std::string_view prefix, mode_t mode,
                             std::string_view content, std::string* error, bool* no_space) {
  TempFile file;
  if (!file.Open(folder, prefix, 0600, error, no_space)) return ReplaceOutcome::kNotCreated;
  if (!WriteAll(file.fd(), content)) {
    FileFailure(errno, error, no_space);
    return ReplaceOutcome::kNotWritten;
  }
  if (::fchmod(file.fd(), mode) != 0 || ::fsync(file.fd()) != 0) {
    FileFailure(errno, error, no_space);
    return ReplaceOutcome::kNotPlaced;
  }
  if (!file.Link(name, error, no_space)) return ReplaceOutcome::kNotPlaced;
  return ReplaceOutcome::kReplaced;
}

bool LinkUnderTemporaryName(int fd, int folder, std::string_view prefix, std::string* name,
                            std::string* error, bool* no_space) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string tried = TemporaryName(prefix, NameNumber());
    if (LinkUnnamed(fd, folder, tried.c_str()) == 0) {
      *name = std::move(tried);
      return true;
    }
    if (errno != EEXIST) return FileFailure(errno, error, no_space);
  }
  return ErrnoFailure(EEXIST, error);
}

bool RenameInFolder(int folder, const char* from, const char* to) {
  int result;
  do {
    result = ::renameat(folder, from, folder, to);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return false;
  ::fsync(folder);
  return true;
}

}  // namespace base
