#include "ferrowick/state.hpp"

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

bool WriteKeptSignature(std::string_view signature, std::string* error) {
  return ReplaceInFolder(kKeptSignatureTempPrefix, kKeptSignatureName, kKeptSignaturePath,
                         kKeptSignatureMode, signature, error);
}

}  // namespace ferrowick
