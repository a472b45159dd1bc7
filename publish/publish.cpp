/*
 * Turns the command line and the previous release record into the next record, and holds the
 * helpers for that work which read no file and no clock. ParseOptions checks each value as it
 * meets it and then the options together. NextRecord takes the time, the previous record and a
 * fresh salt from its caller, so equal inputs give an equal record. Both fill a local object and
 * hand it over only on success, leaving the caller's untouched on failure.
 */
#include "publish/publish.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "base/messages.hpp"

namespace publish {
namespace {

using base::Failure;

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();
// A name added here needs a branch in SetOption or in ParseOptions as well: SetOption returns true
// for a name it does not handle, so the option would be accepted and ignored.
constexpr std::string_view kNames[] = {"--build",  "--key",       "--release-key", "--out",
                                       "--valid",  "--renew",     "--rollout",     "--salt",
                                       "--revoke", "--delta-from"};

// A decimal number of digits alone, at most max.
std::optional<std::int64_t> Digits(std::string_view text, std::int64_t max) {
  // std::from_chars alone would take "-5", and would read "12x" as 12 and stop there, so every
  // character is checked first.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  std::from_chars_result parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits is reported through ec, so value is compared with max only when
  // it was really parsed.
  if (parsed.ec != std::errc() || value > max) return std::nullopt;
  return value;
}

// Sets the option name of *options to value. Returns false with *error set
// when the value is not one.
bool SetOption(const std::string& name, const std::string& value, Options* options,
               std::string* error) {
  const std::string quoted = name + ": \"" + value + "\" is not ";
  if (name == "--build" || name == "--key" || name == "--out") {
    if (value.empty()) return Failure(name + " needs a path", error);
    (name == "--build" ? options->build : name == "--key" ? options->key : options->out) = value;
  } else if (name == "--release-key") {
    // The keys are parsed here only to refuse a bad value early; the text itself is stored, and
    // CheckBuild parses it again.
    std::vector<fetch::PublicKey> keys;
    std::string fault;
    if (value.empty() || !fetch::ParsePublicKeys(value, &keys, &fault))
      return Failure(name + ": " + (value.empty() ? "needs a public key line" : fault) +
                         " (the base64 line of its .pub file, ';' between keys)",
                     error);
    options->release_keys = value;
  } else if (name == "--valid") {
    std::optional<std::int64_t> seconds = ParseDuration(value);
    if (!seconds) return Failure(quoted + "a duration such as 2d, 12h, 90m or 3600s", error);
    options->valid = *seconds;
  } else if (name == "--rollout") {
    std::optional<std::int64_t> share = Digits(value, fetch::kFullRollout);
    if (!share) return Failure(quoted + "a share of 0 to 10000 basis points", error);
    // The bound checked above makes the narrowing to int lossless. A share of 0 still sets the
    // option, which differs from leaving --rollout out.
    options->rollout = static_cast<int>(*share);
  } else if (name == "--salt") {
    if (!fetch::IsSaltText(value))
      return Failure(quoted + "16 to 64 lower-case hexadecimal digits (an even count)", error);
    options->salt = value;
  } else if (name == "--delta-from") {
    if (value.empty()) return Failure("--delta-from needs the path of an earlier build", error);
    options->delta_from.push_back(value);
  } else if (name == "--revoke") {
    if (!fetch::IsDigestText(value))
      return Failure(quoted + "the SHA-256 of a build (64 lower-case hexadecimal digits)", error);
    if (std::find(options->revoke.begin(), options->revoke.end(), value) == options->revoke.end())
      options->revoke.push_back(value);
  }
  return true;
}

// What the options together need. Returns false with *error set.
bool CheckTogether(const Options& options, std::string* error) {
  if (options.key.empty()) return Failure("--key is missing", error);
  if (options.out.empty()) return Failure("--out is missing", error);
  // Either both are given or neither: the keys serve only to check the build's signature.
  if (options.build.empty() != options.release_keys.empty())
    return Failure(options.build.empty() ? "--release-key needs --build"
                                         : "--build needs --release-key, to check its signature",
                   error);
  // --renew may still come with --build; NextRecord then insists that it is the build already on
  // record.
  if (!options.renew && options.build.empty())
    return Failure("--build is missing (or --renew, to renew the record in --out)", error);
  if (options.salt && !options.rollout) return Failure("--salt needs --rollout", error);
  if (!options.delta_from.empty() && options.build.empty())
    return Failure("--delta-from needs --build, the build the deltas lead to", error);
  return true;
}

}  // namespace

const char kUsage[] =
    "usage: ferrowick-publish --build DIR/fwick --key ONLINE.key --release-key RW... --out DIR\n"
    "           [--valid 2d] [--rollout BASIS_POINTS [--salt HEX]] [--revoke SHA256]...\n"
    "           [--delta-from EARLIER_BUILD...]\n"
    "       ferrowick-publish --renew --key ONLINE.key --out DIR [--valid 2d]\n"
    "           [--rollout BASIS_POINTS [--salt HEX]] [--revoke SHA256]...\n"
    "           [--build DIR/fwick --release-key RW...]";

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  Options parsed;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a bad argument after --help still fails, but CheckTogether is skipped
      // and --help works without --key or --out.
      parsed.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return Failure("unexpected argument \"" + arg + "\"", error);
    // Only the first '=' splits, so a base64 value keeps its own '=' padding. Without one, equals
    // is npos and the whole argument is the name.
    std::size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames))
      return Failure("unknown option " + name, error);
    if (name != "--revoke" && name != "--delta-from" && !seen.insert(name).second)
      return Failure(name + " given twice", error);
    if (name == "--renew") {
      if (equals != std::string::npos) return Failure("--renew takes no value", error);
      parsed.renew = true;
      continue;
    }
    // In this form the option takes each argument up to the next one starting with "--":
    // "--delta-from a b --out d" adds a and b and leaves i on b, so the loop goes on at --out.
    // "--delta-from=a" takes one path, through SetOption.
    if (name == "--delta-from" && equals == std::string::npos) {
      const std::size_t first = i + 1;
      while (i + 1 < args.size() && !args[i + 1].starts_with("--"))
        parsed.delta_from.push_back(args[++i]);
      if (i + 1 == first) return Failure("--delta-from needs the path of an earlier build", error);
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      // A value that itself starts with "--" can only be given this way, since the form below
      // takes it for the next option.
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      value = args[++i];
    } else {
      return Failure(name + " needs a value", error);
    }
    if (!SetOption(name, value, &parsed, error)) return false;
  }
  if (!parsed.help && !CheckTogether(parsed, error)) return false;
  *options = std::move(parsed);
  return true;
}

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  constexpr std::pair<char, std::int64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::int64_t unit = 1;
  // At most one letter is removed: "2d" leaves "2" with a unit of 86400, giving 172800, while
  // "2dh" leaves "2d", which Digits refuses. A bare "90" counts seconds.
  for (auto [letter, seconds] : kUnits) {
    if (!text.empty() && text.back() == letter) {
      unit = seconds;
      text.remove_suffix(1);
      break;
    }
  }
  // Dividing the limit by the unit first keeps the multiplication below from overflowing.
  std::optional<std::int64_t> count = Digits(text, kMaxSeconds / unit);
  if (!count || *count == 0) return std::nullopt;
  return *count * unit;
}

bool NextRecord(const Options& options, const Next& next, fetch::ReleaseRecord* record,
                std::string* error) {
  const std::optional<fetch::ReleaseRecord>& previous = next.previous;
  if (options.renew && !previous) return Failure("--renew: there is no record to renew", error);
  Build build;
  if (next.build) {
    build = *next.build;
  } else if (previous) {
    // Reached when --renew is given without --build: the record's own build is carried on.
    build = Build{previous->sha256, previous->size};
  } else {
    return Failure("--build is missing", error);
  }
  const bool same_build =
      previous && previous->sha256 == build.sha256 && previous->size == build.size;
  // previous is set here, as --renew without a record has already returned.
  if (options.renew && !same_build)
    return Failure("--renew: the build is not the one the record names (" + previous->sha256 +
                       "): publish it without --renew",
                   error);
  // The next sequence is one higher, which would overflow a signed 64-bit integer here.
  if (previous && previous->sequence == kMaxSeconds)
    return Failure("the record's sequence is 9223372036854775807, the last there is", error);
  // Written as a subtraction because now + valid could itself overflow before being compared.
  if (next.now < 0 || next.now > kMaxSeconds - options.valid)
    return Failure("--valid: the record would expire past the last unix second", error);

  fetch::ReleaseRecord made;
  made.sequence = previous ? previous->sequence + 1 : 1;
  made.issued = next.now;
  made.expires = next.now + options.valid;
  made.sha256 = build.sha256;
  made.size = build.size;
  if (options.rollout) {
    // --salt wins, then the salt the previous record used for this same build, and only then the
    // fresh one. Changing the share from 500 to 2000 for one build thus keeps its salt.
    std::string salt = next.fresh_salt;
    if (options.salt)
      salt = *options.salt;
    else if (same_build && previous->rollout)
      salt = previous->rollout->salt;
    made.rollout = fetch::Rollout{*options.rollout, salt};
  } else if (same_build) {
    // Without --rollout the same build keeps its share and salt, if it had them; a new build gets
    // no rollout entry.
    made.rollout = previous->rollout;
  }
  // Revocations accumulate: earlier ones are carried over first, new ones follow, and duplicates
  // are dropped.
  if (previous) made.revoked = previous->revoked;
  for (const std::string& revoked : options.revoke)
    if (std::find(made.revoked.begin(), made.revoked.end(), revoked) == made.revoked.end())
      made.revoked.push_back(revoked);
  // The merged list is searched, so a build revoked by an earlier record cannot be published again
  // either.
  if (std::find(made.revoked.begin(), made.revoked.end(), made.sha256) != made.revoked.end())
    return Failure("--revoke: " + made.sha256 + " is the build the record names", error);
  // An empty but set next.deltas means that none were made and replaces the old list; an unset one
  // keeps the list, and only for the same build, because deltas lead to one particular build.
  if (next.deltas)
    made.deltas = *next.deltas;
  else if (same_build)
    made.deltas = previous->deltas;

  // Formatted here just to measure it: ReadPrevious reads no more than this limit, so a longer
  // record would stop the next run.
  std::string text = fetch::FormatReleaseRecord(made);
  if (text.size() > fetch::kMaxReleaseRecordSize)
    return Failure("the record would be " + std::to_string(text.size()) + " bytes, more than " +
                       std::to_string(fetch::kMaxReleaseRecordSize) + ": too many revoked builds",
                   error);
  *record = std::move(made);
  return true;
}

std::vector<std::string> LatestKept(std::vector<Kept> kept, std::string_view build_sha256,
                                    std::size_t count) {
  // Names that are not a digest, such as temporary files left in the folder, are dropped, and so
  // is the build being published.
  std::erase_if(kept, [build_sha256](const Kept& k) {
    return !fetch::IsDigestText(k.name) || k.name == build_sha256;
  });
  // Newest first; equal times fall back to the name, so the choice does not depend on the order
  // the folder was listed in.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.modified_ns != b.modified_ns ? a.modified_ns > b.modified_ns : a.name < b.name;
  });
  std::vector<std::string> latest;
  for (std::size_t i = 0; i < kept.size() && i < count; ++i) latest.push_back(kept[i].name);
  return latest;
}

std::optional<fetch::PublicKey> PublicKeyOfSecretKey(std::string_view file) {
  // "untrusted comment: ...", then base64 of the signature algorithm "Ed",
  // the key derivation ("\0\0": none, no password), the checksum algorithm
  // "B2", the derivation's salt (32 bytes) and limits (8 and 8), then the
  // key id (8), the Ed25519 secret key (64: the seed, then the public key)
  // and a checksum (32).
  constexpr std::size_t kKeyIdAt = 54;
  // The key id starts at 2 + 2 + 2 + 32 + 8 + 8 = 54. The public key follows the id and the
  // 32-byte seed, at 94, and the whole is 158 bytes.
  constexpr std::size_t kPublicAt = kKeyIdAt + 8 + 32;
  constexpr std::size_t kSize = kKeyIdAt + 8 + 64 + 32;
  std::size_t first_end = file.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view line = file.substr(first_end + 1);
  line = line.substr(0, line.find('\n'));
  std::optional<std::string> bytes = fetch::DecodeBase64(line);
  // The length 6 is explicit because the literal holds NUL bytes, at which a plain C string would
  // end. A key with a password has another derivation and yields nullopt, which CheckMade accepts.
  if (!bytes || bytes->size() != kSize || bytes->compare(0, 6, std::string_view("Ed\0\0B2", 6)))
    return std::nullopt;
  fetch::PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + kKeyIdAt, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + kPublicAt, key.key.size());
  // The decoded bytes hold the secret key. OPENSSL_cleanse overwrites them in a way the compiler
  // does not drop, as it may a memset just before the string is destroyed.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

}  // namespace publish
