// File helpers. Each one handles the failures of its own steps and returns
// normally: nothing, not even an exception, reaches the caller. create_file
// writes a new file beside the one it replaces and renames it into place
// only when whole (base::ReplaceFileAt), so that a failure or a kill leaves
// the old file as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/temp_file.hpp"
#include "reg_common.hpp"
#include "reg_common/log_internal.hpp"

namespace reg_common {

using base::ReplaceOutcome;
using base::ScopedFd;
using base::StdoutErrorLine;
using base::StdoutLine;
namespace {

// Makes every missing parent folder of path with the default mode (full
// access less the file-creation mask), then path itself, which must not
// exist yet. Returns false when a folder cannot be made (the caller's
// message names no reason).
bool MakeFolders(const std::string& path) {
  // A parent ends at each "/" that follows a name and comes before the last.
  size_t last = path.find_last_not_of('/');
  for (size_t slash = path.find('/', 1); slash != std::string::npos && slash < last;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    if (::mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return ::mkdir(path.c_str(), 0777) == 0;
}

// Opens the folder of full_path, which is to get a new file in place of
// its last component (the folder is what comes before the last "/", the
// working folder without one), into *folder, sweeps its temporary names of
// an earlier call, and sets *name to the name the file takes and *prefix to
// its temporary names' prefix. Returns false when it cannot (the caller's
// record names no reason).
bool OpenTarget(const std::string& full_path, ScopedFd* folder, std::string* name,
                std::string* prefix) {
  size_t slash = full_path.rfind('/');
  std::string folder_path = slash == std::string::npos ? "." : full_path.substr(0, slash + 1);
  *name = full_path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name->empty()) return false;
  folder->Reset(base::OpenAt(AT_FDCWD, folder_path.c_str(), O_RDONLY | O_DIRECTORY));
  if (!folder->valid()) return false;
  // A folder at the name cannot be written, nor replaced.
  struct stat st;
  if (::fstatat(folder->get(), name->c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return false;
  *prefix = "." + *name + ".";
  base::SweepTemporaryNames(folder->get(), *prefix);
  return true;
}

// True when path names an entry of any kind, symbolic links followed. A
// dangling link and a path that cannot be examined count as absent.
bool IsPresent(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

}  // namespace

void create_directory(const std::string& directory_path, mode_t permissions) {
  try {
    if (IsPresent(directory_path.c_str())) return;
    LogDebug("Creating directory: %s", {directory_path});
    if (!MakeFolders(directory_path)) {
      StdoutErrorLine("Unable to create directory");
      return;
    }
    LogDebug("Updating permissions of directory: %s", {directory_path});
    if (::chmod(directory_path.c_str(), permissions) != 0)
      StdoutErrorLine("Unable to create directory");
  } catch (...) {
    // Only memory can run out here; there is nothing left to report it with.
  }
}

std::string create_file(const std::string& name, const std::string& path,
                        const std::string& content, mode_t permissions) {
  std::string full_path;
  try {
    full_path = path + name;
    LogDebug("Writing file %s", {name});
    ScopedFd folder;
    std::string file_name, prefix, ignored;
    // The content is written, then given its mode, flushed and renamed over
    // the old file, whose content and mode stay as they were until then,
    // whatever ends the process.
    ReplaceOutcome outcome = ReplaceOutcome::kNotCreated;
    if (OpenTarget(full_path, &folder, &file_name, &prefix))
      outcome = base::ReplaceFileAt(folder.get(), file_name.c_str(), prefix, permissions, content,
                                    &ignored);
    if (outcome == ReplaceOutcome::kReplaced || outcome == ReplaceOutcome::kNotPlaced)
      LogDebug("Updating permissions of file: %s", {name});
    if (outcome != ReplaceOutcome::kReplaced) LogDebug("FAILED: writing file to disk");
  } catch (...) {
    // Only memory can run out here; the path is returned as far as it got.
  }
  return full_path;
}

void remove_file(const std::string& path) {
  try {
    if (!IsPresent(path.c_str())) return;
    if (::unlink(path.c_str()) != 0) StdoutLine("WARN: Unable to remove file");
  } catch (...) {
    // Only memory can run out here.
  }
}

}  // namespace reg_common
