// Bundle and login-message downloads. The bundle is a tar archive (plain,
// gzip, bzip2 or xz) read as a stream with libarchive: entries that are not
// extracted are skipped, extracted ones are copied block by block, so memory
// stays bounded whatever the bundle's size.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/c_ptr.hpp"
#include "base/config.hpp"
#include "base/fd.hpp"
#include "base/messages.hpp"
#include "fetch/fetch.hpp"
#include "reg_common.hpp"
#include "reg_common/downloads_internal.hpp"
#include "reg_common/log_internal.hpp"

namespace reg_common {

using base::ScopedFd;
using base::ErrnoText;
using base::StdoutLine;
using base::Fatal;
namespace {

constexpr const char* kProductFolder = "/opt/quorvane/yult/";
constexpr const char* kRouterFolder = "/opt/quorvane/yult/yult-router/";
constexpr const char* kTunnelFolder = "/opt/quorvane/yult/yult-tunnel/";
constexpr const char* kLoginMessageTemp = "/etc/profile.d/qv_login_msg.sh.tmp";
constexpr const char* kLoginMessagePath = "/etc/profile.d/qv_login_msg.sh";
// The archive is read from the stored file in blocks of this size: memory
// stays small whatever the bundle's size (the profile and the peak memory are
// in docs/performance.md, rows 3 and 4).
constexpr size_t kReadBlockSize = 64 * 1024;

using ArchivePtr = base::CPtr<archive, archive_read_free>;

[[noreturn]] void FailBundle(const std::string& description) {
  // Exact on purpose: two blanks between the colon and the description.
  Fatal("Error: Unable to download binaries:  " + description);
}

// Sets *error to what failed on path with the description of error_number,
// which the caller read right after the failing call, and returns false.
bool FileFailure(const char* what, const std::string& path, int error_number,
                 std::string* error) {
  *error = what + (" " + path) + ": " + ErrnoText(error_number);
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

void WarnQvhelp(const std::string& description) {
  // Exact on purpose: two blanks between the colon and the description.
  StdoutLine("Warning: Unable to download qvhelp:  " + description);
}

// True when path, taken with its trailing "/", names a folder (links
// followed).
bool IsFolder(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the archive on fd as a tar archive with plain, gzip, bzip2 or xz
// compression into *a. Only these are enabled: the other readers of
// libarchive would accept formats that are no bundle, and some of its
// filters run outside programs on the downloaded data. Returns false with
// *error set.
bool OpenBundle(int fd, const std::string& bundle, ArchivePtr* a, std::string* error) {
  a->reset(archive_read_new());
  if (!*a) {
    *error = "Unable to start the archive reader";
    return false;
  }
  archive* r = a->get();
  if (archive_read_support_filter_gzip(r) != ARCHIVE_OK ||
      archive_read_support_filter_bzip2(r) != ARCHIVE_OK ||
      archive_read_support_filter_xz(r) != ARCHIVE_OK ||
      archive_read_support_format_tar(r) != ARCHIVE_OK) {
    *error = "The archive reader lacks tar, gzip, bzip2 or xz support";
    return false;
  }
  if (archive_read_open_fd(r, fd, kReadBlockSize) != ARCHIVE_OK)
    return ArchiveFailure(r, bundle, error);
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

// Writes the current entry's data into the open target, holes of a sparse
// entry left as holes. Returns false with *error set.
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

// Extracts the current entry to target, written in place when a file is
// there. Returns false with *error set.
bool ExtractEntry(archive* a, archive_entry* entry, const struct stat& bundle_st,
                  const std::string& bundle, const std::string& target, std::string* error) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && st.st_dev == bundle_st.st_dev &&
      st.st_ino == bundle_st.st_ino) {
    *error = "Unable to write " + target + ": it is the downloaded bundle itself";
    return false;
  }
  ScopedFd fd;
  do {
    fd.Reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return FileFailure("Unable to open", target, errno, error);
  if (!CopyData(a, entry, fd.get(), bundle, target, error)) return false;
  SetAttributes(fd.get(), entry);
  if (!fd.Close()) return FileFailure("Unable to write", target, errno, error);
  return true;
}

}  // namespace

std::string_view LastComponent(std::string_view path_name) {
  size_t slash = path_name.rfind('/');
  return slash == std::string_view::npos ? path_name : path_name.substr(slash + 1);
}

std::optional<std::string_view> TargetFolder(std::string_view name, bool router_folder,
                                             bool tunnel_folder) {
  if (name == "yult-router" && router_folder) return kRouterFolder;
  if (name == "yult-tunnel" && tunnel_folder) return kTunnelFolder;
  if (name == "yult") return kProductFolder;
  return std::nullopt;
}

bool ExtractBundle(int fd, const std::string& bundle, std::string* error) {
  struct stat bundle_st;
  if (::fstat(fd, &bundle_st) != 0) return FileFailure("Unable to open", bundle, errno, error);
  ArchivePtr a;
  if (!OpenBundle(fd, bundle, &a, error)) return false;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) return true;
    // A damaged header (a retry in the reader's terms) ends the work too.
    if (!Readable(status)) return ArchiveFailure(a.get(), bundle, error);
    // The name as the archive holds it when the locale cannot show it.
    const char* path_name = archive_entry_pathname(entry);
    if (!path_name) path_name = archive_entry_pathname_utf8(entry);
    std::optional<std::string_view> folder;
    std::string_view name;
    if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) && path_name) {
      name = LastComponent(path_name);
      folder = TargetFolder(name, IsFolder(kRouterFolder), IsFolder(kTunnelFolder));
    }
    if (!folder) {
      if (!Readable(archive_read_data_skip(a.get()))) return ArchiveFailure(a.get(), bundle, error);
      continue;
    }
    LogDebug("Extracting: %s", {name});
    if (!ExtractEntry(a.get(), entry, bundle_st, bundle, std::string(*folder) + std::string(name),
                      error))
      return false;
  }
}

void download_bundle(const std::string& bundle_download_url) {
  StdoutLine("Downloading bundle");
  std::string bundle;
  std::string error;
  if (!fetch::DownloadToFolder(bundle_download_url, kProductFolder, &bundle, &error))
    FailBundle(error);
  // Exact on purpose: an empty line, "\n" and its own line feed.
  StdoutLine("\n");
  // Exact on purpose: "sucessful" as the record has always been spelt.
  LogDebug("Download sucessful, opening tar file");
  ScopedFd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int error_number = errno;
    FailBundle("Unable to open " + bundle + ": " + ErrnoText(error_number));
  }
  if (!ExtractBundle(fd.get(), bundle, &error)) FailBundle(error);
}

void download_qvhelp() {
  StdoutLine("Downloading latest qvhelp");
  std::string error;
  if (!fetch::DownloadToFile(
          QV_ARTIFACT_BASE_URL "/artifactory/ferrowick/qv_login_msg/latest/qv_login_msg.sh",
          kLoginMessageTemp, &error)) {
    WarnQvhelp(error);
    return;
  }
  remove_file(kLoginMessagePath);
  if (::rename(kLoginMessageTemp, kLoginMessagePath) != 0) {
    int rename_error = errno;
    WarnQvhelp(std::string("Unable to rename ") + kLoginMessageTemp + ": " +
               ErrnoText(rename_error));
    return;
  }
  if (::chmod(kLoginMessagePath, 0755) != 0) {
    int chmod_error = errno;
    WarnQvhelp(std::string("Unable to set the mode of ") + kLoginMessagePath + ": " +
               ErrnoText(chmod_error));
    return;
  }
  // Exact on purpose: an empty line, "\n" and its own line feed.
  StdoutLine("\n");
}

}  // namespace reg_common
