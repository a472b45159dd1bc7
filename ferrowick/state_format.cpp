// The refresh state's text (ferrowick/state.hpp): pure, so that the parse
// of a file others may have spoiled is fuzzed on its own
// (tests/fuzz/state_fuzzer.cpp).
#include <charconv>
#include <cstdio>

#include "base/hex.hpp"
#include "ferrowick/state.hpp"

namespace ferrowick {
namespace {

constexpr std::string_view kVersionLine = "fwick-state 3";
// The version before, without the origin of the validators (the built-in
// one).
constexpr std::string_view kSecondVersionLine = "fwick-state 2";
// The first version, whose identity had no change time.
constexpr std::string_view kFirstVersionLine = "fwick-state 1";
// The digits of a change time's nanoseconds.
constexpr size_t kNanosecondDigits = 9;

struct ChangeTime {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// A plain decimal number: digits only, within 64 bits.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds, ".", then the nanoseconds in exactly nine digits.
std::optional<ChangeTime> ParseChangeTime(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != kNanosecondDigits)
    return std::nullopt;
  std::optional<uint64_t> seconds = ParseNumber(text.substr(0, dot));
  std::optional<uint64_t> nanoseconds = ParseNumber(text.substr(dot + 1));
  if (!seconds || !nanoseconds) return std::nullopt;
  return ChangeTime{*seconds, static_cast<uint32_t>(*nanoseconds)};
}

std::string ChangeTimeText(const CopyIdentity& copy) {
  char nanoseconds[16];
  std::snprintf(nanoseconds, sizeof nanoseconds, "%09u", copy.change_nanoseconds);
  return std::to_string(copy.change_seconds) + "." + nanoseconds;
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
          static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ctim.tv_sec),
          static_cast<uint32_t>(st.st_ctim.tv_nsec)};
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
  if (state.origin && IsStorableValue(*state.origin)) AddLine(&text, "origin", *state.origin);
  if (state.etag && IsStorableValue(*state.etag)) AddLine(&text, "etag", *state.etag);
  if (state.last_modified && IsStorableValue(*state.last_modified))
    AddLine(&text, "last-modified", *state.last_modified);
  AddLine(&text, "device", std::to_string(state.copy.device));
  AddLine(&text, "inode", std::to_string(state.copy.inode));
  AddLine(&text, "size", std::to_string(state.copy.size));
  AddLine(&text, "change-time", ChangeTimeText(state.copy));
  if (state.signature_timestamp)
    AddLine(&text, "signature-timestamp", std::to_string(*state.signature_timestamp));
  if (state.signature && !state.signature->empty())
    AddLine(&text, "signature", Hex(*state.signature));
  return text;
}

std::optional<RefreshState> ParseState(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const size_t version_end = text.find('\n');
  const std::string_view version = text.substr(0, version_end);
  const bool first_version = version == kFirstVersionLine;
  const bool second_version = version == kSecondVersionLine;
  if (!first_version && !second_version && version != kVersionLine) return std::nullopt;
  text.remove_prefix(version_end + 1);
  RefreshState state;
  std::optional<uint64_t> device, inode, size;
  std::optional<ChangeTime> change;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, blank);
    std::string_view value = line.substr(blank + 1);
    if (!IsStorableValue(value)) return std::nullopt;
    std::optional<std::string>* validator = name == "etag"            ? &state.etag
                                            : name == "last-modified" ? &state.last_modified
                                            : name == "origin" && !first_version && !second_version
                                                ? &state.origin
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
    } else if (name == "change-time" && !first_version) {
      if (change) return std::nullopt;
      change = ParseChangeTime(value);
      if (!change) return std::nullopt;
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
  if (first_version) {
    RefreshState floor_only;
    floor_only.signature_timestamp = state.signature_timestamp;
    return floor_only;
  }
  if (!change) return std::nullopt;
  state.copy = {*device, *inode, *size, change->seconds, change->nanoseconds};
  return state;
}

}  // namespace ferrowick
