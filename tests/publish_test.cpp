// ferrowick-publish: its command line, durations and next record as tables;
// then the program run for real with keys made in the run by Debian's
// minisign, its output read back by the record's parser and verification
// and by minisign -V.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "fetch/delta.hpp"
#include "fetch/release_record.hpp"
#include "publish/publish.hpp"
#include "testing/child.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"

namespace {

// The same program makes the keys, signs the builds and checks the published signatures, so the
// run tests need it installed at this path.
constexpr const char* kMinisign = "/usr/bin/minisign";
// These digests have the 64 lower-case hexadecimal digits that --revoke asks for. The table tests
// only compare them, so no file has to hash to them.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');
const std::string kSalt = "00112233445566778899aabbccddeeff";
// A well-formed key line, needed because ParseOptions refuses a malformed one such as RWQbad, and
// each command line with --build needs a key.
const std::string kKeyLine = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

// All three parses fill the same Options object. The last one expects the default validity and an
// empty build again, so ParseOptions must start from fresh values and not add to what the object
// held.
TEST(PublishOptions, ReadsEachOption) {
  publish::Options options;
  std::string error;
  // Both spellings of a value are covered: --build takes the argument after it, --key=k.sec
  // carries its own.
  ASSERT_TRUE(
      publish::ParseOptions({"--build", "d/fwick", "--key=k.sec", "--release-key", kKeyLine,
                             "--out", "d", "--valid", "12h", "--rollout", "500", "--salt", kSalt,
                             "--revoke", kSha, "--revoke", kOtherSha, "--revoke", kSha},
                            &options, &error))
      << error;
  EXPECT_EQ(options.build, "d/fwick");
  EXPECT_EQ(options.key, "k.sec");
  EXPECT_EQ(options.release_keys, kKeyLine);
  EXPECT_EQ(options.out, "d");
  // Durations are held in seconds, so 12h is 43200.
  EXPECT_EQ(options.valid, 12 * 3600);
  EXPECT_FALSE(options.renew);
  EXPECT_EQ(options.rollout, 500);
  EXPECT_EQ(options.salt, kSalt);
  // kSha is given twice but kept once, at its first place; --revoke is one of the options that may
  // be repeated.
  EXPECT_EQ(options.revoke, (std::vector<std::string>{kSha, kOtherSha}));
  EXPECT_TRUE(options.delta_from.empty());

  // --delta-from takes the paths after it up to the next option, and again.
  ASSERT_TRUE(
      publish::ParseOptions({"--build", "d/fwick", "--release-key", kKeyLine, "--key", "k", "--out",
                             "d", "--delta-from", "a", "b", "--valid", "1d", "--delta-from=c"},
                            &options, &error))
      << error;
  // The first --delta-from takes a and b and stops at --valid; the second, with an equals sign,
  // adds c to the same list.
  EXPECT_EQ(options.delta_from, (std::vector<std::string>{"a", "b", "c"}));

  // A renewal needs neither --build nor --release-key.
  ASSERT_TRUE(publish::ParseOptions({"--renew", "--key", "k.sec", "--out", "d"}, &options, &error))
      << error;
  EXPECT_TRUE(options.renew);
  EXPECT_EQ(options.valid, publish::kDefaultValidSeconds);
  EXPECT_TRUE(options.build.empty());
}

// Each case is one faulty command line with the exact message it must give. Where several things
// are missing, the order of the checks shows: no arguments at all reports --key, then --out is
// asked for, then --build.
TEST(PublishOptions, RefusesEachFault) {
  const std::vector<std::string> build = {"--build", "d/fwick", "--release-key", kKeyLine};
  const std::vector<std::string> where = {"--key", "k.sec", "--out", "d"};
  // Starts from a complete command line and puts the extra arguments last, so that they are the
  // only fault. Being last also matters to the cases where an option has no value, as with --valid
  // at the very end.
  auto with = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = build;
    args.insert(args.end(), where.begin(), where.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The pair with({"--build="}) and the bare --build= shows an order: a repeated option is
  // reported as given twice before its empty value is looked at, and only a first --build= is told
  // that it needs a path.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "--key is missing"},
      {{"--key", "k.sec"}, "--out is missing"},
      {where, "--build is missing (or --renew, to renew the record in --out)"},
      {{"--build", "d/fwick", "--key", "k.sec", "--out", "d"},
       "--build needs --release-key, to check its signature"},
      {{"--renew", "--release-key", kKeyLine, "--key", "k.sec", "--out", "d"},
       "--release-key needs --build"},
      {with({"--salt", kSalt}), "--salt needs --rollout"},
      {with({"--out", "e"}), "--out given twice"},
      {with({"--renew", "--renew"}), "--renew given twice"},
      {with({"--renew=yes"}), "--renew takes no value"},
      {with({"--force"}), "unknown option --force"},
      {with({"fwick"}), "unexpected argument \"fwick\""},
      {with({"--valid"}), "--valid needs a value"},
      {with({"--valid", "--renew"}), "--valid needs a value"},
      {with({"--build="}), "--build given twice"},
      {{"--build=", "--release-key", kKeyLine, "--key", "k", "--out", "d"}, "--build needs a path"},
      {with({"--valid", "2w"}), "--valid: \"2w\" is not a duration such as 2d, 12h, 90m or 3600s"},
      {with({"--rollout", "10001"}),
       "--rollout: \"10001\" is not a share of 0 to 10000 basis points"},
      {with({"--rollout", "-1"}), "--rollout: \"-1\" is not a share of 0 to 10000 basis points"},
      {with({"--rollout", "1", "--salt", "ABCDEF0123456789"}),
       "--salt: \"ABCDEF0123456789\" is not 16 to 64 lower-case hexadecimal digits (an even "
       "count)"},
      {with({"--delta-from"}), "--delta-from needs the path of an earlier build"},
      {with({"--delta-from", "--valid", "1d"}), "--delta-from needs the path of an earlier build"},
      {{"--renew", "--key", "k", "--out", "d", "--delta-from", "d/old"},
       "--delta-from needs --build, the build the deltas lead to"},
      {with({"--revoke", "abc"}),
       "--revoke: \"abc\" is not the SHA-256 of a build (64 lower-case hexadecimal digits)"},
      {{"--build", "d/fwick", "--release-key", "RWQbad", "--key", "k", "--out", "d"},
       "--release-key: \"RWQbad\" is not a minisign public key (the base64 line of its .pub "
       "file, ';' between keys)"},
  };
  for (const Case& c : cases) {
    // The arguments joined by spaces, so that a failure names the command line it came from.
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    publish::Options options;
    std::string error;
    EXPECT_FALSE(publish::ParseOptions(c.args, &options, &error));
    EXPECT_EQ(error, c.error);
  }
}

// A number with no unit counts as seconds. Zero, a sign, a fraction, a space or a second unit
// letter makes the text no duration at all. The large cases sit at the edge of 64 bits:
// 106751991167300 days are 9223372036854720000 seconds, 55807 short of the largest value, so one
// more day of 86400 cannot fit.
TEST(PublishOptions, ReadsDurations) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2d", 172800},
      {"12h", 43200},
      {"90m", 5400},
      {"3600s", 3600},
      {"3600", 3600},
      {"9223372036854775807", 9223372036854775807},
      {"106751991167300d", 106751991167300 * 86400},
      {"106751991167301d", std::nullopt},  // past the last second
      {"0", std::nullopt},
      {"0d", std::nullopt},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"-1d", std::nullopt},
      {"1.5d", std::nullopt},
      {"2 d", std::nullopt},
      {"2dd", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(publish::ParseDuration(c.text), c.seconds);
  }
}

// The record each publication makes from the one before it.
TEST(PublishNextRecord, GoesOnFromThePreviousRecord) {
  // The previous record has a rollout, a revoked build and a delta, so that every case shows which
  // of the three the next record carries over.
  fetch::ReleaseRecord previous;
  previous.sequence = 41;
  previous.issued = 1798000000;
  previous.expires = 1798172800;
  previous.sha256 = kSha;
  previous.size = 100;
  previous.rollout = fetch::Rollout{500, kSalt};
  previous.revoked = {std::string(64, 'c')};
  previous.deltas = {fetch::Delta{std::string(64, 'd'), std::string(64, 'e'), 10}};
  // The same build matches the previous record in digest and size; the other differs in both. Most
  // of the rules below turn on this difference.
  const publish::Build same{kSha, 100};
  const publish::Build other{kOtherSha, 200};
  // Unlike kSalt, so that the expected record tells a salt that was kept from one newly taken.
  const std::string fresh = std::string(32, 'f');
  // Lies between the previous record's issue and its expiry, 100000 seconds after the first.
  constexpr std::int64_t kNow = 1798100000;

  // An empty previous stands for a folder with no record yet, and an empty build for a run without
  // --build.
  struct Case {
    std::string name;
    publish::Options options;
    std::optional<fetch::ReleaseRecord> previous;
    std::optional<publish::Build> build;
    fetch::ReleaseRecord expected;
  };
  // Leaves valid at the default of Options, which is why the expected records all expire
  // kDefaultValidSeconds after kNow.
  auto options = [](bool renew, std::optional<int> rollout = std::nullopt,
                    std::optional<std::string> salt = std::nullopt,
                    std::vector<std::string> revoke = {}) {
    publish::Options o;
    o.renew = renew;
    o.rollout = rollout;
    o.salt = salt;
    o.revoke = revoke;
    return o;
  };
  // Sets the times the same way for each case, so that a case states only what differs: sequence,
  // build, rollout, revoked builds and deltas.
  auto expected = [&](std::int64_t sequence, const publish::Build& build,
                      std::optional<fetch::Rollout> rollout, std::vector<std::string> revoked,
                      std::vector<fetch::Delta> deltas) {
    fetch::ReleaseRecord r;
    r.sequence = sequence;
    r.issued = kNow;
    r.expires = kNow + publish::kDefaultValidSeconds;
    r.sha256 = build.sha256;
    r.size = build.size;
    r.rollout = rollout;
    r.revoked = revoked;
    r.deltas = deltas;
    return r;
  };
  const std::string c = std::string(64, 'c');
  // A record for another build drops the old rollout and deltas, while one for the same build
  // keeps the deltas and the salt. A renewal without --rollout keeps the share as well. Revoked
  // builds are carried over in every case and only grow: {c} with kOtherSha and c added becomes
  // {c, kOtherSha}, with c not repeated. The sequence goes from 41 to 42, or starts at 1.
  std::vector<Case> cases = {
      {"a first record", options(false), std::nullopt, other,
       expected(1, other, std::nullopt, {}, {})},
      {"a first record with a rollout", options(false, 100), std::nullopt, other,
       expected(1, other, fetch::Rollout{100, fresh}, {}, {})},
      {"a new build: no rollout, no deltas, revoked kept", options(false), previous, other,
       expected(42, other, std::nullopt, {c}, {})},
      {"a new build's rollout: a new salt", options(false, 100), previous, other,
       expected(42, other, fetch::Rollout{100, fresh}, {c}, {})},
      {"a new build's rollout with a salt given", options(false, 100, std::string(16, '1')),
       previous, other, expected(42, other, fetch::Rollout{100, std::string(16, '1')}, {c}, {})},
      {"renewed", options(true), previous, std::nullopt,
       expected(42, same, previous.rollout, {c}, previous.deltas)},
      {"renewed with the build given", options(true), previous, same,
       expected(42, same, previous.rollout, {c}, previous.deltas)},
      {"a rollout widened: the same salt", options(true, 2500), previous, std::nullopt,
       expected(42, same, fetch::Rollout{2500, kSalt}, {c}, previous.deltas)},
      {"the same build published again keeps its salt", options(false, 5000), previous, same,
       expected(42, same, fetch::Rollout{5000, kSalt}, {c}, previous.deltas)},
      {"a build revoked", options(true, std::nullopt, std::nullopt, {kOtherSha, c}), previous,
       std::nullopt, expected(42, same, previous.rollout, {c, kOtherSha}, previous.deltas)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    publish::Next next;
    next.previous = k.previous;
    next.build = k.build;
    // Time and fresh salt are handed in, not read inside NextRecord, so the result can be compared
    // exactly.
    next.now = kNow;
    next.fresh_salt = fresh;
    fetch::ReleaseRecord made;
    std::string error;
    ASSERT_TRUE(publish::NextRecord(k.options, next, &made, &error)) << error;
    // Comparing the written text covers all that a host would read in one step, including the
    // order of the lists.
    EXPECT_EQ(fetch::FormatReleaseRecord(made), fetch::FormatReleaseRecord(k.expected));
  }
}

TEST(PublishNextRecord, RefusesWhatWouldNotServeHosts) {
  fetch::ReleaseRecord previous;
  previous.sequence = 41;
  previous.sha256 = kSha;
  previous.size = 100;
  fetch::ReleaseRecord last = previous;
  // The largest signed 64-bit value, which has no successor: adding one would overflow.
  last.sequence = 9223372036854775807;
  publish::Options renew;
  renew.renew = true;
  publish::Options fresh;
  publish::Options long_valid;
  // Fits as a duration, but added to the present time it would pass the largest 64-bit second.
  long_valid.valid = 9223372036854775807;
  publish::Options self_revoked;
  // kSha is the digest of the previous record itself, so the next record would name and revoke the
  // same build.
  self_revoked.revoke = {kSha};
  publish::Options many;
  // 55 digests take 3520 digits by themselves, and the rest of the record brings it to 4161 bytes,
  // over the limit of 4096. Changing the count changes the size in the expected message.
  for (int i = 0; i < 55; ++i) {
    // The four digits 1000 to 1054, filled up with zeros to 64, make every digest different; equal
    // ones would be merged and the record would stay short.
    std::string sha = std::to_string(1000 + i);
    many.revoke.push_back(sha + std::string(64 - sha.size(), '0'));
  }
  // The two renewals with a build differ from the record in one field each, first the digest and
  // then the size. Both must match for a build to count as the one in the record.
  struct Case {
    std::string name;
    publish::Options options;
    std::optional<fetch::ReleaseRecord> previous;
    std::optional<publish::Build> build;
    std::string error;
  } cases[] = {
      {"renewing nothing", renew, std::nullopt, std::nullopt,
       "--renew: there is no record to renew"},
      {"renewing another build", renew, previous, publish::Build{kOtherSha, 100},
       "--renew: the build is not the one the record names (" + kSha +
           "): publish it without --renew"},
      {"renewing a build of another size", renew, previous, publish::Build{kSha, 101},
       "--renew: the build is not the one the record names (" + kSha +
           "): publish it without --renew"},
      {"the last sequence", fresh, last, publish::Build{kOtherSha, 1},
       "the record's sequence is 9223372036854775807, the last there is"},
      {"past the last second", long_valid, previous, publish::Build{kOtherSha, 1},
       "--valid: the record would expire past the last unix second"},
      {"the build revoked", self_revoked, previous, std::nullopt,
       "--revoke: " + kSha + " is the build the record names"},
      {"too long", many, previous, std::nullopt,
       "the record would be 4161 bytes, more than 4096: too many revoked builds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish::Next next;
    next.previous = c.previous;
    next.build = c.build;
    next.now = 1798100000;
    next.fresh_salt = kSalt;
    fetch::ReleaseRecord made;
    std::string error;
    // A refusal is the return value together with the message; what is left in made is not looked
    // at.
    EXPECT_FALSE(publish::NextRecord(c.options, next, &made, &error));
    EXPECT_EQ(error, c.error);
  }
}

// ---- The program, run for real ---------------------------------------------

std::string KeyFolder() {
  // The initializer of the static runs once, so the folder is made on the first call and all key
  // pairs of the run go into it.
  static const std::string folder = [] {
    std::string path = sandbox::Scratch() + "/publish-keys";
    sandbox::Shell("mkdir -p '" + path + "'");
    return path;
  }();
  return folder;
}

// Makes a pair the first time its name is asked for and returns the stored one afterwards, so that
// every test signs with the same release and channel keys. A std::map does not move its entries
// when others are added, so a reference a caller holds stays valid.
const signing::KeyPair& Key(const std::string& name) {
  static std::map<std::string, signing::KeyPair> pairs;
  auto it = pairs.find(name);
  if (it != pairs.end()) return it->second;
  signing::KeyPair pair;
  std::string error;
  EXPECT_TRUE(signing::MakeKeyPair(kMinisign, KeyFolder(), name, &pair, &error)) << error;
  // Stored even if making the pair failed: the failure is recorded once, under the test that first
  // asked, and later calls get the same incomplete pair.
  return pairs[name] = pair;
}
// Signs the builds, and is what --release-key checks them against.
const signing::KeyPair& ReleaseKey() { return Key("release"); }
// Signs the release records; its secret half goes to --key and its public half verifies what was
// published.
const signing::KeyPair& ChannelKey() { return Key("channel"); }

fetch::PublicKey Public(const signing::KeyPair& pair) {
  std::optional<fetch::PublicKey> key = fetch::ParsePublicKey(pair.line);
  EXPECT_TRUE(key) << pair.line;
  // An unreadable line is recorded as a failure and an empty key is returned, so the caller fails
  // in its own checks and does not read an empty optional.
  return key.value_or(fetch::PublicKey{});
}

// Derives the public key from the secret key file alone and compares both the key id and the key
// bytes with those in the public line minisign wrote for the same pair.
TEST(PublishKeys, ThePublicHalfOfASecretKeyIsItsPublicKey) {
  std::optional<fetch::PublicKey> key =
      publish::PublicKeyOfSecretKey(sandbox::ReadFile(ChannelKey().sec_path));
  ASSERT_TRUE(key);
  fetch::PublicKey expected = Public(ChannelKey());
  EXPECT_EQ(key->key_id, expected.key_id);
  EXPECT_EQ(key->key, expected.key);
  // A public key file, or a secret key file cut short, holds none.
  EXPECT_FALSE(publish::PublicKeyOfSecretKey(sandbox::ReadFile(ChannelKey().pub_path)));
  std::string secret = sandbox::ReadFile(ChannelKey().sec_path);
  // Ten characters less at the end must give no key, and not one built from the part that is left.
  EXPECT_FALSE(publish::PublicKeyOfSecretKey(secret.substr(0, secret.size() - 10)));
}

// Sorts by time, the latest first, and by name where times are equal.
TEST(PublishKeptBuilds, TheLatestKeptButTheBuildItselfAndOtherNames) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  // The last two entries have the latest times but names that are no digests, so they would head
  // every list if names were not checked. b and d share the time 30, which tests the order by
  // name.
  const std::vector<publish::Kept> kept = {
      {a, 10}, {b, 30}, {c, 20}, {d, 30}, {".build.new-x1y2z3", 40}, {"notes.txt", 50}};
  // The count is an upper limit: asking for 9 gives the four there are, and 0 gives none. With b
  // as the build, a moves up into third place, so the build is left out before the count is
  // applied.
  struct Case {
    std::string build;
    std::size_t count;
    std::vector<std::string> latest;
  } cases[] = {
      {e, 3, {b, d, c}},  // the same time: by name
      {b, 3, {d, c, a}},  // the build itself left out
      {e, 1, {b}},       {e, 0, {}}, {e, 9, {b, d, c, a}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(publish::LatestKept(kept, k.build, k.count), k.latest);
  }
}

// A folder of its own for each case, with a build signed by key.
struct Release {
  // Holds the build and also serves as --out, so the record is written beside the build.
  std::string folder;
  std::string build;
  // The bytes MakeRelease wrote. Tests that later overwrite the build do not update this field.
  std::string content;
};

// Writes the build first and then signs it, which puts the signature beside it as .minisig. The
// file name matters because the signature names it: a build signed as fwick-2.1 is refused.
Release MakeRelease(const std::string& name, const std::string& content,
                    const signing::KeyPair& key, const std::string& file_name = "fwick") {
  Release r;
  r.folder = sandbox::Scratch() + "/publish/" + name;
  // Clears what an earlier run left, as an old record would change the next sequence. Two tests
  // that use the same name would wipe each other's folder.
  sandbox::Shell("rm -rf '" + r.folder + "' && mkdir -p '" + r.folder + "'");
  r.build = r.folder + "/" + file_name;
  r.content = content;
  sandbox::WriteFile(r.build, content, 0755);
  std::string signature, error;
  EXPECT_TRUE(signing::SignFile(kMinisign, key.sec_path, r.build, {}, &signature, &error)) << error;
  return r;
}

// Runs the real program as a child process, so that exit status, standard output and standard
// error can each be checked.
child::Outcome RunPublish(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QV_PUBLISH_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return child::Exec(argv);
}

// Publishes the build now in the folder. The extra arguments go last, so a --delta-from among them
// can take several paths; an option already set here, such as --out, would be refused as given
// twice.
child::Outcome Publish(const Release& r, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "--build",       r.build,           "--key", ChannelKey().sec_path,
      "--release-key", ReleaseKey().line, "--out", r.folder};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunPublish(args);
}

// Names neither the build nor the release key, so what the new record says of the build has to
// come from the record in the folder.
child::Outcome Renew(const Release& r, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--renew", "--key", ChannelKey().sec_path, "--out", r.folder};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunPublish(args);
}

// The record in r's folder, verified by the channel key as a host does;
// and by minisign -V.
fetch::VerifiedRecord Published(const Release& r) {
  const std::string record = r.folder + "/fwick.release";
  fetch::VerifiedRecord verified;
  std::string error;
  // The failures here are recorded without ending the function, because it must return a record; a
  // caller may then go on with an incomplete one.
  EXPECT_TRUE(fetch::VerifyReleaseRecord(r.folder, sandbox::ReadFile(record),
                                         sandbox::ReadFile(record + ".minisig"),
                                         {Public(ChannelKey())}, &verified, &error))
      << error;
  // A second opinion from another program, so that a mistake shared by this project's signing and
  // verifying code would still show.
  child::Outcome reference = child::Exec(
      {kMinisign, "-V", "-p", ChannelKey().pub_path, "-m", record, "-x", record + ".minisig"});
  EXPECT_EQ(reference.status, 0) << reference.out << reference.err;
  EXPECT_NE(reference.out.find("Signature and comment signature verified"), std::string::npos);
  // The trusted comment is itself signed, and must name the record by its bare file name, without
  // the folder.
  EXPECT_NE(reference.out.find("\tfile:fwick.release\thashed"), std::string::npos) << reference.out;
  return verified;
}

// Takes the digest from the system's own tool, whose output line starts with the 64 digits, to
// check the program's hashing independently.
std::string Sha256sum(const std::string& path) {
  child::Outcome sum = child::Exec({"/usr/bin/sha256sum", path});
  EXPECT_EQ(sum.status, 0) << sum.err;
  return sum.out.substr(0, 64);
}

// The folder's entries, for a check that nothing temporary is left.
std::string Listing(const std::string& folder) {
  // With -A hidden names are listed too, so a temporary file whose name starts with a dot would
  // show.
  return child::Exec({"/bin/ls", "-A", folder}).out;
}

TEST(PublishRun, WritesASignedRecordOfTheBuildThenRenewsIt) {
  Release r = MakeRelease("first", "#!/bin/sh\necho release 1\n", ReleaseKey());
  // Read before the program starts; the record's issue time must lie between this and a second
  // reading after the run.
  const std::int64_t before = ::time(nullptr);
  child::Outcome first = Publish(r);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  fetch::VerifiedRecord one = Published(r);
  EXPECT_EQ(one.record.sequence, 1);
  EXPECT_EQ(one.record.sha256, Sha256sum(r.build));
  EXPECT_EQ(one.record.size, r.content.size());
  EXPECT_GE(one.record.issued, before);
  EXPECT_LE(one.record.issued, ::time(nullptr));
  // No --valid was given, so this is the default of two days, 172800 seconds.
  EXPECT_EQ(one.record.expires, one.record.issued + 2 * 86400);
  EXPECT_EQ(one.signed_at, one.record.issued);
  EXPECT_FALSE(one.record.rollout);
  // The whole line is compared, put together from the record read back, so the message cannot
  // differ from what was written.
  EXPECT_EQ(first.out, "ferrowick-publish: " + r.folder + "/fwick.release: sequence 1, build " +
                           one.record.sha256 + " (" + std::to_string(r.content.size()) +
                           " bytes), issued " + fetch::RecordTimeText(one.record.issued) +
                           ", expires " + fetch::RecordTimeText(one.record.expires) +
                           ", signed by key " + fetch::KeyIdText(Public(ChannelKey()).key_id) +
                           "\n");
  // The build is kept, for the deltas of the builds after it.
  EXPECT_EQ(Listing(r.folder),
            "builds\nfwick\nfwick.minisig\nfwick.release\nfwick.release.minisig\n");
  // A kept build is stored under its digest, which is how later runs tell it from other files.
  EXPECT_EQ(Listing(r.folder + "/builds"), one.record.sha256 + "\n");

  // Renewed: the next sequence, new times, the same build; a host judges
  // it a newer record than the first.
  child::Outcome renewed = Renew(r, {"--valid", "12h"});
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  fetch::VerifiedRecord two = Published(r);
  EXPECT_EQ(two.record.sequence, 2);
  EXPECT_EQ(two.record.sha256, one.record.sha256);
  EXPECT_EQ(two.record.size, one.record.size);
  EXPECT_EQ(two.record.expires, two.record.issued + 12 * 3600);
  std::string cause;
  // The floor is what a host last accepted. With sequence 1 as the floor, sequence 2 is accepted;
  // turned round, with 2 as the floor, sequence 1 is a replay, though its signature still
  // verifies.
  EXPECT_EQ(fetch::JudgeReleaseRecord(two, fetch::RecordFloor{1, one.text}, ::time(nullptr),
                                      "https://mirror-a.example", &cause),
            fetch::RecordVerdict::kAccepted)
      << cause;
  EXPECT_EQ(fetch::JudgeReleaseRecord(one, fetch::RecordFloor{2, two.text}, ::time(nullptr),
                                      "https://mirror-a.example", &cause),
            fetch::RecordVerdict::kReplay);

  // A new build, published over it: sequence 3, its own digest.
  sandbox::WriteFile(r.build, "#!/bin/sh\necho release 2\n", 0755);
  std::string signature, error;
  // The old signature does not fit the new bytes, so the build must be signed again before it can
  // be published.
  ASSERT_TRUE(signing::SignFile(kMinisign, ReleaseKey().sec_path, r.build, {}, &signature, &error))
      << error;
  child::Outcome next = Publish(r);
  ASSERT_EQ(next.status, 0) << next.err;
  fetch::VerifiedRecord three = Published(r);
  EXPECT_EQ(three.record.sequence, 3);
  EXPECT_EQ(three.record.sha256, Sha256sum(r.build));
}

// A rollout: a new build gets a new random salt; widening it with --renew
// keeps the salt, so that the hosts that took the build keep it.
TEST(PublishRun, KeepsTheRolloutSaltWhileOneBuildsRolloutWidens) {
  Release r = MakeRelease("rollout", "#!/bin/sh\necho rollout\n", ReleaseKey());
  ASSERT_EQ(Publish(r, {"--rollout", "100"}).status, 0);
  fetch::VerifiedRecord narrow = Published(r);
  ASSERT_TRUE(narrow.record.rollout);
  EXPECT_EQ(narrow.record.rollout->basis_points, 100);
  // 32 digits, made by the program since no --salt was given.
  EXPECT_EQ(narrow.record.rollout->salt.size(), 32u);

  child::Outcome widened = Renew(r, {"--rollout", "5000"});
  ASSERT_EQ(widened.status, 0) << widened.err;
  EXPECT_NE(widened.out.find(", rollout 5000 of 10000 hosts, "), std::string::npos) << widened.out;
  fetch::VerifiedRecord wide = Published(r);
  ASSERT_TRUE(wide.record.rollout);
  EXPECT_EQ(wide.record.rollout->basis_points, 5000);
  // Going from 100 to 5000 basis points must leave the salt alone.
  EXPECT_EQ(wide.record.rollout->salt, narrow.record.rollout->salt);

  // A separate folder with no record, so its salt is made anew; if every run made the same salt,
  // the comparison below would fail.
  Release other = MakeRelease("rollout-other", "#!/bin/sh\necho other\n", ReleaseKey());
  ASSERT_EQ(Publish(other, {"--rollout", "100"}).status, 0);
  EXPECT_NE(Published(other).record.rollout->salt, narrow.record.rollout->salt);
  // The build is unchanged, so its salt would normally be kept; a --salt on the command line goes
  // before that.
  ASSERT_EQ(Publish(other, {"--rollout", "100", "--salt", kSalt}).status, 0);
  EXPECT_EQ(Published(other).record.rollout->salt, kSalt);

  const std::string revoked(64, '9');
  // A renewal that only revokes leaves the rollout and its salt as they were.
  ASSERT_EQ(Renew(other, {"--revoke", revoked}).status, 0);
  fetch::VerifiedRecord with_revoked = Published(other);
  EXPECT_EQ(with_revoked.record.revoked, std::vector<std::string>{revoked});
  EXPECT_EQ(with_revoked.record.rollout->salt, kSalt);
}

// Each refusal: status 1, one line naming the fault on standard error,
// nothing on standard output, and the record in the folder as it was.
TEST(PublishRun, RefusesABuildHostsWouldRefuseAndLeavesTheRecord) {
  // A reference into the map in Key, which stays valid while the cases below ask for the release
  // key.
  const signing::KeyPair& stranger = Key("stranger");
  struct Case {
    std::string name;
    // Called only when the case's turn comes, so each folder is prepared just before the run that
    // uses it.
    std::function<Release()> make;
    std::string error;  // what standard error holds
  };
  std::vector<Case> cases = {
      {"signed by another key", [&] { return MakeRelease("other-key", "#!/bin/sh\n", stranger); },
       "/fwick: signature: unknown key id " + fetch::KeyIdText(Public(stranger).key_id) +
           ": hosts would refuse the build\n"},
      {"changed after signing",
       [&] {
         Release r = MakeRelease("changed", "#!/bin/sh\necho a\n", ReleaseKey());
         // Overwrites the build but not its signature, which still belongs to the bytes ending in
         // echo a.
         sandbox::WriteFile(r.build, "#!/bin/sh\necho b\n", 0755);
         return r;
       },
       "/fwick: signature: file signature does not verify: hosts would refuse the build\n"},
      {"signed as another file",
       [&] { return MakeRelease("renamed", "#!/bin/sh\n", ReleaseKey(), "fwick-2.1"); },
       "/fwick-2.1: signature: signed for fwick-2.1, not fwick: hosts would refuse the build\n"},
      {"without a signature",
       [&] {
         Release r = MakeRelease("unsigned", "#!/bin/sh\n", ReleaseKey());
         sandbox::Shell("rm '" + r.build + ".minisig'");
         return r;
       },
       "/fwick.minisig: No such file or directory\n"},
      {"a record in the folder that is none",
       [&] {
         Release r = MakeRelease("garbage", "#!/bin/sh\n", ReleaseKey());
         // With no readable sequence to go on from, a new record could start below what hosts have
         // already accepted, so the run has to stop and not begin again at 1.
         sandbox::WriteFile(r.folder + "/fwick.release", "<html>gone</html>\n");
         return r;
       },
       "/fwick.release is not a release record (the first line is not \"fwick-release 1\"): "
       "hosts keep the highest sequence they accepted, so the next record must go on from it; "
       "restore or mend the file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = c.make();
    const std::string before = Listing(r.folder);
    // Only the case whose name starts with "a record" has a record to compare. The name decides
    // this, so renaming that case would drop the check without a failure.
    const std::string record_before =
        c.name.starts_with("a record") ? sandbox::ReadFile(r.folder + "/fwick.release") : "";
    child::Outcome outcome = Publish(r);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("ferrowick-publish: ")) << outcome.err;
    // Only the end is compared, because the message starts with the path of the case's folder.
    EXPECT_TRUE(outcome.err.ends_with(c.error)) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    // An equal listing means neither a temporary file nor a builds folder was added by the refused
    // run.
    EXPECT_EQ(Listing(r.folder), before);
    if (!record_before.empty()) {
      EXPECT_EQ(sandbox::ReadFile(r.folder + "/fwick.release"), record_before);
    }
  }

  // --renew with no record; a key minisign cannot read.
  Release empty = MakeRelease("renew-nothing", "#!/bin/sh\n", ReleaseKey());
  // The folder holds a signed build but no record, so there is no sequence or build to carry on.
  child::Outcome renewed = Renew(empty);
  EXPECT_EQ(renewed.status, 1);
  EXPECT_EQ(renewed.err, "ferrowick-publish: --renew: there is no record to renew\n");
  // The build and its signature are good, so the run gets as far as calling minisign with a key
  // file that does not exist.
  child::Outcome no_key = RunPublish({"--build", empty.build, "--key", empty.folder + "/none.sec",
                                      "--release-key", ReleaseKey().line, "--out", empty.folder});
  EXPECT_EQ(no_key.status, 1);
  // Only the end is compared, which leaves room for what minisign itself prints before it.
  EXPECT_TRUE(no_key.err.ends_with("ferrowick-publish: minisign ended with status 2\n"))
      << no_key.err;
  EXPECT_EQ(Listing(empty.folder), "fwick\nfwick.minisig\n");

  // A second publisher at work on the folder (its lock held here): the
  // record would take the same sequence, so the run stops at once.
  base::ScopedFd folder(::open(empty.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  // The lock belongs to this open folder, and O_CLOEXEC keeps the child from inheriting the
  // descriptor, so the program has to ask for a lock of its own and finds it taken.
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);
  child::Outcome locked = Publish(empty);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "ferrowick-publish: another ferrowick-publish is writing to " +
                            empty.folder + ": try again\n");
  EXPECT_EQ(Listing(empty.folder), "fwick\nfwick.minisig\n");
  // Closing the only descriptor releases the lock. The same command then succeeds, which shows
  // that the lock alone had stopped it.
  folder.Reset();
  EXPECT_EQ(Publish(empty).status, 0);
}

// A fault in the command line ends with status 2 and the usage on standard error, unlike a refused
// publication, which ends with 1. Asking for help is no fault: status 0, and the usage on standard
// output.
TEST(PublishRun, ACommandLineFaultShowsTheUsage) {
  child::Outcome outcome = RunPublish({"--out", "/tmp"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "ferrowick-publish: --key is missing\n" + std::string(publish::kUsage) + "\n");
  child::Outcome help = RunPublish({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, std::string(publish::kUsage) + "\n");
}

// The files are readable by whoever uploads them, whatever the
// file-creation mask of the timer that renews them.
TEST(PublishRun, WritesFilesOfMode0644UnderAnyMask) {
  Release r = MakeRelease("mask", "#!/bin/sh\n", ReleaseKey());
  // The shell sets the mask only for itself and the program it turns into, not for the test
  // process. The second "sh" fills $0, so that "$@" starts with the program's path. Under mask 077
  // a file created with 0644 would end up as 0600, so the mode has to be set in a way the mask
  // does not affect.
  child::Outcome outcome = child::Exec(
      {"/bin/sh", "-c", "umask 077 && exec \"$@\"", "sh", QV_PUBLISH_PATH, "--build", r.build,
       "--key", ChannelKey().sec_path, "--release-key", ReleaseKey().line, "--out", r.folder});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  for (const char* name : {"/fwick.release", "/fwick.release.minisig"}) {
    struct stat st {};
    ASSERT_EQ(::stat((r.folder + name).c_str(), &st), 0) << name;
    // 07777 also covers the set-id and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  Published(r);
}

// Bytes that compress to nothing much, the same for the same seed, and
// the next build of them: a few runs changed.
std::string BuildBytes(std::uint32_t seed) {
  std::string bytes(96 * 1024, '\0');
  // The generator starts from the same value for every seed, so all builds share the same bytes
  // except for the runs written below. It is an xorshift, which never reaches zero from a start
  // other than zero.
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  // Seed 1 writes runs of 32 times 'b' at 100, 9100 and so on up to 90100: 11 runs, 352 of 98304
  // bytes. Seeds 1 to 6 start 100 bytes apart, so their runs do not overlap and every build
  // differs from the others.
  for (std::size_t at = seed * 100; at + 32 < bytes.size(); at += 9000)
    bytes.replace(at, 32, std::string(32, static_cast<char>('a' + seed)));
  return bytes;
}

// Replaces the build and its signature but leaves the record alone until Publish is called. A
// failed assertion here ends only this helper, not the test that called it.
void NewBuild(const Release& r, const std::string& content) {
  sandbox::WriteFile(r.build, content, 0755);
  std::string signature, error;
  ASSERT_TRUE(signing::SignFile(kMinisign, ReleaseKey().sec_path, r.build, {}, &signature, &error))
      << error;
}

// The delta of line from the build earlier, read as a host reads it and by
// the zstd program, gives the build now in r.
void ExpectDeltaGivesBuild(const Release& r, const fetch::ReleaseRecord& record,
                           const fetch::Delta& line, const std::string& earlier) {
  const std::string delta = r.folder + "/fwick.delta-" + line.from_sha256;
  // The copy and both outputs lie beside the folder, with its name as their prefix, so they do not
  // appear in its listing.
  sandbox::WriteFile(r.folder + ".copy", earlier);
  base::ScopedFd copy(::open((r.folder + ".copy").c_str(), O_RDONLY | O_CLOEXEC));
  base::ScopedFd delta_fd(::open(delta.c_str(), O_RDONLY | O_CLOEXEC));
  base::ScopedFd out(
      ::open((r.folder + ".out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::string cause;
  // The descriptors are the earlier build, the delta and the output. The record is passed too, as
  // it holds the digest and size of the build the delta leads to.
  EXPECT_TRUE(fetch::ApplyDelta(copy.get(), delta_fd.get(), line, record, out.get(), &cause))
      << cause;
  EXPECT_EQ(sandbox::ReadFile(r.folder + ".out"), sandbox::ReadFile(r.build));
  // Shows that the file is an ordinary zstd patch that the stock program can apply. -f lets it
  // overwrite the output of an earlier call, as this runs once for each build.
  child::Outcome zstd =
      child::Exec({"/usr/bin/zstd", "-q", "-f", "-d", "--patch-from=" + r.folder + ".copy",
                   "--long=27", delta, "-o", r.folder + ".zstd"});
  EXPECT_EQ(zstd.status, 0) << zstd.err;
  EXPECT_EQ(sandbox::ReadFile(r.folder + ".zstd"), sandbox::ReadFile(r.build));
}

// A new build gets deltas from the builds kept in the folder, the latest
// first and three at most; --renew keeps them; --delta-from names others.
TEST(PublishRun, MakesDeltasFromTheKeptBuildsAndFromDeltaFrom) {
  std::vector<std::string> builds;
  for (std::uint32_t seed = 1; seed <= 5; ++seed) builds.push_back(BuildBytes(seed));
  Release r = MakeRelease("deltas", builds[0], ReleaseKey());
  ASSERT_EQ(Publish(r).status, 0);
  // shas[i] is kept as the digest of builds[i]; the checks on the order of the deltas rely on the
  // two lists staying in step.
  std::vector<std::string> shas = {Published(r).record.sha256};
  EXPECT_TRUE(Published(r).record.deltas.empty());

  for (std::size_t i = 1; i < builds.size(); ++i) {
    SCOPED_TRACE("build " + std::to_string(i + 1));
    NewBuild(r, builds[i]);
    child::Outcome next = Publish(r);
    ASSERT_EQ(next.status, 0) << next.err;
    fetch::VerifiedRecord published = Published(r);
    const std::vector<fetch::Delta>& deltas = published.record.deltas;
    // The second to fifth builds get 1, 2, 3 and 3 deltas: as many as there are earlier builds, up
    // to the limit.
    const std::size_t expected = std::min<std::size_t>(i, publish::kDefaultDeltaCount);
    ASSERT_EQ(deltas.size(), expected);
    EXPECT_NE(next.out.find(", deltas from " + std::to_string(expected) +
                            (expected == 1 ? " earlier build, " : " earlier builds, ")),
              std::string::npos)
        << next.out;
    for (std::size_t d = 0; d < deltas.size(); ++d) {
      // For the fifth build i is 4, so the deltas must come from shas[3], shas[2] and shas[1]; the
      // first build falls out.
      EXPECT_EQ(deltas[d].from_sha256, shas[i - 1 - d]);  // the latest first
      const std::string file = r.folder + "/fwick.delta-" + deltas[d].from_sha256;
      EXPECT_EQ(Sha256sum(file), deltas[d].sha256);
      EXPECT_EQ(sandbox::ReadFile(file).size(), deltas[d].size);
      // Under 9830 bytes for a build of 98304. The bytes hardly compress on their own, so a size
      // this small shows that the earlier build was really used.
      EXPECT_LT(deltas[d].size, builds[i].size() / 10);
    }
    // Tries the last delta, the one from the oldest build: for the fifth build that is builds[4 -
    // 3], the second.
    ExpectDeltaGivesBuild(r, published.record, deltas.back(), builds[i - deltas.size()]);
    shas.push_back(published.record.sha256);
    // Another record could not be read back by a host's parser otherwise.
    fetch::ReleaseRecord parsed;
    std::string error;
    EXPECT_TRUE(fetch::ParseReleaseRecord(published.text, &parsed, &error)) << error;
  }

  // A renewal names the same build, so the deltas that lead to it still hold and stay in the
  // record.
  ASSERT_EQ(Renew(r).status, 0);
  EXPECT_EQ(Published(r).record.deltas.size(), publish::kDefaultDeltaCount);

  // Named: a build kept nowhere in the folder, and the build itself, which
  // needs no delta.
  const std::string elsewhere = sandbox::Scratch() + "/publish/deltas-elsewhere";
  sandbox::WriteFile(elsewhere, builds[0]);
  NewBuild(r, BuildBytes(6));
  // Naming paths takes the place of the kept builds: the record gets one delta, not three. r.build
  // is the build being published, so it is passed over. --valid ends the list of paths.
  child::Outcome named = Publish(r, {"--delta-from", elsewhere, r.build, "--valid", "1d"});
  ASSERT_EQ(named.status, 0) << named.err;
  fetch::VerifiedRecord published = Published(r);
  ASSERT_EQ(published.record.deltas.size(), 1u);
  EXPECT_EQ(published.record.deltas[0].from_sha256, shas[0]);
  ExpectDeltaGivesBuild(r, published.record, published.record.deltas[0], builds[0]);

  // A named build that cannot be opened stops the run; it is not skipped to publish with fewer
  // deltas.
  child::Outcome missing = Publish(r, {"--delta-from", r.folder + "/none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "ferrowick-publish: Unable to open " + r.folder + "/none: No such file or directory\n");
}

}  // namespace
