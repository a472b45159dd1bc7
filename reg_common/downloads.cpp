// Bundle and login-message downloads. The bundle is a tar archive (plain,
// gzip, bzip2 or xz) read as a stream with libarchive: entries that are not
// extracted are skipped, extracted ones are copied block by block, so memory
// stays bounded whatever the bundle's size.
//
// Every file is written inside a folder opened once without following a
// link, as a new file of its own there (base::TempFile: unnamed, or under a
// name created exclusively), renamed to its real name once complete:
// nothing is written through a link, a FIFO or another name of some other
// file that stands in the way, and a failure leaves the files in place as
// they were. Nothing takes the place of an earlier file before it passed its
// checks: a signed bundle before it verified, the login-message script
// before `/bin/sh -n` accepted it.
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
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/config.hpp"
#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/release_keys.hpp"
#include "base/safe_file.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "fetch/fetch.hpp"
#include "fetch/signature.hpp"
#include "reg_common.hpp"
#include "reg_common/command_internal.hpp"
#include "reg_common/downloads_internal.hpp"
#include "reg_common/log_internal.hpp"

namespace reg_common {

using base::ErrnoFailure;
using base::ErrnoText;
using base::Fatal;
using base::ScopedFd;
using base::StdoutLine;
using base::TempFile;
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
// The prefixes of the temporary names of the bundle and of the new
// login-message script (base/temp_file.hpp), which each call sweeps from its
// folder before it writes there: a call ended between a link and its rename
// leaves one. Each program's is "." and its name and ".".
constexpr const char* kBundleTempPrefix = ".bundle.";
constexpr const char* kLoginMessageTempPrefix = ".qv_login_msg.sh.";
// The shell that checks a new login-message script: the one whose syntax
// login shells share, as /etc/profile.d scripts are written for it.
constexpr const char* kShell = "/bin/sh";
// What the shell writes is kept up to this size: its first line is all the
// warning shows, and a hostile script must not make it hold more.
constexpr size_t kShellOutputKept = 4096;
// The archive is read from the stored file in blocks of this size: memory
// stays small whatever the bundle's size (the profile and the peak memory are
// in docs/performance.md, rows 3 and 4).
constexpr size_t kReadBlockSize = 64 * 1024;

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

// Sets *error to the archive reader's description and returns false.
bool ArchiveFailure(archive* a, const std::string& bundle, std::string* error) {
  const char* text = archive_error_string(a);
  *error = "Unable to read " + bundle + ": " + (text ? text : "unknown archive error");
  return false;
}

// True for the reader's results that let the work go on (a warning does).
bool Readable(int status) { return status == ARCHIVE_OK || status == ARCHIVE_WARN; }

// True when name in folder is, links followed, a folder.
bool IsFolder(int folder, const char* name) {
  struct stat st;
  return ::fstatat(folder, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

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
    if (!base::WriteAllAt(fd, std::string_view(static_cast<const char*>(block), size), offset))
      return ErrnoFailure("Unable to write", target, errno, error);
    end = std::max<off_t>(end, offset + static_cast<off_t>(size));
  }
  // A sparse entry may end in a hole, which no block covers.
  off_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  if (size > end && ::ftruncate(fd, size) != 0)
    return ErrnoFailure("Unable to write", target, errno, error);
  return true;
}

// A program written in full into a file of its own in its folder, waiting to
// be put in place as `name` there.
struct Staged {
  std::string name;
  std::string shown;  // the program's full path, for messages
  TempFile file;
};

// Writes the current entry, known by name, into a new file in folder (shown
// as folder_path) with its attributes, flushed to disk. Refuses a target
// that MayReplace refuses, or that is the stored bundle itself. Returns
// false with *error set, the new file removed.
bool StageEntry(archive* a, archive_entry* entry, std::string_view name, int folder,
                const std::string& folder_path, const std::string& bundle,
                const struct stat& bundle_st, Staged* staged, std::string* error) {
  staged->name = std::string(name);
  staged->shown = folder_path + staged->name;
  std::optional<struct stat> found;
  if (!base::MayReplace(folder, staged->name.c_str(), staged->shown, &found, error)) return false;
  if (found && found->st_dev == bundle_st.st_dev && found->st_ino == bundle_st.st_ino) {
    *error = "Unable to write " + staged->shown + ": it is the downloaded bundle itself";
    return false;
  }
  TempFile& file = staged->file;
  std::string reason;
  const std::string prefix = "." + staged->name + ".";
  base::SweepTemporaryNames(folder, prefix);
  // Nobody else may read a program before it has its own mode.
  if (!file.Open(folder, prefix, 0600, &reason)) {
    *error = "Unable to open " + staged->shown + ": " + reason;
    return false;
  }
  if (!CopyData(a, entry, file.fd(), bundle, staged->shown, error)) return false;
  SetAttributes(file.fd(), entry);
  if (::fsync(file.fd()) != 0) return ErrnoFailure("Unable to write", staged->shown, errno, error);
  return true;
}

// The options of a download that CheckSignature (below) checks before the
// file is used: with release keys pinned, the signature proves the body
// whole.
fetch::FetchOptions CheckedDownload() {
  fetch::FetchOptions options;
  options.proven_whole_by_caller = base::kReleasePublicKeys[0] != '\0';
  return options;
}

// Fetches url whole into *bundle, a new file in folder that is to be stored
// there as name (shown as shown); what stands at that name is checked first
// (base::MayReplace). Returns false with *error set, nothing stored.
bool FetchBundle(const std::string& url, int folder, const std::string& name,
                 const std::string& shown, TempFile* bundle, std::string* error) {
  if (!base::MayReplace(folder, name.c_str(), shown, nullptr, error)) return false;
  std::string reason;
  base::SweepTemporaryNames(folder, kBundleTempPrefix);
  if (!bundle->Open(folder, kBundleTempPrefix, 0644, &reason)) {
    *error = "Unable to open " + shown + ": " + reason;
    return false;
  }
  // Flushed before it takes its name, as every file put in place is.
  fetch::FetchOptions synced = CheckedDownload();
  synced.sync = true;
  return fetch::FetchToFd(url, bundle->fd(), synced, nullptr, error);
}

// Puts the fetched bundle in place as name in its folder (shown as shown),
// replacing an earlier archive of that name, and leaves it open for reading
// at its start. Returns false with *error set; the earlier archive then
// stays.
bool StoreBundle(TempFile* bundle, const std::string& name, const std::string& shown,
                 std::string* error) {
  std::string reason;
  if (!bundle->Link(name.c_str(), &reason)) {
    *error = "Unable to store " + shown + ": " + reason;
    return false;
  }
  if (::lseek(bundle->fd(), 0, SEEK_SET) != 0)
    return ErrnoFailure("Unable to open", shown, errno, error);
  return true;
}

// Sets *keys to the release keys the library was built with
// (base::kReleasePublicKeys), parsed on the first call and kept for the
// process; none when releases are not signed. Returns false with *error set
// when they do not parse (the configure step lets through only keys that
// do).
bool ReleaseKeys(const std::vector<fetch::PublicKey>** keys, std::string* error) {
  struct Parsed {
    bool ok = false;
    std::vector<fetch::PublicKey> keys;
    std::string error;
  };
  static const Parsed parsed = [] {
    Parsed result;
    result.ok = fetch::ParsePublicKeys(base::kReleasePublicKeys, &result.keys, &result.error);
    return result;
  }();
  if (!parsed.ok) {
    *error = "QV_RELEASE_PUBLIC_KEYS: " + parsed.error;
    return false;
  }
  *keys = &parsed.keys;
  return true;
}

// With release keys, checks the file open on fd (its offset left alone)
// against the signature file at fetch::SignatureUrl(url), which must name it
// file_name; without them, checks nothing and fetches nothing. Returns false
// with *error set (a description beginning "signature: ").
bool CheckSignature(int fd, const std::string& url, std::string_view file_name,
                    std::string* error) {
  const std::vector<fetch::PublicKey>* keys = nullptr;
  if (!ReleaseKeys(&keys, error)) return false;
  if (keys->empty()) return true;
  std::string signature;
  if (!fetch::FetchSignatureFile(fetch::SignatureUrl(url), &signature, error)) return false;
  // The library keeps no state between calls, so there is no earlier
  // timestamp to compare this one with.
  std::int64_t timestamp = 0;
  return fetch::VerifyFileSignature(fd, signature, *keys, file_name, &timestamp, error);
}

// Fails unless the file open on fd (read from its start, its offset left
// alone) holds no NUL byte, which no shell script has. Returns false with
// *error set.
bool CheckNoNul(int fd, std::string* error) {
  std::vector<char> block(kReadBlockSize);
  off_t offset = 0;
  for (;;) {
    ssize_t n = base::ReadFullAt(fd, block.data(), block.size(), offset);
    if (n < 0) return ErrnoFailure("Unable to read", kLoginMessageTemp, errno, error);
    if (n == 0) return true;
    if (std::memchr(block.data(), '\0', static_cast<size_t>(n))) {
      *error = "The new script holds a NUL byte";
      return false;
    }
    offset += n;
  }
}

// Fails unless the login-message script open on fd holds no NUL byte and
// `/bin/sh -n` accepts it: a proxy's page answered with 200, or a script cut
// wrong, would otherwise stop every login shell. Returns false with *error
// set.
bool CheckScript(int fd, std::string* error) {
  if (!CheckNoNul(fd, error)) return false;
  int status = 0;
  std::string output, reason;
  // `/bin/sh -n` reads the script and runs none of it.
  if (!RunWithInput({kShell, "-n"}, fd, kShellOutputKept, &status, &output, &reason)) {
    *error = std::string("Unable to run ") + kShell + " -n: " + reason;
    return false;
  }
  std::optional<std::string> refusal = ScriptSyntaxRefusal(status, output);
  if (!refusal) return true;
  *error = std::move(*refusal);
  return false;
}

// Opens a new file for the login-message script in folder into *script,
// after removing a regular file left at its temporary name by an earlier
// call. Anything else at that name is refused. Returns false with *error
// set.
bool CreateScriptTemp(int folder, TempFile* script, std::string* error) {
  std::optional<struct stat> found;
  if (!base::MayReplace(folder, kLoginMessageTempName, kLoginMessageTemp, &found, error))
    return false;
  if (found && ::unlinkat(folder, kLoginMessageTempName, 0) != 0)
    return ErrnoFailure("Unable to remove", kLoginMessageTemp, errno, error);
  // Open for reading too, for the signature check.
  std::string reason;
  base::SweepTemporaryNames(folder, kLoginMessageTempPrefix);
  if (!script->Open(folder, kLoginMessageTempPrefix, 0644, &reason)) {
    *error = std::string("Unable to open ") + kLoginMessageTemp + ": " + reason;
    return false;
  }
  return true;
}

// Fetches the login-message script into a new file in folder, checked
// against its signature when releases are signed and then by CheckScript,
// mode 0755 and flushed to disk, and only then names it with its temporary
// name. Returns false with *error set, nothing of it left.
bool FetchScript(int folder, std::string* error) {
  TempFile script;
  if (!CreateScriptTemp(folder, &script, error)) return false;
  const std::string url =
      QV_ARTIFACT_BASE_URL "/artifactory/ferrowick/qv_login_msg/latest/qv_login_msg.sh";
  fetch::FetchOptions synced = CheckedDownload();
  synced.sync = true;
  bool ok = fetch::FetchToFd(url, script.fd(), synced, nullptr, error) &&
            CheckSignature(script.fd(), url, kLoginMessageName, error) &&
            CheckScript(script.fd(), error);
  if (ok && ::fchmod(script.fd(), 0755) != 0)
    ok = ErrnoFailure("Unable to set the mode of", kLoginMessageTemp, errno, error);
  std::string reason;
  if (ok && !script.Link(kLoginMessageTempName, &reason)) {
    *error = std::string("Unable to store ") + kLoginMessageTemp + ": " + reason;
    ok = false;
  }
  return ok;
}

// The steps of download_bundle after its first line, each file it made
// removed again on failure (before the fatal end, which runs no
// destructors). Returns false with *error set.
bool DownloadBundle(const std::string& url, std::string* error) {
  ScopedFd folder;
  if (!base::OpenFolder(AT_FDCWD, "/opt/quorvane/yult", kProductFolder, true, &folder, error))
    return false;
  const std::string name = fetch::StoredName(url);
  const std::string bundle_path = kProductFolder + name;
  TempFile bundle;
  if (!FetchBundle(url, folder.get(), name, bundle_path, &bundle, error)) return false;
  // Unsigned, the bundle is stored as soon as it is whole, before the empty
  // line; signed, only once it verified, so that a bundle refused leaves the
  // archive stored before as it was.
  const bool signed_releases = *base::kReleasePublicKeys != '\0';
  if (!signed_releases && !StoreBundle(&bundle, name, bundle_path, error)) return false;
  // Exact on purpose: an empty line, "\n" and its own line feed.
  StdoutLine("\n");
  // Exact on purpose: "sucessful" as the record has always been spelt.
  LogDebug("Download sucessful, opening tar file");
  if (signed_releases && !(CheckSignature(bundle.fd(), url, name, error) &&
                           StoreBundle(&bundle, name, bundle_path, error)))
    return false;
  // The stored archive is complete, verified where releases are signed, and
  // open on bundle.fd(); nothing has been extracted yet.
  return ExtractBundle(bundle.fd(), bundle_path, folder.get(), kProductFolder, error);
}

}  // namespace

std::string_view LastComponent(std::string_view path_name) {
  size_t slash = path_name.rfind('/');
  return slash == std::string_view::npos ? path_name : path_name.substr(slash + 1);
}

std::optional<std::string> ScriptSyntaxRefusal(int status, std::string_view output) {
  if (status == 0) return std::nullopt;
  std::string refusal = std::string("The new script fails ") + kShell + " -n: ";
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.empty()) {
    refusal += status > 0 ? "exit status " + std::to_string(status)
                          : "ended by signal " + std::to_string(-status);
    return refusal;
  }
  refusal += base::EscapeControls(line);
  return refusal;
}

std::optional<std::string_view> TargetFolder(std::string_view name, bool router_folder,
                                             bool tunnel_folder) {
  if (name == kRouterName && router_folder) return kRouterFolder;
  if (name == kTunnelName && tunnel_folder) return kTunnelFolder;
  if (name == "yult") return kProductFolder;
  return std::nullopt;
}

bool ExtractBundle(int bundle_fd, const std::string& bundle_path, int folder_fd,
                   const std::string& folder_path, std::string* error) {
  struct stat bundle_st;
  if (::fstat(bundle_fd, &bundle_st) != 0)
    return ErrnoFailure("Unable to open", bundle_path, errno, error);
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
      target =
          TargetFolder(name, IsFolder(folder_fd, kRouterName), IsFolder(folder_fd, kTunnelName));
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
      if (!base::OpenFolder(folder_fd, std::string(name).c_str(), shown_folder, true, &subfolder,
                            error))
        return false;
    }
    Staged next;
    if (!StageEntry(a.get(), entry, name, in_subfolder ? subfolder.get() : folder_fd, shown_folder,
                    bundle_path, bundle_st, &next, error))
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
    if (!s.file.Link(s.name.c_str(), &reason)) {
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
  if (!base::OpenFolder(AT_FDCWD, "/etc/profile.d", kProfileFolder, false, &folder, &error) ||
      !FetchScript(folder.get(), &error)) {
    WarnQvhelp(error);
    return;
  }
  // The new script is complete and checked under its temporary name. The
  // rename replaces the old one at once, so that a host is never without
  // its script; only what a rename cannot replace, a folder, is removed
  // first (and fails, as the rename then does).
  struct stat st;
  if (::fstatat(folder.get(), kLoginMessageName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    remove_file(kLoginMessagePath);
  if (!base::RenameInFolder(folder.get(), kLoginMessageTempName, kLoginMessageName)) {
    int rename_error = errno;
    WarnQvhelp(std::string("Unable to rename ") + kLoginMessageTemp + ": " +
               ErrnoText(rename_error));
    return;
  }
  // Exact on purpose: an empty line, "\n" and its own line feed.
  StdoutLine("\n");
}

}  // namespace reg_common
