// The release record: a short, expiring statement of the current release,
// signed with an online channel key, that lets a host tell a current copy
// from a frozen one.
//
// What it is. Beside each build `<address>` the repository serves
// `<address>.release`, a text of at most 4096 bytes whose lines each end
// with a line feed: "fwick-release 1", then "key value" lines naming the
// build (sha256, size), a sequence that the publisher raises at every
// signing, and the moments it was issued and expires; rollout, revoked and
// delta lines are read for the steps that act on them, and a key this
// launcher does not know is ignored, so that a newer publisher does not stop
// it. ferrowick-publish (publish/) writes and signs it.
//
// How it is verified. `<address>.release.minisig` is a minisign signature
// of the record by one of the channel keys (base::kChannelPublicKeys), made
// as a build's is and checked by the same code (fetch/signature.hpp): the
// algorithm, the key, the file and global signatures, then the trusted
// comment, which must name "file:fwick.release" and hold a timestamp. Only
// then are the record's lines read. A verified record is then judged
// against the host's floor and clock (JudgeReleaseRecord): a lower sequence
// than the highest accepted is a replay or a stale mirror, the same sequence
// counts only for the same record byte for byte, and a record issued (or
// signed) more than a day ahead of the clock, or expired, is refused. A
// build the record names is still taken only when its own signature by a
// release key passes every check: a channel key never signs a build, so a
// stolen one can hold hosts on the current release for as long as it signs
// records, but never make them take a build that the release keys did not
// sign, nor an older one.
//
// How the floor is kept. The accepted record and its signature are kept
// beside the copy, as /opt/quorvane/.fwick.release and
// /opt/quorvane/.fwick.release.minisig (root's, mode 0644), each replaced
// whole and written before the copy is replaced; the refresh state keeps the
// same two texts. The floor is the highest sequence of the records among
// them that still verify with a channel key (KeptRecordFloor), so that no
// fault of the state or of these files lowers it: a state lost, garbage or
// not root-only leaves the kept files, kept files lost or garbage leave the
// state, and a record that does not verify counts as none, never as a lower
// one. Only all of them gone forgets the floor.
//
// Everything here is pure: nothing reads the clock, a file or the network
// (fetch/release_record_fetch.hpp fetches a record); the clock and the
// floor are the caller's.
#ifndef FETCH_RELEASE_RECORD_HPP_
#define FETCH_RELEASE_RECORD_HPP_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/host_id.hpp"
#include "fetch/signature_format.hpp"

namespace fetch {

// The largest record accepted.
inline constexpr std::size_t kMaxReleaseRecordSize = 4096;
// The first line of a record, without its line feed.
inline constexpr std::string_view kReleaseRecordHeader = "fwick-release 1";
// The name the record's trusted comment must give (file:fwick.release).
inline constexpr std::string_view kReleaseRecordName = "fwick.release";
// How far ahead of the clock a record may have been issued or signed: a
// day, as for a build's signature, for a publisher's clock and a host's
// that differ.
inline constexpr std::int64_t kMaxRecordLeadSeconds = 86400;
// The whole of a rollout, in basis points: every host.
inline constexpr int kFullRollout = 10000;

// "rollout BP SALT": the share of hosts, in basis points (0 to 10000), that
// take the build, and the salt of the hosts' buckets, as its 16 to 64
// lower-case hexadecimal digits (an even count: the salt is their bytes).
struct Rollout {
  int basis_points = 0;
  std::string salt;
};

// "delta FROM_SHA256 SHA256 SIZE": a delta from one build to another.
struct Delta {
  std::string from_sha256;
  std::string sha256;
  std::uint64_t size = 0;
};

// True when text is a SHA-256 as a record writes it: 64 lower-case
// hexadecimal digits.
bool IsDigestText(std::string_view text);

// True when text is a rollout salt as a record writes it: 16 to 64
// lower-case hexadecimal digits, an even count.
bool IsSaltText(std::string_view text);

// A record's lines, parsed. Digests are 64 lower-case hexadecimal digits.
struct ReleaseRecord {
  std::int64_t sequence = 0;  // 1 to 9223372036854775807
  std::int64_t issued = 0;    // unix seconds
  std::int64_t expires = 0;   // unix seconds, later than issued
  std::string sha256;         // the build's SHA-256
  std::uint64_t size = 0;     // the build's length in bytes
  std::optional<Rollout> rollout;
  std::vector<std::string> revoked;  // SHA-256 of builds no host may keep
  std::vector<Delta> deltas;
};

// Parses the bytes of a record: at most kMaxReleaseRecordSize bytes, every
// line ended by a line feed, the first kReleaseRecordHeader, then "key
// value" lines, one blank between key and value and between a value's
// fields. sequence, issued, expires, sha256 and size must each stand once,
// rollout at most once, revoked and delta any number of times; a line of
// another key is ignored. Numbers are decimal without a sign or leading
// zeros. Returns false with *error describing the first fault (e.g. "line
// 3: sequence given twice").
bool ParseReleaseRecord(std::string_view text, ReleaseRecord* record, std::string* error);

// The text of record as ParseReleaseRecord reads it, its lines in the order
// sequence, issued, expires, sha256, size, rollout, revoked, delta.
std::string FormatReleaseRecord(const ReleaseRecord& record);

// A record whose signature verified, with its bytes and its signature file,
// as the floor keeps them.
struct VerifiedRecord {
  ReleaseRecord record;
  std::string text;
  std::string signature;
  std::int64_t signed_at = 0;  // the signature's trusted timestamp
};

// Verifies signature (the bytes of the record's .minisig) as a signature of
// text by one of channel_keys for kReleaseRecordName, then parses text.
// Sets *verified; returns false with *error set to the signature's fault
// (beginning "signature: ") or the record's, each after "release record of
// <origin>: ". origin names where the record came from (an origin or a
// file).
bool VerifyReleaseRecord(std::string_view origin, std::string_view text, std::string_view signature,
                         const std::vector<PublicKey>& channel_keys, VerifiedRecord* verified,
                         std::string* error);

// The host's sequence floor: the highest sequence it accepted and that
// record's bytes; sequence 0 when it has none.
struct RecordFloor {
  std::int64_t sequence = 0;
  std::string text;
};

// The floor of the kept records (the state's, the files beside the copy):
// the highest sequence among those that verify with channel_keys, with its
// text. A pair that is missing (text empty), does not verify or does not
// parse counts as none.
RecordFloor KeptRecordFloor(const std::vector<std::pair<std::string, std::string>>& kept,
                            const std::vector<PublicKey>& channel_keys);

enum class RecordVerdict {
  kAccepted,
  kReplay,   // a lower sequence than the floor's: a replay or a stale mirror
  kReused,   // the floor's sequence for another record
  kAhead,    // issued or signed more than a day ahead of the clock
  kExpired,  // expires not later than now
};

// Judges offered, verified and from origin, against floor at the time now
// (unix seconds). Returns kAccepted, or another verdict with *cause set to
// a line naming origin, e.g. "release record of https://mirror-a.example
// expired at 2027-01-02T10:00:00Z: the repository or a mirror is stale".
RecordVerdict JudgeReleaseRecord(const VerifiedRecord& offered, const RecordFloor& floor,
                                 std::int64_t now, std::string_view origin, std::string* cause);

// A host's id as the rollout buckets take it (base/host_id.hpp).
using HostId = base::HostId;

// The host's bucket, 0 to 9999, for the rollout's salt (its hexadecimal
// digits): SHA-256 over "fwick-rollout", the salt's bytes and the host id,
// its first four bytes read big-endian, modulo 10000. nullopt when salt is
// not an even count of hexadecimal digits or OpenSSL fails.
std::optional<int> RolloutBucket(std::string_view salt, const HostId& host);

// True when the host takes the build of a record with rollout: its bucket
// lies below the rollout's basis points. A record without rollout is for
// every host; a salt that gives no bucket is for none.
bool InRollout(const std::optional<Rollout>& rollout, const HostId& host);

// The moment t as UTC text, "2027-01-02T10:00:00Z", or "unix second <t>"
// for a moment that no calendar year of four digits holds.
std::string RecordTimeText(std::int64_t t);

}  // namespace fetch

#endif  // FETCH_RELEASE_RECORD_HPP_
