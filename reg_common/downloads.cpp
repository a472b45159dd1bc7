// Bundle and login-message downloads. The bundle is a tar archive (plain,
// gzip, bzip2 or xz) read as a stream with libarchive: entries that are not
// extracted are skipped, extracted ones are copied block by block, so memory
// stays bounded whatever the bundle's size.
//
// Every file is written inside a folder opened once without following a
// link, and under a name created there exclusively, then renamed to its real
// name once complete: nothing is written through a link, a FIFO or another
// name of some other file that stands in the way, and a failure leaves the
// files in place as they were.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/config.hpp"
#include "base/escape.hpp"
#include "base/fd.hpp"
#include "base/messages.hpp"
#include "fetch/fetch.hpp"
#include "fetch/signature.hpp"
#include "reg_common.hpp"
#include "reg_common/downloads_internal.hpp"
#include "reg_common/log_internal.hpp"

namespace reg_common {

using base::ErrnoText;
using base::Fatal;
using base::ScopedFd;
using base::StdoutLine;
namespace {

constexpr const char* kProductFolder = "/opt/quorvane/yult/";
constexpr const char* kRouterFolder = "/opt/quorvane/yult/yult-router/";
constexpr const char* kTunnelFolder = "/opt/quorvane/yult/yult-tunnel/";
constexpr const char* kRouterName = "yult-router";
constexpr const char* kTunnelName = "yult-tunnel";
constexpr const char* kProfileFolder = "/etc/profile.d/";
constexpr const char* kLoginMessageName = "qv_login_msg.sh";
constexpr const char* kLoginMessageTempName = "qv_login_msg.sh.tmp";
constexpr const char* kLoginMessageTemp = "/etc/profile.d/qv_login_msg.sh.tmp";
constexpr const char* kLoginMessagePath = "/etc/profile.d/qv_login_msg.sh";
// The archive is read from the stored file in blocks of this size: memory
// stays small whatever the bundle's size (the profile and the peak memory are
// in docs/performance.md, rows 3 and 4).
constexpr size_t kReadBlockSize = 64 * 1024;
// Temporary names are drawn afresh when one is taken; this many tries find a
// free one unless something keeps the folder full of such names.
constexpr int kTemporaryNameTries = 100;

using ArchivePtr = base::CPtr<archive, archive_read_free>;

// The two messages show the description with its control characters
// escaped: parts of it come from the server.
[[noreturn]] void FailBundle(const std::string& description) {
  // Exact on purpose: two blanks between the colon and the description.
  Fatal("Error: Unable to download binaries:  " + base::EscapeControls(description));
}

void WarnQvhelp(const std::string& description) {
  // Exact on purpose: two blanks between the colon and the description.
  StdoutLine("Warning: Unable to download qvhelp:  " + base::EscapeControls(description));
}

// Sets *error to what failed on path with the description of error_number,
// and returns false. No argument allocates, so that errno can be passed as
// it stands right after the failing call.
bool FileFailure(const char* what, std::string_view path, int error_number,
                 std::string* error) {
  *error = std::string(what) + " " + std::string(path) + ": " + ErrnoText(error_number);
  return false;
}

// Sets *error to the archive reader's description and returns false.
bool ArchiveFailure(archive* a, const std::string& bundle, std::string* error) {
  const char* text = archive_error_string(a);
  *error = "Unable to read " + bundle + ": " + (text ? text : "unknown archive error");
  return false;
}

// True for the reader's results that let the work go on (a warning does).
bool Readable(int status) { return status == ARCHIVE_OK || status == ARCHIVE_WARN; }

// openat, resumed after signals. Returns the descriptor, or -1 with errno
// set.
int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the folder `name` (relative to parent, or absolute) as *folder, its
// last component not followed when it is a link; as root, refuses a folder
// that anyone but root can change. shown names it in messages. Returns
// false with *error set.
bool OpenFolder(int parent, const char* name, const std::string& shown, bool root_only,
                ScopedFd* folder, std::string* error) {
  folder->Reset(OpenAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!folder->valid()) {
    int error_number = errno;
    struct stat st;
    if (error_number == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      *error = "Unable to open " + shown + ": it is " + std::string(FileKind(st.st_mode)) +
               ", not a folder";
      return false;
    }
    return FileFailure("Unable to open", shown, error_number, error);
  }
  struct stat st;
  if (::fstat(folder->get(), &st) != 0) return FileFailure("Unable to open", shown, errno, error);
  if (root_only && ::geteuid() == 0 && !RootOnly(st.st_uid, st.st_mode)) {
    *error = shown + " must be owned by root and not writable by group or others";
    return false;
  }
  return true;
}

// True when name in folder is, links followed, a folder.
bool IsFolder(int folder, const char* name) {
  struct stat st;
  return ::fstatat(folder, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Checks what stands at name in folder (shown as `shown`) before a new file
// is renamed there: nothing, or a regular file other than not_this (when
// given). Looks without following a link or opening anything, so that a
// FIFO or a device in the way is never opened. Something swapped in after
// the check does no harm: the rename replaces the name, and writes through
// nothing. Returns false with *error set.
bool MayReplace(int folder, const char* name, const std::string& shown,
                const struct stat* not_this, std::string* error) {
  struct stat st;
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int error_number = errno;
    if (error_number == ENOENT) return true;
    return FileFailure("Unable to write", shown, error_number, error);
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "Unable to write " + shown + ": it is " + std::string(FileKind(st.st_mode)) +
             ", not a regular file";
    return false;
  }
  if (not_this && st.st_dev == not_this->st_dev && st.st_ino == not_this->st_ino) {
    *error = "Unable to write " + shown + ": it is the downloaded bundle itself";
    return false;
  }
  return true;
}

// A number for a temporary name; names need not be secret (each is created
// exclusively), only unlikely to be taken.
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

// A file created under a temporary name in a folder, to be renamed to its
// real name there once complete. Removed when its owner goes before that.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept
      : folder_(std::move(other.folder_)),
        fd_(std::move(other.fd_)),
        name_(std::move(other.name_)),
        named_(std::exchange(other.named_, false)) {}
  TemporaryFile& operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
      Remove();
      folder_ = std::move(other.folder_);
      fd_ = std::move(other.fd_);
      name_ = std::move(other.name_);
      named_ = std::exchange(other.named_, false);
    }
    return *this;
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { Remove(); }

  // Creates "." + base + "." and six random characters in folder with mode
  // (less the file-creation mask), open for reading and writing. Returns
  // false with *error set to the reason.
  bool Create(int folder, std::string_view base, mode_t mode, std::string* error) {
    folder_.Reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!folder_.valid()) return base::ErrnoFailure(errno, error);
    static const char kCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
      std::string name = "." + std::string(base) + ".";
      for (uint64_t x = NameNumber(), i = 0; i < 6; ++i, x /= 36) name += kCharacters[x % 36];
      fd_.Reset(OpenAt(folder_.get(), name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
      if (fd_.valid()) {
        name_ = std::move(name);
        named_ = true;
        return true;
      }
      if (errno != EEXIST) return base::ErrnoFailure(errno, error);
    }
    return base::ErrnoFailure(EEXIST, error);
  }
  int fd() const { return fd_.get(); }
  // Closes the file, for a close that may report a failed write. Returns
  // false with errno set.
  bool Close() { return fd_.Close(); }
  // Renames the file to name in its folder, replacing what is there, and
  // flushes the folder (best effort: the rename stands either way). Returns
  // false with *error set to the reason.
  bool Rename(const char* name, std::string* error) {
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), name) != 0)
      return base::ErrnoFailure(errno, error);
    named_ = false;
    ::fsync(folder_.get());
    return true;
  }
  // Removes the file unless it was renamed.
  void Remove() {
    if (named_) ::unlinkat(folder_.get(), name_.c_str(), 0);
    named_ = false;
  }

 private:
  ScopedFd folder_;
  ScopedFd fd_;
  std::string name_;
  bool named_ = false;
};

// Opens the stored bundle on fd as a tar archive with plain, gzip, bzip2 or
// xz compression. Only these are enabled: the other readers of libarchive
// would accept formats that are no bundle, and some of its filters run
// outside programs on the downloaded data. Returns false with *error set.
bool OpenArchive(int fd, const std::string& path, ArchivePtr* a, std::string* error) {
  a->reset(archive_read_new());
  archive* r = a->get();
  if (!r) {
    *error = "Unable to start the archive reader";
    return false;
  }
  if (archive_read_support_filter_gzip(r) != ARCHIVE_OK ||
      archive_read_support_filter_bzip2(r) != ARCHIVE_OK ||
      archive_read_support_filter_xz(r) != ARCHIVE_OK ||
      archive_read_support_format_tar(r) != ARCHIVE_OK) {
    *error = "The archive reader lacks tar, gzip, bzip2 or xz support";
    return false;
  }
  if (archive_read_open_fd(r, fd, kReadBlockSize) != ARCHIVE_OK)
    return ArchiveFailure(r, path, error);
  return true;
}

uid_t OwnerOf(archive_entry* entry) {
  const char* name = archive_entry_uname(entry);
  if (name && *name) {
    if (const passwd* pw = ::getpwnam(name)) return pw->pw_uid;
  }
  return static_cast<uid_t>(archive_entry_uid(entry));
}

gid_t GroupOf(archive_entry* entry) {
  const char* name = archive_entry_gname(entry);
  if (name && *name) {
    if (const group* gr = ::getgrnam(name)) return gr->gr_gid;
  }
  return static_cast<gid_t>(archive_entry_gid(entry));
}

// Owner (as root only), then the twelve mode bits (a change of owner clears
// set-user-id), then both times set to the entry's modification time.
// Failures leave the file as it is, without a word.
void SetAttributes(int fd, archive_entry* entry) {
  if (::geteuid() == 0) {
    int ignored = ::fchown(fd, OwnerOf(entry), GroupOf(entry));
    static_cast<void>(ignored);
  }
  ::fchmod(fd, archive_entry_mode(entry) & 07777);
  timespec times[2];
  times[0].tv_sec = archive_entry_mtime(entry);
  times[0].tv_nsec = archive_entry_mtime_nsec(entry);
  times[1] = times[0];
  ::futimens(fd, times);
}

bool WriteAllAt(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Writes the current entry's data into fd, holes of a sparse entry left as
// holes. target names the file in messages. Returns false with *error set.
bool CopyData(archive* a, archive_entry* entry, int fd, const std::string& bundle,
              const std::string& target, std::string* error) {
  off_t end = 0;
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (!Readable(status)) return ArchiveFailure(a, bundle, error);
    if (!WriteAllAt(fd, static_cast<const char*>(block), size, offset))
      return FileFailure("Unable to write", target, errno, error);
    end = std::max<off_t>(end, offset + static_cast<off_t>(size));
  }
  // A sparse entry may end in a hole, which no block covers.
  off_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  if (size > end && ::ftruncate(fd, size) != 0)
    return FileFailure("Unable to write", target, errno, error);
  return true;
}

// A program written in full under a temporary name, waiting to be renamed
// to `name` in its folder.
struct Staged {
  std::string name;
  std::string shown;  // the program's full path, for messages
  TemporaryFile file;
};

// Writes the current entry, known by name, into a temporary file in folder
// (shown as folder_path) with its attributes, flushed and closed. Returns
// false with *error set, the temporary file removed.
bool StageEntry(archive* a, archive_entry* entry, std::string_view name, int folder,
                const std::string& folder_path, const std::string& bundle,
                const struct stat& bundle_st, Staged* staged, std::string* error) {
  staged->name = std::string(name);
  staged->shown = folder_path + staged->name;
  if (!MayReplace(folder, staged->name.c_str(), staged->shown, &bundle_st, error)) return false;
  TemporaryFile& file = staged->file;
  std::string reason;
  // Nobody else may read a program before it has its own mode.
  if (!file.Create(folder, name, 0600, &reason)) {
    *error = "Unable to open " + staged->shown + ": " + reason;
    return false;
  }
  if (!CopyData(a, entry, file.fd(), bundle, staged->shown, error)) return false;
  SetAttributes(file.fd(), entry);
  if (::fsync(file.fd()) != 0 || !file.Close())
    return FileFailure("Unable to write", staged->shown, errno, error);
  return true;
}

// The options of a download that CheckSignature (below) checks before the
// file is used: with release keys pinned, the signature proves the body
// whole.
fetch::FetchOptions CheckedDownload() {
  std::vector<fetch::PublicKey> keys;
  std::string ignored;
  fetch::FetchOptions options;
  options.proven_whole_by_caller = fetch::ConfiguredPublicKeys(&keys, &ignored) && !keys.empty();
  return options;
}

// Stores the download of url in folder (shown as folder_path) under
// fetch::StoredName(url): fetched into a temporary file, renamed to that
// name once complete. Sets *path to the stored file's full path and *bundle
// to it open for reading at its start. Returns false with *error set,
// nothing stored.
bool StoreBundle(const std::string& url, int folder, const std::string& folder_path,
                 std::string* path, TemporaryFile* bundle, std::string* error) {
  std::string name = fetch::StoredName(url);
  std::string shown = folder_path + name;
  if (!MayReplace(folder, name.c_str(), shown, nullptr, error)) return false;
  std::string reason;
  if (!bundle->Create(folder, "bundle", 0644, &reason)) {
    *error = "Unable to open " + shown + ": " + reason;
    return false;
  }
  if (!fetch::FetchToFd(url, bundle->fd(), CheckedDownload(), nullptr, error)) return false;
  if (!bundle->Rename(name.c_str(), &reason)) {
    *error = "Unable to store " + shown + ": " + reason;
    return false;
  }
  if (::lseek(bundle->fd(), 0, SEEK_SET) != 0)
    return FileFailure("Unable to open", shown, errno, error);
  *path = std::move(shown);
  return true;
}

// With release keys pinned at build time, checks the file open on fd (its
// offset left alone) against the signature file at url + ".minisig", which
// must name it file_name; without them, checks nothing and fetches nothing.
// Returns false with *error set (a description beginning "signature: ").
bool CheckSignature(int fd, const std::string& url, std::string_view file_name,
                    std::string* error) {
  std::vector<fetch::PublicKey> keys;
  if (!fetch::ConfiguredPublicKeys(&keys, error)) return false;
  if (keys.empty()) return true;
  std::string signature;
  if (!fetch::FetchSignatureFile(url + ".minisig", &signature, error)) return false;
  // The library keeps no state between calls, so there is no earlier
  // timestamp to compare this one with.
  std::int64_t timestamp = 0;
  return fetch::VerifyFileSignature(fd, signature, keys, file_name, &timestamp, error);
}

// Creates the login-message script's temporary file in folder, exclusively,
// after removing a regular file left there by an earlier call. Anything else
// in its place is refused. Returns false with *error set.
bool CreateScriptTemp(int folder, ScopedFd* fd, std::string* error) {
  struct stat st;
  if (::fstatat(folder, kLoginMessageTempName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *error = std::string("Unable to write ") + kLoginMessageTemp + ": it is " +
               std::string(FileKind(st.st_mode)) + ", not a regular file";
      return false;
    }
    if (::unlinkat(folder, kLoginMessageTempName, 0) != 0)
      return FileFailure("Unable to remove", kLoginMessageTemp, errno, error);
  }
  // Open for reading too, for the signature check.
  fd->Reset(OpenAt(folder, kLoginMessageTempName,
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  if (!fd->valid()) return FileFailure("Unable to open", kLoginMessageTemp, errno, error);
  return true;
}

// Fetches the login-message script into its temporary file in folder,
// checked against its signature when releases are signed, mode 0755 and
// flushed to disk. Returns false with *error set, the temporary file
// removed.
bool FetchScript(int folder, std::string* error) {
  ScopedFd script;
  if (!CreateScriptTemp(folder, &script, error)) return false;
  const std::string url =
      QV_ARTIFACT_BASE_URL "/artifactory/ferrowick/qv_login_msg/latest/qv_login_msg.sh";
  fetch::FetchOptions synced = CheckedDownload();
  synced.sync = true;
  bool ok = fetch::FetchToFd(url, script.get(), synced, nullptr, error) &&
            CheckSignature(script.get(), url, kLoginMessageName, error);
  if (ok && ::fchmod(script.get(), 0755) != 0)
    ok = FileFailure("Unable to set the mode of", kLoginMessageTemp, errno, error);
  if (ok && !script.Close()) ok = FileFailure("Unable to store", kLoginMessageTemp, errno, error);
  if (!ok) ::unlinkat(folder, kLoginMessageTempName, 0);
  return ok;
}

// The steps of download_bundle after its first line, each file it made
// removed again on failure (before the fatal end, which runs no
// destructors). Returns false with *error set.
bool DownloadBundle(const std::string& url, std::string* error) {
  ScopedFd folder;
  if (!OpenFolder(AT_FDCWD, "/opt/quorvane/yult", kProductFolder, true, &folder, error))
    return false;
  std::string bundle_path;
  TemporaryFile bundle;
  if (!StoreBundle(url, folder.get(), kProductFolder, &bundle_path, &bundle, error)) return false;
  // Exact on purpose: an empty line, "\n" and its own line feed.
  StdoutLine("\n");
  // Exact on purpose: "sucessful" as the record has always been spelt.
  LogDebug("Download sucessful, opening tar file");
  // The stored archive is complete and open on bundle.fd(), and nothing has
  // been extracted yet.
  if (!CheckSignature(bundle.fd(), url, fetch::StoredName(url), error)) return false;
  return ExtractBundle(bundle.fd(), bundle_path, folder.get(), kProductFolder, error);
}

}  // namespace

std::string_view LastComponent(std::string_view path_name) {
  size_t slash = path_name.rfind('/');
  return slash == std::string_view::npos ? path_name : path_name.substr(slash + 1);
}

std::optional<std::string_view> TargetFolder(std::string_view name, bool router_folder,
                                             bool tunnel_folder) {
  if (name == kRouterName && router_folder) return kRouterFolder;
  if (name == kTunnelName && tunnel_folder) return kTunnelFolder;
  if (name == "yult") return kProductFolder;
  return std::nullopt;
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

bool RootOnly(uid_t owner, mode_t mode) { return owner == 0 && (mode & (S_IWGRP | S_IWOTH)) == 0; }

bool ExtractBundle(int bundle_fd, const std::string& bundle_path, int folder_fd,
                   const std::string& folder_path, std::string* error) {
  struct stat bundle_st;
  if (::fstat(bundle_fd, &bundle_st) != 0)
    return FileFailure("Unable to open", bundle_path, errno, error);
  ArchivePtr a;
  if (!OpenArchive(bundle_fd, bundle_path, &a, error)) return false;
  // Every program is staged before any is put in place, so that an archive
  // that fails part-way changes none of them.
  std::vector<Staged> staged;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A damaged header (a retry in the reader's terms) ends the work too.
    if (!Readable(status)) return ArchiveFailure(a.get(), bundle_path, error);
    // The name as the archive holds it when the locale cannot show it.
    const char* path_name = archive_entry_pathname(entry);
    if (!path_name) path_name = archive_entry_pathname_utf8(entry);
    std::optional<std::string_view> target;
    std::string_view name;
    if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) && path_name) {
      name = LastComponent(path_name);
      target = TargetFolder(name, IsFolder(folder_fd, kRouterName),
                            IsFolder(folder_fd, kTunnelName));
    }
    if (!target) {
      if (!Readable(archive_read_data_skip(a.get())))
        return ArchiveFailure(a.get(), bundle_path, error);
      continue;
    }
    LogDebug("Extracting: %s", {name});
    // The router and tunnel programs go into subfolders named as they are.
    bool in_subfolder = *target != kProductFolder;
    ScopedFd subfolder;
    std::string shown_folder = folder_path;
    if (in_subfolder) {
      shown_folder += std::string(name) + "/";
      if (!OpenFolder(folder_fd, std::string(name).c_str(), shown_folder, true, &subfolder, error))
        return false;
    }
    Staged next;
    if (!StageEntry(a.get(), entry, name, in_subfolder ? subfolder.get() : folder_fd,
                    shown_folder, bundle_path, bundle_st, &next, error))
      return false;
    // A later entry of the same name replaces an earlier one.
    staged.erase(std::remove_if(staged.begin(), staged.end(),
                                [&](const Staged& s) { return s.shown == next.shown; }),
                 staged.end());
    staged.push_back(std::move(next));
  }
  // The renames cannot fail but for a fault of the file system; one that
  // does stops the rest, whose temporary files are then removed.
  for (Staged& s : staged) {
    std::string reason;
    if (!s.file.Rename(s.name.c_str(), &reason)) {
      *error = "Unable to put " + s.shown + " in place: " + reason;
      return false;
    }
  }
  return true;
}

void download_bundle(const std::string& bundle_download_url) {
  StdoutLine("Downloading bundle");
  std::string error;
  if (!DownloadBundle(bundle_download_url, &error)) FailBundle(error);
}

void download_qvhelp() {
  StdoutLine("Downloading latest qvhelp");
  std::string error;
  ScopedFd folder;
  if (!OpenFolder(AT_FDCWD, "/etc/profile.d", kProfileFolder, false, &folder, &error) ||
      !FetchScript(folder.get(), &error)) {
    WarnQvhelp(error);
    return;
  }
  // The new script is complete and checked under its temporary name; only
  // now does the old one go.
  remove_file(kLoginMessagePath);
  if (::renameat(folder.get(), kLoginMessageTempName, folder.get(), kLoginMessageName) != 0) {
    int rename_error = errno;
    WarnQvhelp(std::string("Unable to rename ") + kLoginMessageTemp + ": " +
               ErrnoText(rename_error));
    return;
  }
  // Exact on purpose: an empty line, "\n" and its own line feed.
  StdoutLine("\n");
}

}  // namespace reg_common
