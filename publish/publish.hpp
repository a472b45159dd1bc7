// ferrowick-publish's rules, pure: its command line, the next release record
// from the one already published, and the public half of a channel key's
// secret key file. The clock, the random salt and the files are the
// caller's (publish/main.cpp).
#ifndef PUBLISH_PUBLISH_HPP_
#define PUBLISH_PUBLISH_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/release_record.hpp"
#include "fetch/signature_format.hpp"

namespace publish {

// How long a record is valid unless --valid says otherwise: two days, so
// that a renewal every 12 hours may fail three times in a row before hosts
// see the release as stale.
inline constexpr std::int64_t kDefaultValidSeconds = 2 * 86400;

// How many of the builds kept in DIR/builds/ a new build gets deltas from
// unless --delta-from names them: the last three releases, which a host
// that refreshes at least once every three releases was running.
inline constexpr std::size_t kDefaultDeltaCount = 3;

// The folder in DIR where every build published is kept, as
// builds/<sha256>, for the deltas of the builds after it.
inline constexpr const char* kKeptBuildsFolder = "builds";

// The usage lines, for --help and after a fault of the command line.
extern const char kUsage[];

struct Options {
  std::string build;         // --build: the build; its signature is build + ".minisig"
  std::string key;           // --key: the channel key's secret key file
  std::string release_keys;  // --release-key: public key lines, ";" between
  std::string out;           // --out: the folder of fwick.release
  std::int64_t valid = kDefaultValidSeconds;  // --valid, in seconds
  bool renew = false;                         // --renew
  std::optional<int> rollout;                 // --rollout: basis points
  std::optional<std::string> salt;            // --salt: hexadecimal digits
  std::vector<std::string> revoke;            // --revoke, each a SHA-256
  std::vector<std::string> delta_from;        // --delta-from: earlier builds' paths
  bool help = false;                          // --help
};

// Parses the arguments after the program name ("--name value" or
// "--name=value"). Returns false with *error naming the fault: an unknown
// option, a value missing or malformed, an option given twice (--revoke
// and --delta-from may be repeated, and --delta-from takes every argument
// after it up to the next option), --build or --release-key without the
// other, --delta-from without --build, or what --renew or a new build
// needs missing.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// A duration: digits, then "s", "m", "h" or "d" (seconds without one), more
// than zero and no more than 9223372036854775807 seconds. nullopt otherwise.
std::optional<std::int64_t> ParseDuration(std::string_view text);

// The build a record names.
struct Build {
  std::string sha256;  // lower-case hexadecimal
  std::uint64_t size = 0;
};

// What the next record is made from.
struct Next {
  std::optional<fetch::ReleaseRecord> previous;  // the record published now, if any
  std::optional<Build> build;                    // the build given (none: --renew alone)
  std::int64_t now = 0;                          // unix seconds
  std::string fresh_salt;  // a new random salt, taken for a new build's rollout
  std::optional<std::vector<fetch::Delta>> deltas;  // made for the build, if any were
};

// The next record: the previous one's sequence and one (or 1), issued now
// and expiring options.valid later, naming the build given or, with --renew
// alone, the previous record's. A rollout is --rollout's with --salt's salt,
// else the previous one's while the build is the same, else fresh_salt;
// without --rollout the same build keeps its rollout and a new one has
// none. Revoked builds stay revoked, --revoke adds to them; the deltas are
// next.deltas when they were made, else the previous record's while the
// build is the same, else none. Returns false with *error set when --renew has no
// record or another build, the sequence would pass 9223372036854775807,
// the build revokes itself or the record would exceed 4096 bytes.
bool NextRecord(const Options& options, const Next& next, fetch::ReleaseRecord* record,
                std::string* error);

// A build kept in DIR/builds/: its file name and modification time.
struct Kept {
  std::string name;
  std::int64_t modified_ns = 0;
};

// The SHA-256s of the count builds of kept that were kept last (the latest
// modification first; names that are no SHA-256, and build_sha256, left
// out), the earlier builds a new build gets deltas from by default.
std::vector<std::string> LatestKept(std::vector<Kept> kept, std::string_view build_sha256,
                                    std::size_t count);

// The public key of a minisign secret key file made without a password
// (minisign -G -W), whose key pair holds it; nullopt for a key file that is
// encrypted or no key file.
std::optional<fetch::PublicKey> PublicKeyOfSecretKey(std::string_view file);

}  // namespace publish

#endif  // PUBLISH_PUBLISH_HPP_
