#include "ferrowick/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/temp_file.hpp"
#include "ferrowick/launcher.hpp"

namespace ferrowick {
namespace {

constexpr std::string_view kVersionLine = "fwick-state 1";
// Far more than any state holds (two validators of at most a kilobyte each,
// a few numbers and a signature file of at most 4 KiB in hexadecimal); a
// larger file is no state.
constexpr size_t kMaxStateSize = 16 * 1024;

// A plain decimal number: digits only, within 64 bits.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Hex(std::string_view bytes) {
  return base::HexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// The bytes that Hex wrote: an even number of lower-case hex digits.
std::optional<std::string> ParseHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    std::optional<int> high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (!high || !low) return std::nullopt;
    bytes.push_back(static_cast<char>(*high * 16 + *low));
  }
  return bytes;
}

void AddLine(std::string* text, std::string_view name, std::string_view value) {
  text->append(name);
  text->push_back(' ');
  text->append(value);
  text->push_back('\n');
}

}  // namespace

CopyIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size)};
}

bool IsStorableValue(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

std::string FormatState(const RefreshState& state) {
  std::string text(kVersionLine);
  text.push_back('\n');
  if (state.etag && IsStorableValue(*state.etag)) AddLine(&text, "etag", *state.etag);
  if (state.last_modified && IsStorableValue(*state.last_modified))
    AddLine(&text, "last-modified", *state.last_modified);
  AddLine(&text, "device", std::to_string(state.copy.device));
  AddLine(&text, "inode", std::to_string(state.copy.inode));
  AddLine(&text, "size", std::to_string(state.copy.size));
  if (state.signature_timestamp)
    AddLine(&text, "signature-timestamp", std::to_string(*state.signature_timestamp));
  if (state.signature && !state.signature->empty())
    AddLine(&text, "signature", Hex(*state.signature));
  return text;
}

std::optional<RefreshState> ParseState(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  RefreshState state;
  std::optional<uint64_t> device, inode, size;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != kVersionLine) return std::nullopt;
      first = false;
      continue;
    }
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, blank);
    std::string_view value = line.substr(blank + 1);
    if (!IsStorableValue(value)) return std::nullopt;
    std::optional<std::string>* validator = name == "etag"            ? &state.etag
                                            : name == "last-modified" ? &state.last_modified
                                                                      : nullptr;
    std::optional<uint64_t>* number = name == "device"                ? &device
                                      : name == "inode"               ? &inode
                                      : name == "size"                ? &size
                                      : name == "signature-timestamp" ? &state.signature_timestamp
                                                                      : nullptr;
    if (name == "signature") {
      if (state.signature) return std::nullopt;
      state.signature = ParseHex(value);
      if (!state.signature) return std::nullopt;
    } else if (validator) {
      if (*validator) return std::nullopt;
      *validator = std::string(value);
    } else if (number) {
      if (*number) return std::nullopt;
      *number = ParseNumber(value);
      if (!*number) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!device || !inode || !size) return std::nullopt;
  state.copy = {*device, *inode, *size};
  return state;
}

std::optional<RefreshState> ReadState() {
  // Non-blocking, so that a FIFO put in its place cannot hold the refresh.
  base::ScopedFd file(::open(kStatePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !base::IsRootOnlyFile(st))
    return std::nullopt;
  std::string text;
  if (!base::ReadAtMost(file.get(), kMaxStateSize, &text)) return std::nullopt;
  return ParseState(text);
}

bool WriteState(const RefreshState& state, std::string* error) {
  base::TempFile file;
  if (!MakeTempFile(kStateTempPrefix, &file, error)) return false;
  std::string text = FormatState(state);
  std::string reason;
  bool written = ::fchmod(file.fd(), 0600) == 0 && base::WriteAll(file.fd(), text) &&
                 ::fsync(file.fd()) == 0;
  if (!written) reason = base::ErrnoText(errno);
  if (!written || !file.Link(kStateName, &reason)) {
    *error = std::string("Unable to store ") + kStatePath + ": " + reason;
    return false;
  }
  return true;
}

}  // namespace ferrowick
