#include "ferrowick/state.hpp"

#include "ferrowick/launcher.hpp"
#include "ferrowick/module.hpp"

namespace ferrowick {
namespace {

// Far more than any state holds (two validators of at most a kilobyte each,
// a few numbers, and three files of at most 4 KiB each in hexadecimal); a
// larger file is no state.
constexpr size_t kMaxStateSize = 32 * 1024;
constexpr mode_t kStateMode = 0600;
// The kept signature file: the largest the module hands over, readable by
// all as the copy is.
constexpr size_t kMaxKeptSignatureSize = FERROWICK_FETCH_SIGNATURE_SIZE;
constexpr mode_t kKeptSignatureMode = 0644;
constexpr size_t kMaxKeptRecordSize = FERROWICK_FETCH_RECORD_SIZE;

}  // namespace

std::optional<RefreshState> ReadState(bool* unreadable) {
  std::optional<std::string> text = ReadRootOnlyFile(kStatePath, kMaxStateSize, unreadable);
  if (!text) return std::nullopt;
  return ParseState(*text);
}

bool WriteState(const RefreshState& state, std::string* error) {
  return ReplaceInFolder(kStateTempPrefix, kStateName, kStatePath, kStateMode, FormatState(state),
                         error);
}

std::optional<std::string> ReadKeptSignature() {
  return ReadRootOnlyFile(kKeptSignaturePath, kMaxKeptSignatureSize);
}

bool WriteKeptSignature(std::string_view signature, std::string* error, bool* no_space) {
  return ReplaceInFolder(kKeptSignatureTempPrefix, kKeptSignatureName, kKeptSignaturePath,
                         kKeptSignatureMode, signature, error, no_space);
}

KeptRecord ReadKeptRecord() {
  return {ReadRootOnlyFile(kKeptRecordPath, kMaxKeptRecordSize),
          ReadRootOnlyFile(kKeptRecordSignaturePath, kMaxKeptSignatureSize)};
}

bool WriteKeptRecord(std::string_view record, std::string_view signature, std::string* error,
                     bool* no_space) {
  return ReplaceInFolder(kKeptRecordSignatureTempPrefix, kKeptRecordSignatureName,
                         kKeptRecordSignaturePath, kKeptSignatureMode, signature, error,
                         no_space) &&
         ReplaceInFolder(kKeptRecordTempPrefix, kKeptRecordName, kKeptRecordPath,
                         kKeptSignatureMode, record, error, no_space);
}

}  // namespace ferrowick
