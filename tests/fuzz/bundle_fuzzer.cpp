// Bundle extraction: any bytes as download_bundle reads a stored bundle
// (libarchive's tar, gzip, bzip2 and xz readers, the entry selection, the
// writes), extracted into /opt/quorvane/yult/ of a private mount namespace
// where that folder is a small tmpfs, so that nothing of the host changes.
//
// Input: the first byte's lowest bit makes the folder yult-router/, the next
// bit yult-tunnel/ (both in /opt/quorvane/yult/); the rest is the archive.
// With the third bit set, the checksum of every block that carries the ustar
// magic is set right first, so that changed header fields of a plain tar
// reach the reader instead of failing its checksum test.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/c_ptr.hpp"
#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "reg_common/downloads_internal.hpp"
#include "tests/fuzz/require.hpp"

namespace {

using fuzz::Require;

const std::string kProduct = "/opt/quorvane/yult/";
const std::string kRouter = kProduct + "yult-router/";
const std::string kTunnel = kProduct + "yult-tunnel/";
// Room for a few extracted programs; a larger entry fails with ENOSPC, as
// on a full disk, instead of filling the memory.
constexpr const char* kFolderOptions = "size=16m,mode=0755";

using Directory = base::CPtr<DIR, closedir>;

[[noreturn]] void Die(const std::string& what) {
  int error_number = errno;
  std::fprintf(stderr, "bundle_fuzzer: %s: %s\n", what.c_str(),
               base::ErrnoText(error_number).c_str());
  std::_Exit(2);
}

void WriteProc(const char* path, const std::string& text) {
  base::ScopedFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd.valid() || !base::WriteAll(fd.get(), text)) Die(std::string("write ") + path);
}

// Enters a mount namespace of its own (through a user namespace mapping the
// caller to root when not root) with a tmpfs on /opt holding
// /opt/quorvane/yult/. Must run before any thread starts.
void EnterPrivateFolders() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) != 0) Die("unshare");
  if (uid != 0) {
    WriteProc("/proc/self/setgroups", "deny");
    WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    Die("mount --make-rprivate /");
  if (::mount("tmpfs", "/opt", "tmpfs", 0, kFolderOptions) != 0) Die("mount tmpfs /opt");
  if (::mkdir("/opt/quorvane", 0755) != 0 || ::mkdir(kProduct.c_str(), 0755) != 0)
    Die("mkdir " + kProduct);
}

void Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Die("unlink " + path);
}

void RemoveFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) Die("rmdir " + path);
}

// Leaves /opt/quorvane/yult/ empty but for the folders asked for.
void ResetFolders(bool router, bool tunnel) {
  Remove(kProduct + "yult");
  Remove(kRouter + "yult-router");
  Remove(kTunnel + "yult-tunnel");
  RemoveFolder(kRouter);
  RemoveFolder(kTunnel);
  if (router && ::mkdir(kRouter.c_str(), 0755) != 0) Die("mkdir " + kRouter);
  if (tunnel && ::mkdir(kTunnel.c_str(), 0755) != 0) Die("mkdir " + kTunnel);
}

// True when folder holds nothing but the entries named in allowed (each of
// them regular files, or folders for the names ending in "/").
bool HoldsOnly(const std::string& folder, std::initializer_list<std::string_view> allowed) {
  Directory dir(::opendir(folder.c_str()));
  if (!dir) Die("opendir " + folder);
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((folder + std::string(name)).c_str(), &st) != 0) Die("lstat " + folder);
    bool found = false;
    for (std::string_view a : allowed) {
      if (a == name && S_ISREG(st.st_mode)) found = true;
      if (a.size() == name.size() + 1 && a.back() == '/' && a.starts_with(name) &&
          S_ISDIR(st.st_mode))
        found = true;
    }
    if (!found) return false;
  }
  return true;
}

// Sets the checksum field of each 512-byte block of tar that holds the
// ustar magic ("ustar" at offset 257) to the block's sum, the field counted
// as blanks: six octal digits, NUL, blank.
void FixChecksums(std::string* tar) {
  constexpr size_t kBlock = 512;
  constexpr size_t kSumAt = 148;
  constexpr size_t kSumSize = 8;
  for (size_t at = 0; at + kBlock <= tar->size(); at += kBlock) {
    char* block = tar->data() + at;
    if (std::memcmp(block + 257, "ustar", 5) != 0) continue;
    std::memset(block + kSumAt, ' ', kSumSize);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(block[i]);
    std::snprintf(block + kSumAt, kSumSize, "%06o", sum & 0777777);
    block[kSumAt + kSumSize - 1] = ' ';
  }
}

// The archive's bytes, in a memory file that the extraction reads like the
// stored bundle.
base::ScopedFd g_archive;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterPrivateFolders();
  g_archive.Reset(::memfd_create("bundle", MFD_CLOEXEC));
  if (!g_archive.valid()) Die("memfd_create");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool router = data[0] & 1;
  bool tunnel = data[0] & 2;
  ResetFolders(router, tunnel);
  std::string archive(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 4) FixChecksums(&archive);
  if (::ftruncate(g_archive.get(), 0) != 0 || ::lseek(g_archive.get(), 0, SEEK_SET) != 0 ||
      !base::WriteAll(g_archive.get(), archive) || ::lseek(g_archive.get(), 0, SEEK_SET) != 0)
    Die("write the archive");

  base::ScopedFd folder(::open(kProduct.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) Die("open " + kProduct);
  std::string error;
  bool extracted = reg_common::ExtractBundle(g_archive.get(), kProduct + "bundle.tar", folder.get(),
                                             kProduct, &error);
  Require(extracted || !error.empty(), "a failure comes with its description");
  Require(error.find('\n') == std::string::npos, "a description is one line");
  Require(HoldsOnly(kProduct, {"yult", router ? "yult-router/" : "", tunnel ? "yult-tunnel/" : ""}),
          "only yult and the folders asked for stand in the product folder");
  if (router) Require(HoldsOnly(kRouter, {"yult-router"}), "only yult-router in its folder");
  if (tunnel) Require(HoldsOnly(kTunnel, {"yult-tunnel"}), "only yult-tunnel in its folder");
  return 0;
}
