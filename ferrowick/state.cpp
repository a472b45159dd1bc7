#include "ferrowick/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/temp_file.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/module.hpp"

namespace ferrowick {
namespace {

// Far more than any state holds (two validators of at most a kilobyte each,
// a few numbers and a signature file of at most 4 KiB in hexadecimal); a
// larger file is no state.
constexpr size_t kMaxStateSize = 16 * 1024;
constexpr mode_t kStateMode = 0600;
// The kept signature file: the largest the module hands over, readable by
// all as the copy is.
constexpr size_t kMaxKeptSignatureSize = FERROWICK_FETCH_SIGNATURE_SIZE;
constexpr mode_t kKeptSignatureMode = 0644;

}  // namespace

std::optional<std::string> ReadRootOnlyFile(const char* path, size_t limit, bool* unreadable) {
  bool ignored = false;
  if (!unreadable) unreadable = &ignored;
  *unreadable = false;
  // Non-blocking, so that a FIFO put in its place cannot hold the refresh.
  base::ScopedFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // A link in its place (ELOOP) is there but not root's file.
    *unreadable = errno != ENOENT && errno != ELOOP;
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    *unreadable = true;
    return std::nullopt;
  }
  if (!base::IsRootOnlyFile(st)) return std::nullopt;
  std::string text;
  if (!base::ReadAtMost(file.get(), limit, &text)) {
    // One larger than any such file is no state at all.
    *unreadable = errno != EFBIG;
    return std::nullopt;
  }
  return text;
}

bool ReplaceFile(const char* prefix, const char* name, const char* path, mode_t mode,
                 std::string_view text, std::string* error) {
  base::TempFile file;
  if (!MakeTempFile(prefix, &file, error)) return false;
  std::string reason;
  bool written =
      ::fchmod(file.fd(), mode) == 0 && base::WriteAll(file.fd(), text) && ::fsync(file.fd()) == 0;
  if (!written) {
    int error_number = errno;
    reason = base::ErrnoText(error_number);
  }
  if (!written || !file.Link(name, &reason)) {
    *error = std::string("Unable to store ") + path + ": " + reason;
    return false;
  }
  return true;
}

std::optional<RefreshState> ReadState(bool* unreadable) {
  std::optional<std::string> text = ReadRootOnlyFile(kStatePath, kMaxStateSize, unreadable);
  if (!text) return std::nullopt;
  return ParseState(*text);
}

bool WriteState(const RefreshState& state, std::string* error) {
  return ReplaceFile(kStateTempPrefix, kStateName, kStatePath, kStateMode, FormatState(state),
                     error);
}

std::optional<std::string> ReadKeptSignature() {
  return ReadRootOnlyFile(kKeptSignaturePath, kMaxKeptSignatureSize);
}

bool WriteKeptSignature(std::string_view signature, std::string* error) {
  return ReplaceFile(kKeptSignatureTempPrefix, kKeptSignatureName, kKeptSignaturePath,
                     kKeptSignatureMode, signature, error);
}

}  // namespace ferrowick
