/*
 * Parses, writes, verifies and judges signed release records. VerifyReleaseRecord hashes the text,
 * checks the signature over that digest against the channel keys, and then parses the text line by
 * line. KeptRecordFloor runs the same verification over stored records to find the highest
 * sequence among them, and JudgeReleaseRecord holds a verified record against that floor and the
 * clock. Apart from these, RolloutBucket hashes a salt with a host's id to place the host in a
 * staged rollout. Parsing and verification fill a local result and hand it over on success, so a
 * failure leaves the caller's record as it was.
 */
#include "fetch/release_record.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <system_error>

#include "base/messages.hpp"
#include "fetch/blake2b.hpp"
#include "fetch/sha256.hpp"
#include "fetch/signature.hpp"

namespace fetch {
namespace {

using base::Failure;

// Numbers are read as unsigned; this bound keeps the later casts to std::int64_t in range.
constexpr std::uint64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
// The last second of the year 9999, the last a four-digit year holds.
constexpr std::int64_t kLastFourDigitSecond = 253402300799;
// Goes in front of the bytes RolloutBucket hashes; another text here would give hosts other
// buckets for the same salt.
constexpr std::string_view kRolloutDomain = "fwick-rollout";
constexpr std::size_t kMinSaltDigits = 16;
constexpr std::size_t kMaxSaltDigits = 64;

// True for empty text too, so IsDigestText and IsSaltText check the length themselves.
bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A decimal number from 0 to max, without a sign or leading zeros.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
  // "0" passes, "" and "007" do not, so each number has one spelling.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  // from_chars stops at the first other character without an error, and would read "12x" as 12.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars_result parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // ec reports a value past 64 bits; the comparison catches those that fit but exceed max.
  if (parsed.ec != std::errc() || value > max) return std::nullopt;
  return value;
}

// The fields of a value, one blank between each; nullopt when two blanks
// stand together or one at an end.
std::optional<std::vector<std::string_view>> Fields(std::string_view value) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t end = value.find(' ');
    std::string_view field = value.substr(0, end);
    if (field.empty()) return std::nullopt;
    fields.push_back(field);
    if (end == std::string_view::npos) return fields;
    value.remove_prefix(end + 1);
  }
}

// The bytes that hexadecimal digits (an even count, lower case) spell.
std::optional<std::string> HexBytes(std::string_view hex) {
  if (hex.size() % 2 != 0 || !IsLowerHex(hex)) return std::nullopt;
  // Holds only for the digits IsLowerHex let through: "a3" gives 10 * 16 + 3 = 163.
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  return bytes;
}

// The keys that must each stand once.
struct Required {
  bool sequence = false;
  bool issued = false;
  bool expires = false;
  bool sha256 = false;
  bool size = false;
};

// Reads the value of one line of a known key into *record; *seen says
// which of the keys that stand once have stood. Returns false with *error
// set, without the line's number; an unknown key is left alone.
bool ReadLine(std::string_view key, std::string_view value, Required* seen, bool* rollout_seen,
              ReleaseRecord* record, std::string* error) {
  // The flag is set before the value is read; a bad value ends the whole parse, so it does not
  // matter then.
  auto once = [&](bool* flag) {
    if (*flag) return Failure(std::string(key) + " given twice", error);
    *flag = true;
    return true;
  };
  auto seconds = [&](std::int64_t* out) {
    std::optional<std::uint64_t> number = ParseNumber(value, kMaxSigned);
    if (!number) return Failure(std::string(key) + " is not a number of unix seconds", error);
    *out = static_cast<std::int64_t>(*number);
    return true;
  };
  if (key == "sequence") {
    if (!once(&seen->sequence)) return false;
    std::optional<std::uint64_t> number = ParseNumber(value, kMaxSigned);
    if (!number || *number == 0)
      return Failure("sequence is not a number from 1 to 9223372036854775807", error);
    record->sequence = static_cast<std::int64_t>(*number);
  } else if (key == "issued") {
    return once(&seen->issued) && seconds(&record->issued);
  } else if (key == "expires") {
    return once(&seen->expires) && seconds(&record->expires);
  } else if (key == "sha256") {
    if (!once(&seen->sha256)) return false;
    if (!IsDigestText(value))
      return Failure("sha256 is not 64 lower-case hexadecimal digits", error);
    record->sha256 = value;
  } else if (key == "size") {
    if (!once(&seen->size)) return false;
    std::optional<std::uint64_t> number = ParseNumber(value, kMaxSigned);
    if (!number) return Failure("size is not a number of bytes", error);
    record->size = *number;
  } else if (key == "rollout") {
    if (!once(rollout_seen)) return false;
    std::optional<std::vector<std::string_view>> fields = Fields(value);
    std::optional<std::uint64_t> share;
    if (fields && fields->size() == 2) share = ParseNumber((*fields)[0], kFullRollout);
    // share is set only when there are exactly two fields, so testing it first guards the access
    // to the second.
    if (!share || !IsSaltText((*fields)[1]))
      return Failure(
          "rollout is not a share of 0 to 10000 basis points and a salt of 16 to 64 lower-case "
          "hexadecimal digits (an even count)",
          error);
    record->rollout = Rollout{static_cast<int>(*share), std::string((*fields)[1])};
  } else if (key == "revoked") {
    // Not passed through once: revoked and delta lines may repeat, and are kept in the order they
    // stand.
    if (!IsDigestText(value))
      return Failure("revoked is not 64 lower-case hexadecimal digits", error);
    record->revoked.emplace_back(value);
  } else if (key == "delta") {
    std::optional<std::vector<std::string_view>> fields = Fields(value);
    std::optional<std::uint64_t> size;
    // size stays empty unless all three fields fit, so the one test below covers the count, both
    // digests and the number.
    if (fields && fields->size() == 3 && IsDigestText((*fields)[0]) && IsDigestText((*fields)[1]))
      size = ParseNumber((*fields)[2], kMaxSigned);
    if (!size)
      return Failure("delta is not the SHA-256 of a build, the SHA-256 of a delta and its size",
                     error);
    record->deltas.push_back(Delta{std::string((*fields)[0]), std::string((*fields)[1]), *size});
  }
  return true;
}

// The first key of the list that has not stood, or nullptr.
const char* Missing(const Required& seen) {
  // With several keys missing, the first in this order is the one reported.
  if (!seen.sequence) return "sequence";
  if (!seen.issued) return "issued";
  if (!seen.expires) return "expires";
  if (!seen.sha256) return "sha256";
  if (!seen.size) return "size";
  return nullptr;
}

}  // namespace

bool IsDigestText(std::string_view text) { return text.size() == 64 && IsLowerHex(text); }

// The even count lets HexBytes turn an accepted salt into whole bytes.
bool IsSaltText(std::string_view text) {
  return text.size() >= kMinSaltDigits && text.size() <= kMaxSaltDigits && text.size() % 2 == 0 &&
         IsLowerHex(text);
}

bool ParseReleaseRecord(std::string_view text, ReleaseRecord* record, std::string* error) {
  if (text.size() > kMaxReleaseRecordSize)
    return Failure("larger than " + std::to_string(kMaxReleaseRecordSize) + " bytes", error);
  // The loop below relies on this too: with a line feed at the end, each find succeeds and
  // remove_prefix stays within text.
  if (text.empty() || text.back() != '\n')
    return Failure("the last line has no line feed: cut short", error);
  std::size_t end = text.find('\n');
  if (text.substr(0, end) != kReleaseRecordHeader)
    return Failure("the first line is not \"" + std::string(kReleaseRecordHeader) + "\"", error);
  text.remove_prefix(end + 1);

  ReleaseRecord parsed;
  Required seen;
  bool rollout_seen = false;
  for (int number = 2; !text.empty(); ++number) {
    end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::size_t blank = line.find(' ');
    std::string_view key = line.substr(0, blank);
    // A line without a blank has an empty value, which every known key refuses.
    std::string_view value = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    std::string fault;
    // The key is empty for a blank line and for one that begins with a blank.
    bool read = key.empty() ? Failure("no key", &fault)
                            : ReadLine(key, value, &seen, &rollout_seen, &parsed, &fault);
    if (!read) return Failure("line " + std::to_string(number) + ": " + fault, error);
  }
  // Asked after the loop, as the lines may come in any order.
  if (const char* key = Missing(seen)) return Failure("no " + std::string(key) + " line", error);
  if (parsed.expires <= parsed.issued) return Failure("expires is not later than issued", error);
  *record = std::move(parsed);
  return true;
}

// Writes the keys in a fixed order. ParseReleaseRecord does not store unknown keys, so a record
// read and written again can differ from its signed text.
std::string FormatReleaseRecord(const ReleaseRecord& record) {
  std::string text = std::string(kReleaseRecordHeader) + "\n";
  text += "sequence " + std::to_string(record.sequence) + "\n";
  text += "issued " + std::to_string(record.issued) + "\n";
  text += "expires " + std::to_string(record.expires) + "\n";
  text += "sha256 " + record.sha256 + "\n";
  text += "size " + std::to_string(record.size) + "\n";
  if (record.rollout)
    text += "rollout " + std::to_string(record.rollout->basis_points) + " " + record.rollout->salt +
            "\n";
  for (const std::string& revoked : record.revoked) text += "revoked " + revoked + "\n";
  for (const Delta& delta : record.deltas)
    text +=
        "delta " + delta.from_sha256 + " " + delta.sha256 + " " + std::to_string(delta.size) + "\n";
  return text;
}

bool VerifyReleaseRecord(std::string_view origin, std::string_view text, std::string_view signature,
                         const std::vector<PublicKey>& channel_keys, VerifiedRecord* verified,
                         std::string* error) {
  const std::string prefix = "release record of " + std::string(origin) + ": ";
  // Checked before hashing, so that an oversized text costs no hash.
  if (text.size() > kMaxReleaseRecordSize)
    return Failure(prefix + "larger than " + std::to_string(kMaxReleaseRecordSize) + " bytes",
                   error);
  Blake2b hasher;
  Blake2bDigest digest;
  std::string fault;
  if (!hasher.Start(&fault)) return Failure(prefix + fault, error);
  hasher.Update(text);
  if (!hasher.Finish(&digest, &fault)) return Failure(prefix + fault, error);
  VerifiedRecord result;
  // The order matters: the parser runs only once the signature has verified. fault then holds the
  // cause of whichever step failed.
  if (!VerifySignature(signature, digest, channel_keys, kReleaseRecordName, &result.signed_at,
                       &fault) ||
      !ParseReleaseRecord(text, &result.record, &fault))
    return Failure(prefix + fault, error);
  // The exact text is kept because JudgeReleaseRecord compares it byte for byte with the floor's.
  result.text = text;
  result.signature = signature;
  *verified = std::move(result);
  return true;
}

RecordFloor KeptRecordFloor(const std::vector<std::pair<std::string, std::string>>& kept,
                            const std::vector<PublicKey>& channel_keys) {
  RecordFloor floor;
  // Each stored pair is verified again; one that fails is passed over, and neither raises the
  // floor nor ends the search.
  for (const auto& [text, signature] : kept) {
    VerifiedRecord verified;
    std::string ignored;
    if (text.empty() ||
        !VerifyReleaseRecord("the host", text, signature, channel_keys, &verified, &ignored))
      continue;
    // Strictly greater, so of two records with the same sequence the first stays the floor.
    if (verified.record.sequence > floor.sequence)
      floor = RecordFloor{verified.record.sequence, text};
  }
  return floor;
}

// The first check that fails decides the verdict, sequence before clock. *cause is written only on
// a refusal.
RecordVerdict JudgeReleaseRecord(const VerifiedRecord& offered, const RecordFloor& floor,
                                 std::int64_t now, std::string_view origin, std::string* cause) {
  const ReleaseRecord& record = offered.record;
  const std::string of = "release record of " + std::string(origin);
  const std::string sequence = std::to_string(record.sequence);
  // With a floor of 7, sequence 6 is a replay, 7 passes only with the same text, and 8 goes on to
  // the clock checks.
  if (record.sequence < floor.sequence) {
    *cause = of + " has sequence " + sequence + ", lower than " + std::to_string(floor.sequence) +
             ", the last accepted: a replay or a stale mirror, refused";
    return RecordVerdict::kReplay;
  }
  if (record.sequence == floor.sequence && offered.text != floor.text) {
    *cause = of + " has sequence " + sequence +
             ", the last accepted, but is not the record accepted with it: refused";
    return RecordVerdict::kReused;
  }
  const std::string ahead =
      ", more than a day ahead of the clock: check this host's clock and the publisher's";
  // Parsing leaves issued at 0 or more, so taking the lead off it cannot overflow. A record ahead
  // by exactly the lead still passes.
  if (record.issued - kMaxRecordLeadSeconds > now) {
    *cause = of + " was issued at " + RecordTimeText(record.issued) + ahead;
    return RecordVerdict::kAhead;
  }
  if (offered.signed_at - kMaxRecordLeadSeconds > now) {
    *cause = of + " was signed at " + RecordTimeText(offered.signed_at) + ahead;
    return RecordVerdict::kAhead;
  }
  // expires is the first second at which the record no longer holds.
  if (record.expires <= now) {
    *cause = of + " expired at " + RecordTimeText(record.expires) +
             ": the repository or a mirror is stale";
    return RecordVerdict::kExpired;
  }
  return RecordVerdict::kAccepted;
}

// Hashes the domain, the salt's bytes and the host id, and reduces the first four digest bytes to
// a bucket: 00 00 30 39 is 12345, so bucket 2345 of 10000. A host keeps its bucket while the salt
// stays, so a larger share only adds hosts.
std::optional<int> RolloutBucket(std::string_view salt, const HostId& host) {
  std::optional<std::string> salt_bytes = HexBytes(salt);
  if (!salt_bytes) return std::nullopt;
  std::string message(kRolloutDomain);
  message += *salt_bytes;
  message.append(reinterpret_cast<const char*>(host.data()), host.size());
  Sha256Digest digest;
  std::string ignored;
  if (!Sha256Of(message, &digest, &ignored)) return std::nullopt;
  // Each byte is widened to unsigned 32 bits first; as an int, one of 0x80 or more shifted by 24
  // would reach the sign bit.
  std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                        (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return static_cast<int>(first % kFullRollout);
}

// A share of 2500 takes buckets 0 to 2499, and 0 takes none. A host whose bucket cannot be
// computed stays out, even at a full share.
bool InRollout(const std::optional<Rollout>& rollout, const HostId& host) {
  if (!rollout) return true;
  std::optional<int> bucket = RolloutBucket(rollout->salt, host);
  return bucket && *bucket < rollout->basis_points;
}

std::string RecordTimeText(std::int64_t t) {
  struct tm utc {};
  char text[32];
  const auto seconds = static_cast<time_t>(t);
  // The range is tested before gmtime_r, so the year has four digits at most; anything else is
  // given as the bare number.
  if (t < 0 || t > kLastFourDigitSecond || !::gmtime_r(&seconds, &utc) ||
      ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    return "unix second " + std::to_string(t);
  return text;
}

}  // namespace fetch
