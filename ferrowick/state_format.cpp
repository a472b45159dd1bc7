// The refresh state's text (ferrowick/state.hpp): pure, so that the parse
// of a file others may have spoiled is fuzzed on its own
// (tests/fuzz/state_fuzzer.cpp).
#include <cstdio>
#include <iterator>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "ferrowick/state.hpp"

namespace ferrowick {
namespace {

// The version lines, the current one last: the first version's identity
// had no change time, the second's validators no origin (the built-in one).
constexpr std::string_view kVersionLines[] = {"fwick-state 1", "fwick-state 2", "fwick-state 3",
                                              "fwick-state 4"};
// The version written for a state without the release record's fields,
// and for one with them.
constexpr int kVersionWithoutRecord = 3;
constexpr int kVersion = 4;
// The digits of a change time's nanoseconds.
constexpr size_t kNanosecondDigits = 9;

struct ChangeTime {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// Seconds, ".", then the nanoseconds in exactly nine digits.
std::optional<ChangeTime> ParseChangeTime(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != kNanosecondDigits)
    return std::nullopt;
  std::optional<uint64_t> seconds = base::ParseDecimal(text.substr(0, dot));
  std::optional<uint64_t> nanoseconds = base::ParseDecimal(text.substr(dot + 1));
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

std::optional<std::string> AsText(std::string_view value) { return std::string(value); }

// 64 lower-case hexadecimal digits.
std::optional<std::string> AsSha256(std::string_view value) {
  constexpr size_t kDigits = 64;
  if (value.size() != kDigits) return std::nullopt;
  for (char c : value)
    if (!HexDigit(c)) return std::nullopt;
  return std::string(value);
}

// The fields of a state's text as they are read, each at most once.
struct Fields {
  std::optional<std::string> origin, etag, last_modified, signature, record, record_signature,
      copy_sha256;
  std::optional<uint64_t> device, inode, size, signature_timestamp;
  std::optional<ChangeTime> change;
};

// Reads value into field of *fields with parse. Returns false for a field
// given before or a value parse refuses.
template <typename T, std::optional<T> Fields::*field, std::optional<T> (*parse)(std::string_view)>
bool ReadField(std::string_view value, Fields* fields) {
  if (fields->*field) return false;
  fields->*field = parse(value);
  return (fields->*field).has_value();
}

// A state's fields: each line's name, the reader that parses its value
// into its field, and the first version that has it.
struct Field {
  std::string_view name;
  bool (*read)(std::string_view value, Fields* fields);
  int since;
};
constexpr Field kFields[] = {
    {"origin", ReadField<std::string, &Fields::origin, AsText>, 3},
    {"etag", ReadField<std::string, &Fields::etag, AsText>, 1},
    {"last-modified", ReadField<std::string, &Fields::last_modified, AsText>, 1},
    {"device", ReadField<uint64_t, &Fields::device, base::ParseDecimal>, 1},
    {"inode", ReadField<uint64_t, &Fields::inode, base::ParseDecimal>, 1},
    {"size", ReadField<uint64_t, &Fields::size, base::ParseDecimal>, 1},
    {"change-time", ReadField<ChangeTime, &Fields::change, ParseChangeTime>, 2},
    {"signature-timestamp", ReadField<uint64_t, &Fields::signature_timestamp, base::ParseDecimal>,
     1},
    {"signature", ReadField<std::string, &Fields::signature, ParseHex>, 1},
    {"record", ReadField<std::string, &Fields::record, ParseHex>, 4},
    {"record-signature", ReadField<std::string, &Fields::record_signature, ParseHex>, 4},
    {"copy-sha256", ReadField<std::string, &Fields::copy_sha256, AsSha256>, 4},
};

// The version its first line names, or 0 for none known.
int VersionOf(std::string_view line) {
  for (size_t i = 0; i < std::size(kVersionLines); ++i)
    if (line == kVersionLines[i]) return static_cast<int>(i) + 1;
  return 0;
}

}  // namespace

CopyIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ctim.tv_sec),
          static_cast<uint32_t>(st.st_ctim.tv_nsec)};
}

bool IsStorableValue(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value)
    if (base::IsControl(c) && c != '\t') return false;
  return true;
}

std::string FormatState(const RefreshState& state) {
  const bool with_record = (state.record && !state.record->empty()) ||
                           (state.record_signature && !state.record_signature->empty()) ||
                           state.copy_sha256;
  std::string text(kVersionLines[(with_record ? kVersion : kVersionWithoutRecord) - 1]);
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
  if (state.record && !state.record->empty()) AddLine(&text, "record", Hex(*state.record));
  if (state.record_signature && !state.record_signature->empty())
    AddLine(&text, "record-signature", Hex(*state.record_signature));
  if (state.copy_sha256) AddLine(&text, "copy-sha256", *state.copy_sha256);
  return text;
}

std::optional<RefreshState> ParseState(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const size_t version_end = text.find('\n');
  const int version = VersionOf(text.substr(0, version_end));
  if (version == 0) return std::nullopt;
  text.remove_prefix(version_end + 1);
  Fields fields;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, blank);
    std::string_view value = line.substr(blank + 1);
    if (!IsStorableValue(value)) return std::nullopt;
    const Field* field = std::begin(kFields);
    while (field != std::end(kFields) && (field->name != name || field->since > version)) ++field;
    if (field == std::end(kFields) || !field->read(value, &fields)) return std::nullopt;
  }
  if (!fields.device || !fields.inode || !fields.size) return std::nullopt;
  RefreshState state;
  state.signature_timestamp = fields.signature_timestamp;
  // The first version is read for its floor alone.
  if (version == 1) return state;
  if (!fields.change) return std::nullopt;
  state.origin = std::move(fields.origin);
  state.etag = std::move(fields.etag);
  state.last_modified = std::move(fields.last_modified);
  state.signature = std::move(fields.signature);
  state.record = std::move(fields.record);
  state.record_signature = std::move(fields.record_signature);
  state.copy_sha256 = std::move(fields.copy_sha256);
  state.copy = {*fields.device, *fields.inode, *fields.size, fields.change->seconds,
                fields.change->nanoseconds};
  return state;
}

}  // namespace ferrowick
