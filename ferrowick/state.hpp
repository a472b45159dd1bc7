// The refresh state: what the launcher knows of the copy it installed last
// (the repository's validators for it, the copy's identity and the rollback
// floor), kept in /opt/quorvane/.fwick.state and read only when a refresh is
// needed; and, with signed releases, the copy's signature file kept beside
// it in /opt/quorvane/.fwick.minisig, from which the floor is recovered when
// the state cannot be trusted.
//
// The file is text, one "name value" line each after a version line:
//   fwick-state 4
//   origin <the origin the validators came from, "https://host[:port]">
//   etag <the ETag, exactly as the repository sent it>
//   last-modified <the Last-Modified, exactly as sent>
//   device <st_dev>
//   inode <st_ino>
//   size <st_size>
//   change-time <st_ctim: seconds, ".", nanoseconds in nine digits>
//   signature-timestamp <seconds since the epoch>
//   signature <the copy's signature file, in lower-case hexadecimal>
//   record <the accepted release record, in lower-case hexadecimal>
//   record-signature <its signature file, in lower-case hexadecimal>
//   copy-sha256 <the copy's SHA-256, 64 lower-case hexadecimal digits>
// origin, etag, last-modified, signature-timestamp, signature, record,
// record-signature and copy-sha256 are optional (the last three only from
// version 4, which is written only for a state that holds one of them, so
// that a launcher without channel keys writes version 3 as before); each name appears at most once,
// in any order, and the text ends with a line feed. A state of version 2 (the same without origin)
// is read as it is, its validators belonging to the built-in origin. A state of version 1 (the same
// without change-time) is read for its rollback floor alone: its identity, which a copy changed in
// place could match, and its validators count as none.
//
// ParseState and FormatState (state_format.cpp) are pure; the rest reads and
// writes /opt/quorvane.
#ifndef FERROWICK_STATE_HPP_
#define FERROWICK_STATE_HPP_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowick {

inline constexpr const char kStatePath[] = "/opt/quorvane/.fwick.state";
// The state's name in /opt/quorvane.
inline constexpr const char kStateName[] = ".fwick.state";
// The copy's signature file, kept beside it with signed releases.
inline constexpr const char kKeptSignaturePath[] = "/opt/quorvane/.fwick.minisig";
inline constexpr const char kKeptSignatureName[] = ".fwick.minisig";
// The accepted release record and its signature file, kept beside the copy
// with channel keys: the sequence floor outlives a lost state.
inline constexpr const char kKeptRecordPath[] = "/opt/quorvane/.fwick.release";
inline constexpr const char kKeptRecordName[] = ".fwick.release";
inline constexpr const char kKeptRecordSignaturePath[] = "/opt/quorvane/.fwick.release.minisig";
inline constexpr const char kKeptRecordSignatureName[] = ".fwick.release.minisig";

// Which file the copy is, and that nobody has changed it since the
// launcher's own last change: its device, inode, size and change time
// (st_ctim), which every change of the file moves (its contents, mode and
// times included) and which nobody can set back. Not its modification time,
// which a touch sets to anything. All zero: no file.
struct CopyIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t change_seconds = 0;
  uint32_t change_nanoseconds = 0;
  bool operator==(const CopyIdentity&) const = default;
};

CopyIdentity IdentityOf(const struct stat& st);

struct RefreshState {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  CopyIdentity copy;
  // The timestamp of the last release signature accepted (the rollback
  // floor), so that an older signed release can be refused.
  std::optional<uint64_t> signature_timestamp;
  // The copy's signature file (<address>.minisig, its bytes), kept when
  // releases are signed so that a 304 can be checked against the copy.
  std::optional<std::string> signature;
  // The origin the validators came from; nothing: the built-in one.
  std::optional<std::string> origin;
  // With channel keys: the last accepted release record and its signature
  // file (the sequence floor), and the copy's SHA-256, taken when it was
  // installed or last hashed, for the copy the identity names.
  std::optional<std::string> record;
  std::optional<std::string> record_signature;
  std::optional<std::string> copy_sha256;
  bool operator==(const RefreshState&) const = default;
};

// True when value can be kept in the state and sent back as a header: not
// empty, and no control character but tab.
bool IsStorableValue(std::string_view value);

// The state in text, of the current version; a validator that is not
// storable is left out.
std::string FormatState(const RefreshState& state);

// The state a text holds, or nothing when the text is not one: an unknown
// version, a line that is not "name value", an unknown or repeated name, a
// value that is not storable, a number that is not plain decimal, a change
// time not of its form, a signature that is not an even number of
// lower-case hex digits, the identity incomplete, or no final line feed. A
// state of version 1 gives its signature-timestamp alone.
std::optional<RefreshState> ParseState(std::string_view text);

// The state at kStatePath, or nothing when it is missing, cannot be read,
// is larger than any state, is not a regular file that only root can write
// (links are not followed), or is not one. Sets *unreadable to whether it
// is there but could not be opened or read (no permission, an I/O error):
// a state whose floor is then unknown, which must not be written over.
std::optional<RefreshState> ReadState(bool* unreadable = nullptr);

// Replaces the state at kStatePath with state (ReplaceInFolder), mode
// 0600. Returns false with *error set; the state that was there is then
// left as it was, and nothing of the new file.
bool WriteState(const RefreshState& state, std::string* error);

// The signature file kept at kKeptSignaturePath, or nothing when it is
// missing, cannot be read, is larger than any signature file, or is not a
// regular file that only root can write (links are not followed).
std::optional<std::string> ReadKeptSignature();

// Replaces the file at kKeptSignaturePath with signature, mode 0644, as
// WriteState replaces the state. Returns false with *error set and
// *no_space to whether the file system or the quota was full, the file
// there left as it was.
bool WriteKeptSignature(std::string_view signature, std::string* error, bool* no_space);

// The release record and its signature file kept at kKeptRecordPath and
// kKeptRecordSignaturePath, each nothing as ReadKeptSignature has it.
struct KeptRecord {
  std::optional<std::string> record;
  std::optional<std::string> signature;
};
KeptRecord ReadKeptRecord();

// Replaces the kept signature file, then the kept record, each as
// WriteKeptSignature does (mode 0644). Returns false with *error and
// *no_space set as WriteKeptSignature has them; a pair left half-written
// does not verify, and counts as none.
bool WriteKeptRecord(std::string_view record, std::string_view signature, std::string* error,
                     bool* no_space);

}  // namespace ferrowick

#endif  // FERROWICK_STATE_HPP_
