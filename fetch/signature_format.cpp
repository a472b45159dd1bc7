/*
 * Turns minisign text into fixed-size binary fields and refuses whatever departs from the expected
 * form. Key entries and the two encoded lines of a signature file all pass through the same strict
 * base64 decoder, whose output length is compared with the field sizes before anything is copied.
 * A signature file is consumed line by line from a shrinking view, and the result is handed over
 * only once the whole file has parsed. The trusted comment is only extracted at that point; its
 * fields are read by a separate call, meant to follow the signature checks.
 */
#include "fetch/signature_format.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/messages.hpp"
#include "base/text.hpp"

namespace fetch {
namespace {

using base::Failure;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The value of one base64 character, or -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes text into exactly size bytes at out.
bool DecodeInto(std::string_view text, unsigned char* out, std::size_t size) {
  std::optional<std::string> bytes = DecodeBase64(text);
  // The size must match before the copy, because out is a fixed buffer of exactly size bytes.
  if (!bytes || bytes->size() != size) return false;
  std::memcpy(out, bytes->data(), size);
  return true;
}

// Takes the next line (without its line feed) off *rest into *line. Returns
// false when no line feed is left.
bool NextLine(std::string_view* rest, std::string_view* line) {
  // A last line without its line feed counts as missing, which is how ParseSignature notices a
  // file that ends early.
  std::size_t end = rest->find('\n');
  if (end == std::string_view::npos) return false;
  *line = rest->substr(0, end);
  rest->remove_prefix(end + 1);
  return true;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters here, so reading the last but one is in range. At
  // most two "=" are taken off; one anywhere else reaches Sextet and is refused.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int pending = 0;  // bits in `bits` not yet given out
  for (char c : text.substr(0, text.size() - padding)) {
    int value = Sextet(c);
    if (value < 0) return std::nullopt;
    // At most 6 bits wait from before, so 12 are in use after this step; the mask drops older bits
    // already given out.
    bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xffffu;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<char>((bits >> pending) & 0xffu));
    }
  }
  // The leftover bits must be zero, so that each byte string has just one accepted spelling.
  // "QQ==" gives 16 and 16, so bits is 1040: the byte is 1040 >> 4 = 65 ("A") and the low 4 bits
  // are 0. "QR==" gives 1041, whose low bit is left over, and is refused.
  if ((bits & ((1u << pending) - 1)) != 0) return std::nullopt;
  return bytes;
}

std::optional<PublicKey> ParsePublicKey(std::string_view line) {
  std::optional<std::string> bytes = DecodeBase64(line);
  PublicKey key;
  // The sizes add up to 2 + 8 + 32 = 42 bytes, which is 56 base64 characters without padding.
  if (!bytes || bytes->size() != 2 + key.key_id.size() + key.key.size() ||
      bytes->compare(0, 2, "Ed") != 0)
    return std::nullopt;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 2 + key.key_id.size(), key.key.size());
  return key;
}

// Entries are added as they parse, so after a failure *keys still holds those before the bad one.
// An entry of no characters decodes to 0 bytes and is refused as well.
bool ParsePublicKeys(std::string_view list, std::vector<PublicKey>* keys, std::string* error) {
  keys->clear();
  if (list.empty()) return true;
  for (std::string_view entry : base::Split(list, ';')) {
    std::optional<PublicKey> key = ParsePublicKey(entry);
    if (!key) return Failure("\"" + std::string(entry) + "\" is not a minisign public key", error);
    keys->push_back(*key);
  }
  return true;
}

bool ParseSignature(std::string_view file, Signature* signature, std::string* error) {
  if (file.size() > kMaxSignatureFileSize)
    return Failure("signature: larger than " + std::to_string(kMaxSignatureFileSize) + " bytes",
                   error);
  const std::string cut_short = "signature: cut short";
  std::string_view rest = file;
  std::string_view line;

  if (!NextLine(&rest, &line)) return Failure(cut_short, error);
  if (!line.starts_with(kUntrustedPrefix))
    return Failure("signature: the first line is not an untrusted comment", error);

  if (!NextLine(&rest, &line)) return Failure(cut_short, error);
  unsigned char packed[2 + 8 + 64];
  // 74 bytes take 100 base64 characters, the last being "=". A carriage return before the line
  // feed would make the length 101 and fail here. The two algorithm bytes are stored without being
  // judged.
  if (!DecodeInto(line, packed, sizeof packed))
    return Failure("signature: the second line is not base64 of 74 bytes", error);
  Signature parsed;
  std::memcpy(parsed.algorithm.data(), packed, 2);
  std::memcpy(parsed.key_id.data(), packed + 2, parsed.key_id.size());
  std::memcpy(parsed.signature.data(), packed + 2 + parsed.key_id.size(), parsed.signature.size());

  if (!NextLine(&rest, &line)) return Failure(cut_short, error);
  if (!line.starts_with(kTrustedPrefix))
    return Failure("signature: the third line is not a trusted comment", error);
  // Copied byte for byte, since the global signature covers this exact text; the copy also
  // outlives the caller's buffer.
  parsed.trusted_comment = line.substr(kTrustedPrefix.size());

  if (!NextLine(&rest, &line)) return Failure(cut_short, error);
  if (!DecodeInto(line, parsed.global_signature.data(), parsed.global_signature.size()))
    return Failure("signature: the fourth line is not base64 of 64 bytes", error);
  // Even one blank line after the fourth is refused.
  if (!rest.empty()) return Failure("signature: more than four lines", error);

  *signature = std::move(parsed);
  return true;
}

bool CheckTrustedComment(std::string_view comment, std::string_view expected_file,
                         std::int64_t* timestamp, std::string* error) {
  std::optional<std::string_view> file;
  std::optional<std::string_view> seconds;
  for (std::string_view field : base::Split(comment, '\t')) {
    std::size_t colon = field.find(':');
    // Only the first colon splits a field, so a value may hold more of them. Fields without a
    // colon or with other names are passed over.
    if (colon != std::string_view::npos) {
      std::string_view name = field.substr(0, colon);
      std::string_view value = field.substr(colon + 1);
      if (name == "file") {
        // A repeated name is refused rather than letting the first or the last one win.
        if (file) return Failure("signature: the trusted comment names more than one file", error);
        file = value;
      } else if (name == "timestamp") {
        if (seconds)
          return Failure("signature: the trusted comment holds more than one timestamp", error);
        seconds = value;
      }
    }
  }
  if (!file) return Failure("signature: the trusted comment names no file", error);
  if (*file != expected_file)
    return Failure(
        "signature: signed for " + std::string(*file) + ", not " + std::string(expected_file),
        error);
  if (!seconds) return Failure("signature: the trusted comment holds no timestamp", error);
  std::optional<std::uint64_t> value = base::ParseDecimal(*seconds);
  // The value is parsed unsigned, so anything above 2^63 - 1 has to be turned away before the cast
  // below could make it negative.
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Failure("signature: timestamp " + std::string(*seconds) + " is not a number of seconds",
                   error);
  *timestamp = static_cast<std::int64_t>(*value);
  return true;
}

std::string KeyIdText(const KeyId& key_id) {
  std::uint64_t number = 0;
  // Goes from the last byte down to index 0, so the first byte ends up lowest: 01 02 followed by
  // six zero bytes gives 0x201, printed as "201".
  for (std::size_t i = key_id.size(); i-- > 0;) number = (number << 8) | key_id[i];
  // Room for the 16 digits of a full 64-bit number and the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%" PRIX64, number);
  return text;
}

}  // namespace fetch
