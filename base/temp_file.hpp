// TempFile: the one owner of a file that is written beside the file it is
// to replace and takes that file's name only once it is whole. It is opened
// unnamed in the target's folder (O_TMPFILE), so that nothing of it is left
// when the process ends before then, however it ends; once whole it is
// linked under a temporary name, renamed over the old file, and the folder
// flushed. Where the folder's file system has no unnamed files, the file is
// created exclusively under a temporary name instead (a prefix and six
// letters or digits): the owner removes it when it goes unless it was put
// in place, and a name left by a killed process is swept by whoever owns
// the folder (IsTemporaryName tells such names).
#ifndef BASE_TEMP_FILE_HPP_
#define BASE_TEMP_FILE_HPP_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace base {

// How many letters or digits follow the prefix of a temporary name.
inline constexpr size_t kTemporaryRandomLength = 6;

// prefix followed by six letters or digits drawn from number.
std::string TemporaryName(std::string_view prefix, uint64_t number);

// True when name is prefix followed by exactly six letters or digits, as
// TemporaryName makes them.
bool IsTemporaryName(std::string_view name, std::string_view prefix);

// Removes the regular files in the folder open on folder whose names
// is_temporary accepts: what a process ended between a TempFile's link and
// its rename, or during the life of a named one, left there. Links and
// anything else are left alone; failures are ignored. Run by whoever owns
// the folder, before it writes there, when no other writer can be under way.
void SweepTemporaryFiles(int folder, const std::function<bool(std::string_view)>& is_temporary);

// SweepTemporaryFiles of the temporary names of prefix (IsTemporaryName).
void SweepTemporaryNames(int folder, std::string_view prefix);

// True when an open with O_TMPFILE that failed with error_number says that
// the folder cannot hold an unnamed file, so that a named one stands in:
// EOPNOTSUPP (its file system has none), EISDIR (a kernel without them
// reads the flag as O_DIRECTORY) or EINVAL. Any other failure (no room, no
// permission, no such folder) would fail a named file as well.
bool RefusesUnnamedFiles(int error_number);

// True when a call that failed with error_number found the file system, or
// the caller's quota on it, full: ENOSPC or EDQUOT.
bool IsNoSpace(int error_number);

class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { Remove(); }
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Opens a new, empty file in the folder open on folder, for reading and
  // writing, with mode less the file-creation mask: unnamed, or, where the
  // folder refuses that (RefusesUnnamedFiles), under a new temporary name
  // made of prefix. Call it once, first. Returns false with *error set to
  // the reason, and *no_space (when given) to whether the file system or
  // the quota was full (IsNoSpace).
  bool Open(int folder, std::string_view prefix, mode_t mode, std::string* error,
            bool* no_space = nullptr);

  // The file's descriptor; -1 before Open.
  int fd() const { return fd_.get(); }

  // Puts the file in place as name in its folder, replacing the file there,
  // and flushes the folder (best effort: the rename stands either way). An
  // unnamed file is first linked under a temporary name made of the prefix.
  // The file stays open. Call it once, when the file is whole. Returns false
  // with *error set to the reason, and *no_space (when given) to whether
  // the file system or the quota was full; the file is then as it was
  // before the call, and the name untouched.
  bool Link(const char* name, std::string* error, bool* no_space = nullptr);

 private:
  // Closes the file and removes its temporary name, if it has one.
  void Remove();
  // Gives the unnamed file a new temporary name. Returns false with *error
  // and *no_space (when given) set.
  bool LinkUnderTemporaryName(std::string* error, bool* no_space);

  ScopedFd folder_;
  ScopedFd fd_;
  std::string prefix_;
  std::string name_;  // the temporary name the file has now; "" for none
  bool unnamed_ = false;
};

// What ReplaceFileAt did.
enum class ReplaceOutcome {
  kReplaced,    // name holds the new content, with its mode, on disk
  kNotCreated,  // no new file could be made in the folder
  kNotWritten,  // the content could not be written into the new file
  kNotPlaced,   // its mode, its flush or its rename failed
};

// The one way a whole file is replaced: a TempFile of prefix in the folder
// open on folder, content written into it, fchmod to mode, fsync, then
// renamed over name and the folder flushed (TempFile::Link). The temporary
// names of prefix are not swept: that is the folder owner's part. On any
// outcome but kReplaced, *error is the reason alone (an errno description),
// for the caller's context, *no_space (when given) says whether the file
// system or the quota was full, and name is as it was, no new file left.
ReplaceOutcome ReplaceFileAt(int folder, const char* name, std::string_view prefix, mode_t mode,
                             std::string_view content, std::string* error,
                             bool* no_space = nullptr);

// Links the file open on fd (unnamed or not) into the folder open on folder
// under a new temporary name of prefix, set in *name. Returns false with
// *error and *no_space (when given) set, nothing linked.
bool LinkUnderTemporaryName(int fd, int folder, std::string_view prefix, std::string* name,
                            std::string* error, bool* no_space = nullptr);

// Renames from over to in the folder open on folder, resumed after signals,
// then flushes the folder (best effort: the rename stands either way), as
// TempFile::Link puts a file in place. Returns false with errno set when
// the rename fails.
bool RenameInFolder(int folder, const char* from, const char* to);

}  // namespace base

#endif  // BASE_TEMP_FILE_HPP_
