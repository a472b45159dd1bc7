// The release record: its parser and the rules that accept it, as tables;
// its signature by channel keys made in the run with Debian's minisign; its
// fetch from a real HTTPS server; the floor of kept records; the rollout
// buckets against golden vectors.
#include "fetch/release_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/host_id.hpp"
#include "fetch/release_record_fetch.hpp"
#include "fetch/rollout.hpp"
#include "fetch/sha256.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"

namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";
// Two different values of the right form, 64 lower-case hexadecimal digits, so that a swap of two
// hash fields shows up in a comparison.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

// A record with every required line, then extra.
std::string Record(const std::string& extra = "", const std::string& sequence = "7") {
  return "fwick-release 1\nsequence " + sequence +
         "\nissued 1798000000\nexpires 1798172800\nsha256 " + kSha + "\nsize 4096\n" + extra;
}

TEST(ReleaseRecordParse, ReadsEveryKey) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  // The revoked hashes are given in descending order, so the comparison below also shows that they
  // keep the order of their lines and are not sorted. Formatting the parsed record has to give
  // this text back byte for byte, so the lines have to stand in the publisher's order.
  std::string text = Record("rollout 2500 " + salt + "\nrevoked " + kOtherSha + "\nrevoked " +
                            kSha + "\ndelta " + kOtherSha + " " + kSha + " 120\n");
  fetch::ReleaseRecord record;
  std::string error;
  ASSERT_TRUE(fetch::ParseReleaseRecord(text, &record, &error)) << error;
  EXPECT_EQ(record.sequence, 7);
  EXPECT_EQ(record.issued, 1798000000);
  EXPECT_EQ(record.expires, 1798172800);
  EXPECT_EQ(record.sha256, kSha);
  EXPECT_EQ(record.size, 4096u);
  ASSERT_TRUE(record.rollout);
  EXPECT_EQ(record.rollout->basis_points, 2500);
  EXPECT_EQ(record.rollout->salt, salt);
  EXPECT_EQ(record.revoked, (std::vector<std::string>{kOtherSha, kSha}));
  ASSERT_EQ(record.deltas.size(), 1u);
  EXPECT_EQ(record.deltas[0].from_sha256, kOtherSha);
  EXPECT_EQ(record.deltas[0].sha256, kSha);
  EXPECT_EQ(record.deltas[0].size, 120u);
  // The publisher's form is the parser's.
  EXPECT_EQ(fetch::FormatReleaseRecord(record), text);
}

// Records that parse, each with the value that shows it was read.
TEST(ReleaseRecordParse, AcceptsTheEdgesOfEachValue) {
  // The rows sit on the limits: sequence 1 and the largest signed 64-bit number, expires one
  // second after issued, shares 0 and 10000, salts of 16 and 64 digits, and sizes of 0. The row
  // beginning with an unknown key has the required lines in reverse order, so their order is free
  // once the first line is right.
  struct Case {
    std::string text;
    std::int64_t sequence;
  } cases[] = {
      {Record("", "1"), 1},
      {Record("", "9223372036854775807"), 9223372036854775807},
      // Unknown keys, of any form, are a newer publisher's.
      {Record("channel stable\nfuture-key\nnotes a b  c \n"), 7},
      {"fwick-release 1\nnew 1\nsize 0\nsha256 " + kSha + "\nexpires 1\nissued 0\nsequence 3\n", 3},
      {Record("rollout 0 0011223344556677\n"), 7},
      {Record("rollout 10000 " + std::string(64, 'f') + "\n"), 7},
      {Record("delta " + kSha + " " + kSha + " 0\n"), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fetch::ReleaseRecord record;
    std::string error;
    ASSERT_TRUE(fetch::ParseReleaseRecord(c.text, &record, &error)) << error;
    EXPECT_EQ(record.sequence, c.sequence);
  }
}

TEST(ReleaseRecordParse, RefusesEachFault) {
  // The two arrays run in parallel: required[i] is the full line for the key names[i], spelt
  // exactly as Record writes it, because the loop below searches for that text in order to remove
  // it.
  const std::string required[] = {"sequence 7\n", "issued 1798000000\n", "expires 1798172800\n",
                                  "sha256 " + kSha + "\n", "size 4096\n"};
  const std::string names[] = {"sequence", "issued", "expires", "sha256", "size"};
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases;
  // Every required key missing, and given twice (its second line is line 7).
  for (int i = 0; i < 5; ++i) {
    std::string without = Record();
    // Removes the line together with its line feed, so no empty line is left to cause a different
    // error. A missing key is known only after the last line, so its message has no line number,
    // unlike the one for a repeated key.
    without.erase(without.find(required[i]), required[i].size());
    cases.push_back({without, "no " + names[i] + " line"});
    cases.push_back({Record(required[i]), "line 7: " + names[i] + " given twice"});
  }
  const std::string share_fault =
      "line 7: rollout is not a share of 0 to 10000 basis points and a salt of 16 to 64 "
      "lower-case hexadecimal digits (an even count)";
  const std::string delta_fault =
      "line 7: delta is not the SHA-256 of a build, the SHA-256 of a delta and its size";
  // Replaces one value and leaves the rest of the record alone. The search includes the line feed
  // before the name, so it matches at the start of a line, and the + 1 steps over it. The tail is
  // taken from the old line's own line feed, so with_line("sequence", "7\r") puts the carriage
  // return right before it and the line numbers stay the same.
  auto with_line = [](const std::string& name, const std::string& value) {
    std::string text = Record();
    size_t at = text.find("\n" + name + " ") + 1;
    size_t end = text.find('\n', at);
    return text.substr(0, at) + name + " " + value + text.substr(end);
  };
  const std::string sequence_fault =
      "line 2: sequence is not a number from 1 to 9223372036854775807";
  // The first row is padded to exactly 4097 bytes, one too many; its padding would otherwise pass
  // as an unknown key. substr(16) cuts off the first line, which is 15 characters and a line feed.
  // For expires, a time equal to issued is refused just like an earlier one.
  std::vector<Case> more = {
      {Record() + std::string(4097 - Record().size() - 1, 'x') + "\n", "larger than 4096 bytes"},
      {"", "the last line has no line feed: cut short"},
      {Record().substr(0, Record().size() - 1), "the last line has no line feed: cut short"},
      {"fwick-release 2\n" + Record().substr(16), "the first line is not \"fwick-release 1\""},
      {"fwick-release 1 \n" + Record().substr(16), "the first line is not \"fwick-release 1\""},
      {"\n" + Record(), "the first line is not \"fwick-release 1\""},
      {Record("\n"), "line 7: no key"},
      {Record(" size 1\n"), "line 7: no key"},
      {with_line("sequence", "0"), sequence_fault},
      {with_line("sequence", "9223372036854775808"), sequence_fault},
      {with_line("sequence", "07"), sequence_fault},
      {with_line("sequence", "+7"), sequence_fault},
      {with_line("sequence", "-7"), sequence_fault},
      {with_line("sequence", "7 "), sequence_fault},
      {with_line("sequence", ""), sequence_fault},
      {with_line("sequence", "7\r"), sequence_fault},
      {with_line("issued", "1e9"), "line 3: issued is not a number of unix seconds"},
      {with_line("expires", "-1"), "line 4: expires is not a number of unix seconds"},
      {with_line("expires", "1798000000"), "expires is not later than issued"},
      {with_line("expires", "1797999999"), "expires is not later than issued"},
      {with_line("sha256", std::string(64, 'A')),
       "line 5: sha256 is not 64 lower-case hexadecimal digits"},
      {with_line("sha256", std::string(63, 'a')),
       "line 5: sha256 is not 64 lower-case hexadecimal digits"},
      {with_line("sha256", std::string(65, 'a')),
       "line 5: sha256 is not 64 lower-case hexadecimal digits"},
      {with_line("sha256", std::string(63, 'a') + "g"),
       "line 5: sha256 is not 64 lower-case hexadecimal digits"},
      {with_line("size", "9223372036854775808"), "line 6: size is not a number of bytes"},
      {with_line("size", "4 096"), "line 6: size is not a number of bytes"},
      {Record("rollout 10001 0011223344556677\n"), share_fault},
      {Record("rollout 50 001122334455667\n"), share_fault},    // 15 digits
      {Record("rollout 50 00112233445566778\n"), share_fault},  // odd
      {Record("rollout 50 " + std::string(66, 'a') + "\n"), share_fault},
      {Record("rollout 50 00112233445566AA\n"), share_fault},
      {Record("rollout 50\n"), share_fault},
      {Record("rollout 50  0011223344556677\n"), share_fault},
      {Record("rollout 50 0011223344556677 1\n"), share_fault},
      {Record("rollout 50 0011223344556677\nrollout 60 0011223344556677\n"),
       "line 8: rollout given twice"},
      {Record("revoked " + kSha + " \n"),
       "line 7: revoked is not 64 lower-case hexadecimal digits"},
      {Record("delta " + kSha + " " + kSha + "\n"), delta_fault},
      {Record("delta " + kSha + " " + kSha + " -1\n"), delta_fault},
      {Record("delta " + kSha + " " + std::string(64, 'G') + " 1\n"), delta_fault},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fetch::ReleaseRecord record;
    // A mark that no row contains. The parser has to leave the caller's record alone when it
    // refuses, even if it had already read a good sequence line before the fault.
    record.sequence = 99;
    std::string error;
    EXPECT_FALSE(fetch::ParseReleaseRecord(c.text, &record, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(record.sequence, 99) << "a refused record was stored";
  }
}

TEST(ReleaseRecordParse, TakesARecordOfExactly4096Bytes) {
  std::string text = Record("notes ");
  // Pads the value of an unknown key, with one byte held back for the line feed, to reach the
  // limit itself. Together with the 4097-byte row above this fixes the limit as inclusive.
  text += std::string(4096 - text.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), 4096u);
  fetch::ReleaseRecord record;
  std::string error;
  EXPECT_TRUE(fetch::ParseReleaseRecord(text, &record, &error)) << error;
}

// A minisign key pair made in the run, as a channel key is made.
struct ChannelKey {
  // The path of the secret key file, which minisign is given for signing, not the key itself.
  std::string secret;
  fetch::PublicKey key;
};

ChannelKey MakeKey(const std::string& name) {
  const std::string folder = sandbox::Scratch() + "/channel-keys";
  sandbox::Shell("mkdir -p '" + folder + "'");
  signing::KeyPair pair;
  std::string error;
  // A function that returns a value cannot use the ASSERT macros, so failures are recorded and the
  // function goes on. That is why the return statement falls back to an empty key instead of
  // reading an optional that holds nothing.
  EXPECT_TRUE(signing::MakeKeyPair(kMinisign, folder, name, &pair, &error)) << error;
  std::optional<fetch::PublicKey> key = fetch::ParsePublicKey(pair.line);
  EXPECT_TRUE(key) << pair.line;
  return ChannelKey{pair.sec_path, key.value_or(fetch::PublicKey{})};
}

const ChannelKey& KeyA() {
  // Made at the first call and then kept for the whole run, so tests share one pair and minisign
  // is not run for tests that need no key. KeyB works the same way under another name, which gives
  // it files of its own in the same folder.
  static const ChannelKey key = MakeKey("a");
  return key;
}

const ChannelKey& KeyB() {
  static const ChannelKey key = MakeKey("b");
  return key;
}

// text signed by key as the file name (minisign's default trusted comment,
// which names it), with minisign's options extra.
std::string Sign(const ChannelKey& key, const std::string& text,
                 const std::string& name = "fwick.release",
                 const std::vector<std::string>& extra = {}) {
  std::string signature, error;
  EXPECT_TRUE(signing::SignContent(kMinisign, key.secret, text, name, extra, &signature, &error))
      << error;
  return signature;
}

TEST(ReleaseRecordSignature, VerifiesARecordSignedByAChannelKey) {
  const std::string text = Record();
  // Signed by the second key of the list passed below, so a verifier that looked at the first key
  // alone would fail.
  const std::string signature = Sign(KeyB(), text);
  fetch::VerifiedRecord verified;
  std::string error;
  ASSERT_TRUE(fetch::VerifyReleaseRecord("https://mirror-a.example", text, signature,
                                         {KeyA().key, KeyB().key}, &verified, &error))
      << error;
  EXPECT_EQ(verified.record.sequence, 7);
  EXPECT_EQ(verified.text, text);
  EXPECT_EQ(verified.signature, signature);
  // The time comes from the timestamp that minisign puts in its default trusted comment. Its exact
  // value depends on when the test runs, so a past moment serves as the lower bound.
  EXPECT_GT(verified.signed_at, 1700000000);
}

TEST(ReleaseRecordSignature, RefusesWhatTheChannelKeysDidNotSignForTheRecord) {
  const std::string text = Record();
  const std::string of = "release record of https://mirror-a.example: ";
  // Cut just before the size line, so the text still ends in a line feed and has one fault only:
  // the size is absent. Its signature is good, which shows that a valid signature does not spare a
  // record the parser's rules.
  std::string malformed = Record().substr(0, Record().find("size"));
  // Each row breaks one link between key, file name and text. The signature for "fwick" comes from
  // the right key over the right bytes and is refused for the name alone, so a signature made for
  // a build cannot pass for a record's. The text with sequence 8 carries the signature of the one
  // with sequence 7.
  struct Case {
    std::string name;
    std::string text;
    std::string signature;
    std::string error;
  } cases[] = {
      {"another key", text, Sign(KeyB(), text), "signature: unknown key id"},
      {"signed as a build", text, Sign(KeyA(), text, "fwick"),
       "signature: signed for fwick, not fwick.release"},
      {"a comment without the file", text,
       Sign(KeyA(), text, "fwick.release", {"-t", "timestamp:1798000000"}),
       "signature: the trusted comment names no file"},
      {"the text changed", Record("", "8"), Sign(KeyA(), text),
       "signature: file signature does not verify"},
      {"no signature", text, "", "signature: cut short"},
      {"a signed record that is none", malformed, Sign(KeyA(), malformed), "no size line"},
      {"4097 bytes", std::string(4097, 'x'), Sign(KeyA(), std::string(4097, 'x')),
       "larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetch::VerifiedRecord verified;
    verified.record.sequence = 99;
    std::string error;
    EXPECT_FALSE(fetch::VerifyReleaseRecord("https://mirror-a.example", c.text, c.signature,
                                            {KeyA().key}, &verified, &error));
    // Compares the start of the message, since some causes are followed by further detail.
    EXPECT_EQ(error.rfind(of + c.error, 0), 0u) << error;
    EXPECT_EQ(verified.record.sequence, 99);
  }
}

// The record and its signature come over the session's one connection,
// the signature only after the record; each fault is the first answer's,
// and leaves the texts as they were.
TEST(ReleaseRecordFetch, FetchesTheRecordThenItsSignatureOverOneConnection) {
  const std::string text = Record();
  const std::string signature = Sign(KeyA(), text);
  const std::string large(4097, 'x');
  HttpsServer server(sandbox::kArtifactIp, sandbox::ArtifactHost());
  // The handler runs long after this lambda has returned, so it holds its own copy of the body.
  auto serve = [&](const std::string& path, const std::string& body) {
    server.http().Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/plain");
    });
  };
  serve("/good/fwick.release", text);
  serve("/good/fwick.release.minisig", signature);
  // This path has a record but no signature beside it, so its fetch fails at the second request.
  serve("/unsigned/fwick.release", text);
  serve("/large/fwick.release", large);
  serve("/large-signature/fwick.release", text);
  serve("/large-signature/fwick.release.minisig", large);
  server.http().Get("/busy/fwick.release", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "30");
  });
  server.Start();

  const std::string base = QV_ARTIFACT_BASE_URL;
  const std::string of = "release record of " + base + ": ";
  // One session serves all the fetches in this test, because the connection belongs to it; a new
  // session for each request would open new ones.
  fetch::Session session;
  std::string got_text, got_signature, error;
  fetch::FetchResult result;
  ASSERT_EQ(fetch::FetchReleaseRecord(&session, base, base + "/good/fwick", &got_text,
                                      &got_signature, &result, &error),
            fetch::FetchOutcome::kFetched)
      << error;
  EXPECT_EQ(got_text, text);
  EXPECT_EQ(got_signature, signature);
  EXPECT_EQ(result.http_status, 200);
  EXPECT_EQ(fetch::ReleaseRecordUrl(base + "/good/fwick"), base + "/good/fwick.release");

  // The status is that of the answer that decided the outcome: /unsigned gives the 404 of its
  // signature, though its record arrived with 200. The oversized answers keep their 200 and still
  // count as failed.
  struct Case {
    std::string path;
    fetch::FetchOutcome outcome;
    long status;
    std::string error;
  } cases[] = {
      {"/missing", fetch::FetchOutcome::kNotFound, 404, "no release record (HTTP status 404)"},
      {"/unsigned", fetch::FetchOutcome::kNotFound, 404,
       "signature: no signature file (HTTP status 404)"},
      {"/large", fetch::FetchOutcome::kFailed, 200, "larger than 4096 bytes"},
      {"/large-signature", fetch::FetchOutcome::kFailed, 200,
       "signature: the signature file is larger than 4096 bytes"},
      {"/busy", fetch::FetchOutcome::kServerError, 503,
       "cannot fetch " + base + "/busy/fwick.release: HTTP status 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Set again for each row. In the /unsigned and /large-signature rows the record itself was
    // received in full, and still neither text may be handed out without the other.
    got_text = got_signature = "untouched";
    EXPECT_EQ(fetch::FetchReleaseRecord(&session, base, base + c.path + "/fwick", &got_text,
                                        &got_signature, &result, &error),
              c.outcome);
    EXPECT_EQ(error, of + c.error);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(got_text, "untouched");
    EXPECT_EQ(got_signature, "untouched");
  }
  // result still holds the last row's answer, so the /busy row has to stay at the end of the
  // table.
  EXPECT_EQ(result.retry_after, 30);

  const std::vector<HttpsServer::Request>& received = server.Received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/good/fwick.release");
  EXPECT_EQ(received[1].path, "/good/fwick.release.minisig");
  // The same client port on both requests means the same TCP connection. The first two entries
  // belong to the successful fetch, as the server lists requests in the order they came.
  EXPECT_EQ(received[1].remote_port, received[0].remote_port);
}

// The floor of the kept records: the highest that still verifies.
TEST(ReleaseRecordFloor, IsTheHighestKeptRecordThatVerifies) {
  const std::string five = Record("", "5");
  const std::string six = Record("", "6");
  const std::string seven = Record("", "7");
  const std::string signed_five = Sign(KeyA(), five);
  const std::string signed_six = Sign(KeyA(), six);
  const std::string signed_seven = Sign(KeyA(), seven);
  using Kept = std::vector<std::pair<std::string, std::string>>;
  // Each kept entry is a text with its signature; the row names call the first the state and the
  // second the files. Sequence 0 with an empty text means there is no floor.
  struct Case {
    std::string name;
    Kept kept;
    std::int64_t sequence;
    std::string text;
  } cases[] = {
      {"none", {}, 0, ""},
      {"both lost", {{"", ""}, {"", ""}}, 0, ""},
      {"state and files agree", {{six, signed_six}, {six, signed_six}}, 6, six},
      {"state lost", {{"", ""}, {six, signed_six}}, 6, six},
      {"files lost", {{six, signed_six}, {"", ""}}, 6, six},
      {"an older state", {{five, signed_five}, {six, signed_six}}, 6, six},
      {"an older file", {{seven, signed_seven}, {five, signed_five}}, 7, seven},
      {"a file of garbage", {{six, signed_six}, {"garbage\n", signed_seven}}, 6, six},
      {"a higher record whose signature is another's",
       {{six, signed_six}, {seven, signed_six}},
       6,
       six},
      {"a higher record by a key not built in",
       {{six, signed_six}, {seven, Sign(KeyB(), seven)}},
       6,
       six},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // KeyA is the one key given, so a record signed by KeyB cannot raise the floor. In the last
    // two rows sequence 7 is on offer, but its signature does not hold, and the floor stays at 6
    // instead of being lost.
    fetch::RecordFloor floor = fetch::KeptRecordFloor(c.kept, {KeyA().key});
    EXPECT_EQ(floor.sequence, c.sequence);
    EXPECT_EQ(floor.text, c.text);
  }
}

TEST(ReleaseRecordJudge, AcceptsOrRefusesWithItsCause) {
  constexpr std::int64_t kNow = 1798086400;  // issued + 86400
  // Builds a verified record directly, without a signature, since the judgement works on the
  // fields alone. The text includes expires, so two records with sequence 42 and different expiry
  // times have different texts, which is how a reused sequence is recognised.
  auto offered = [](std::int64_t sequence, std::int64_t issued, std::int64_t expires,
                    std::int64_t signed_at = 1798000000) {
    fetch::VerifiedRecord v;
    v.record.sequence = sequence;
    v.record.issued = issued;
    v.record.expires = expires;
    v.signed_at = signed_at;
    v.text = "record " + std::to_string(sequence) + " " + std::to_string(expires);
    return v;
  };
  const fetch::VerifiedRecord current = offered(42, 1798000000, 1798172800);
  const fetch::RecordFloor floor{42, current.text};
  const std::string of = "release record of https://mirror-a.example";
  const std::string ahead =
      ", more than a day ahead of the clock: check this host's clock and the publisher's";
  struct Case {
    std::string name;
    // The limits are exact. Issued 86400 seconds ahead is accepted and 86401 is refused; expiring
    // at now is refused and one second later is accepted. The record with the largest times must
    // be judged without adding a day to issued, which would overflow. The kept record is fine as a
    // repeat, but not once its own expiry time has come.
    fetch::VerifiedRecord offered;
    fetch::RecordFloor floor;
    std::int64_t now;
    fetch::RecordVerdict verdict;
    std::string cause;
  } cases[] = {
      {"a first record", current, {}, kNow, fetch::RecordVerdict::kAccepted, ""},
      {"a higher sequence", offered(43, 1798000000, 1798172800), floor, kNow,
       fetch::RecordVerdict::kAccepted, ""},
      {"the same record again", current, floor, kNow, fetch::RecordVerdict::kAccepted, ""},
      {"a lower sequence", offered(41, 1798000000, 1798172800), floor, kNow,
       fetch::RecordVerdict::kReplay,
       of + " has sequence 41, lower than 42, the last accepted: a replay or a stale mirror, "
            "refused"},
      {"the same sequence, another record", offered(42, 1798000000, 1798172801), floor, kNow,
       fetch::RecordVerdict::kReused,
       of + " has sequence 42, the last accepted, but is not the record accepted with it: "
            "refused"},
      {"issued a day ahead", offered(43, kNow + 86400, kNow + 2 * 86400), floor, kNow,
       fetch::RecordVerdict::kAccepted, ""},
      {"issued more than a day ahead", offered(43, kNow + 86401, kNow + 2 * 86400), floor, kNow,
       fetch::RecordVerdict::kAhead, of + " was issued at 2026-12-25T04:26:41Z" + ahead},
      {"signed more than a day ahead", offered(43, 1798000000, 1798172800, kNow + 86401), floor,
       kNow, fetch::RecordVerdict::kAhead, of + " was signed at 2026-12-25T04:26:41Z" + ahead},
      {"issued in the year 292277026596", offered(43, 9223372036854775806, 9223372036854775807),
       floor, kNow, fetch::RecordVerdict::kAhead,
       of + " was issued at unix second 9223372036854775806" + ahead},
      {"expiring now", offered(43, 1798000000, kNow), floor, kNow, fetch::RecordVerdict::kExpired,
       of + " expired at 2026-12-24T04:26:40Z: the repository or a mirror is stale"},
      {"the kept record, expired", current, floor, 1798172800, fetch::RecordVerdict::kExpired,
       of + " expired at 2026-12-25T04:26:40Z: the repository or a mirror is stale"},
      {"expiring a second later", offered(43, 1798000000, kNow + 1), floor, kNow,
       fetch::RecordVerdict::kAccepted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cause;
    EXPECT_EQ(
        fetch::JudgeReleaseRecord(c.offered, c.floor, c.now, "https://mirror-a.example", &cause),
        c.verdict);
    EXPECT_EQ(cause, c.cause);
  }
}

TEST(ReleaseRecordTime, IsUtcTextOrTheSecondsBeyondTheCalendar) {
  // The calendar form ends with the last second of the year 9999, the last year with four digits.
  // One second later the number itself is shown.
  EXPECT_EQ(fetch::RecordTimeText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(fetch::RecordTimeText(1798884000), "2027-01-02T10:00:00Z");
  EXPECT_EQ(fetch::RecordTimeText(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(fetch::RecordTimeText(253402300800), "unix second 253402300800");
}

// Golden vectors, computed apart from this code: SHA-256 over
// "fwick-rollout", the salt's bytes and the host id's, the first four bytes
// big-endian, modulo 10000.
TEST(ReleaseRecordRollout, BucketsMatchTheGoldenVectors) {
  // Reads two hexadecimal digits for each byte of the id, so the text needs at least twice as many
  // digits as the id has bytes.
  auto host = [](const std::string& hex) {
    fetch::HostId id{};
    for (size_t i = 0; i < id.size(); ++i)
      id[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return id;
  };
  // The first vector worked through: the hash begins with c13278c0, which is 3241310400, and
  // modulo 10000 that leaves 400. The second begins with 056f2c02, which is 91171842, and leaves
  // 1842.
  struct Case {
    std::string salt;
    std::string host;
    int bucket;
  } cases[] = {
      {"0011223344556677", "000102030405060708090a0b0c0d0e0f", 400},  // c13278c0
      {"a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90",
       "5c2b1f0e9d8c7b6a5948372615040302", 1842},  // 056f2c02
      {"ffffffffffffffff", "00000000000000000000000000000000", 3748},
      {"0123456789abcdef0123456789abcdef", "00112233445566778899aabbccddeeff", 5781},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.salt);
    // The comparison is strict: bucket 400 is in at a share of 401 and out at 400. Buckets run
    // from 0 to 9999, so a share of 0 takes nobody and 10000 takes every host that has a bucket.
    EXPECT_EQ(fetch::RolloutBucket(c.salt, host(c.host)), c.bucket);
    // The bucket is in the rollout when it lies below the share.
    EXPECT_TRUE(fetch::InRollout(fetch::Rollout{c.bucket + 1, c.salt}, host(c.host)));
    EXPECT_FALSE(fetch::InRollout(fetch::Rollout{c.bucket, c.salt}, host(c.host)));
  }
  EXPECT_TRUE(fetch::InRollout(std::nullopt, host(cases[0].host)));
  // A salt that cannot be decoded, by an odd count or a digit that is not hexadecimal, gives no
  // bucket at all, and then even the full share does not include the host. With no rollout line,
  // the line above, everybody is in.
  EXPECT_FALSE(fetch::InRollout(fetch::Rollout{10000, "abc"}, host(cases[0].host)));
  EXPECT_EQ(fetch::RolloutBucket("0g", host(cases[0].host)), std::nullopt);
}

TEST(ReleaseRecordRollout, HostIdsAreTheMachineIdsBytes) {
  // The form is strict: 32 lower-case hexadecimal digits and exactly one line feed, and HostIdText
  // writes the same form back. The refused texts include one without the line feed, one with two,
  // an id of zeros, and "uninitialized", which systemd writes to a machine id that has not been
  // set yet.
  std::optional<fetch::HostId> id = base::ParseHostId("00112233445566778899aabbccddeeff\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(base::HexText(id->data(), id->size()), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(base::HostIdText(*id), "00112233445566778899aabbccddeeff\n");
  for (const std::string& text :
       {std::string("00112233445566778899aabbccddeeff"),
        std::string("00112233445566778899aabbccddeeff\n\n"),
        std::string("00112233445566778899AABBCCDDEEFF\n"), std::string("0011223344556677\n"),
        std::string(32, '0') + "\n", std::string("uninitialized\n"), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base::ParseHostId(text));
  }
}

// Random host ids, the same on every run.
std::vector<fetch::HostId> RandomHostIds(size_t count) {
  // The C++ standard fixes this engine's output for a given seed. Bytes are taken straight from
  // the engine and not through a distribution, whose results may differ between library
  // implementations.
  std::mt19937_64 draw(28);
  std::vector<fetch::HostId> ids(count);
  for (fetch::HostId& id : ids)
    for (unsigned char& byte : id) byte = static_cast<unsigned char>(draw());
  return ids;
}

// The ids among ids whose bucket for salt lies below basis_points.
std::set<size_t> TakersOf(const std::vector<fetch::HostId>& ids, const std::string& salt,
                          int basis_points) {
  // Holds positions in ids, not the ids, so sets drawn from the same list can be compared.
  // std::set keeps them sorted, which std::includes and std::set_intersection below require.
  std::set<size_t> takers;
  for (size_t i = 0; i < ids.size(); ++i)
    if (fetch::InRollout(fetch::Rollout{basis_points, salt}, ids[i])) takers.insert(i);
  return takers;
}

// 100,000 random hosts: the share that takes a build lies within half a
// percent of what the rollout promises.
TEST(ReleaseRecordRollout, RandomHostsTakeTheShareTheRolloutPromises) {
  const std::vector<fetch::HostId> ids = RandomHostIds(100000);
  for (int basis_points : {100, 2500, 5000, 9900}) {
    SCOPED_TRACE(basis_points);
    const double share =
        static_cast<double>(TakersOf(ids, "0011223344556677", basis_points).size()) /
        static_cast<double>(ids.size());
    // For 100,000 hosts at a share of one half, the standard deviation is about 0.0016, so a sound
    // spread stays well within 0.005. With fixed ids the result is the same on each run.
    EXPECT_NEAR(share, basis_points / 10000.0, 0.005);
  }
}

// Widening a rollout with the same salt only adds hosts; a new salt draws
// another set.
TEST(ReleaseRecordRollout, WideningKeepsTheHostsAndANewSaltReshuffles) {
  const std::vector<fetch::HostId> ids = RandomHostIds(10000);
  // The two salts differ in their last digit only, so the reshuffling shown at the end does not
  // need very different salts.
  const std::string salt = "a3f1c2d4e5b60718", other = "a3f1c2d4e5b60719";
  std::set<size_t> before;
  // The shares have to rise, because each set of takers is checked to contain the one before it.
  // The first is compared with an empty set, which any set contains.
  for (int basis_points : {0, 100, 500, 2500, 5000, 9999, 10000}) {
    SCOPED_TRACE(basis_points);
    const std::set<size_t> takers = TakersOf(ids, salt, basis_points);
    EXPECT_TRUE(std::includes(takers.begin(), takers.end(), before.begin(), before.end()));
    before = takers;
  }
  // before now holds the takers at 10000, and that has to be all of the hosts, since the highest
  // bucket is 9999.
  EXPECT_EQ(before.size(), ids.size());
  const std::set<size_t> first = TakersOf(ids, salt, 2500), second = TakersOf(ids, other, 2500);
  std::vector<size_t> both;
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                        std::back_inserter(both));
  // About a quarter of a quarter in common, as for two independent draws.
  EXPECT_NEAR(static_cast<double>(both.size()) / static_cast<double>(ids.size()), 0.0625, 0.02);
}

// What a host does with a record, by its mode, its bucket, its copies and
// the record's revoked lines. The host's bucket is 400 for the salt
// (the first golden vector).
TEST(ReleaseRecordRollout, HostJudgesARecordByItsModeBucketAndCopies) {
  fetch::HostId host{};
  // Gives the bytes 00 to 0f, the host of the first golden vector, and the salt below is that
  // vector's as well. The rows at 400 and 401 depend on this.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<unsigned char>(i);
  const std::string salt = "0011223344556677";
  const std::string build(64, 'b'), copy(64, 'c'), previous(64, 'p');
  using fetch::HostAction;
  using fetch::RolloutMode;
  // With kFollow the bucket decides, so 401 takes the build and 400 holds it back. kEarly takes it
  // from a share of 1 on, and kLate waits for 10000 or for a record without a rollout line.
  struct Case {
    const char* name;
    std::optional<int> basis_points;  // none: no rollout line
    RolloutMode mode;
    // The builds the host has at hand. A host without a copy takes the build even at a share of 0,
    // because it has nothing else to run.
    std::optional<std::string> copy, previous;
    // When set, the record names the host's current copy; otherwise it names build. A previous
    // copy equal to build is therefore one that could be put back without fetching.
    bool named;
    // Revocations come from the record, while bad lists the builds this host has recorded as
    // failing. A revoked copy forces a fetch past the bucket only if no usable previous copy is
    // left: with previous the host is held back, without it or with both revoked it fetches.
    std::vector<std::string> revoked, bad;
    // Being held back wins over the finer answers: at share 0 a build recorded bad or one kept as
    // the previous copy gives kHeldBack, not kBadBuild or kPutBackPrevious. A revoked build gives
    // kRevokedBuild to a host without a copy and kHeldBack to one that has a copy.
    HostAction action;
    // Reported apart from the action, so a caller learns that a copy is revoked even when the
    // action is kHeldBack, as in the last row for the previous copy.
    bool copy_revoked, previous_revoked;
  } cases[] = {
      {"no rollout line",
       {},
       RolloutMode::kFollow,
       copy,
       {},
       false,
       {},
       {},
       HostAction::kFetch,
       false,
       false},
      {"bucket below BP",
       401,
       RolloutMode::kFollow,
       copy,
       {},
       false,
       {},
       {},
       HostAction::kFetch,
       false,
       false},
      {"bucket at BP",
       400,
       RolloutMode::kFollow,
       copy,
       {},
       false,
       {},
       {},
       HostAction::kHeldBack,
       false,
       false},
      {"no copy: taken whatever the bucket",
       0,
       RolloutMode::kFollow,
       {},
       {},
       false,
       {},
       {},
       HostAction::kFetch,
       false,
       false},
      {"early at BP 1",
       1,
       RolloutMode::kEarly,
       copy,
       {},
       false,
       {},
       {},
       HostAction::kFetch,
       false,
       false},
      {"early at BP 0",
       0,
       RolloutMode::kEarly,
       copy,
       {},
       false,
       {},
       {},
       HostAction::kHeldBack,
       false,
       false},
      {"late at BP 9999",
       9999,
       RolloutMode::kLate,
       copy,
       {},
       false,
       {},
       {},
       HostAction::kHeldBack,
       false,
       false},
      {"late at BP 10000",
       10000,
       RolloutMode::kLate,
       copy,
       {},
       false,
       {},
       {},
       HostAction::kFetch,
       false,
       false},
      {"late without a rollout line",
       {},
       RolloutMode::kLate,
       copy,
       {},
       false,
       {},
       {},
       HostAction::kFetch,
       false,
       false},
      {"the copy named",
       0,
       RolloutMode::kFollow,
       copy,
       {},
       true,
       {},
       {},
       HostAction::kCurrent,
       false,
       false},
      {"the previous copy named",
       {},
       RolloutMode::kFollow,
       copy,
       build,
       false,
       {},
       {},
       HostAction::kPutBackPrevious,
       false,
       false},
      {"the previous copy named, held back",
       0,
       RolloutMode::kFollow,
       copy,
       build,
       false,
       {},
       {},
       HostAction::kHeldBack,
       false,
       false},
      {"a build recorded bad",
       {},
       RolloutMode::kFollow,
       copy,
       {},
       false,
       {},
       {build},
       HostAction::kBadBuild,
       false,
       false},
      {"a build recorded bad, held back",
       0,
       RolloutMode::kFollow,
       copy,
       {},
       false,
       {},
       {build},
       HostAction::kHeldBack,
       false,
       false},
      {"the copy revoked, held back with a previous copy",
       0,
       RolloutMode::kFollow,
       copy,
       previous,
       false,
       {copy},
       {},
       HostAction::kHeldBack,
       true,
       false},
      {"the copy revoked, no previous copy: taken whatever the bucket",
       0,
       RolloutMode::kFollow,
       copy,
       {},
       false,
       {copy},
       {},
       HostAction::kFetch,
       true,
       false},
      {"the copy and the previous copy revoked",
       0,
       RolloutMode::kFollow,
       copy,
       previous,
       false,
       {copy, previous},
       {},
       HostAction::kFetch,
       true,
       true},
      {"the copy named and revoked: the same build at BP 0",
       0,
       RolloutMode::kFollow,
       build,
       previous,
       true,
       {build},
       {},
       HostAction::kHeldBack,
       true,
       false},
      {"the build revoked, no copy",
       {},
       RolloutMode::kFollow,
       {},
       {},
       false,
       {build},
       {},
       HostAction::kRevokedBuild,
       false,
       false},
      {"the build revoked, a copy kept",
       {},
       RolloutMode::kFollow,
       copy,
       {},
       false,
       {build},
       {},
       HostAction::kHeldBack,
       false,
       false},
      {"the previous copy revoked, not put back",
       {},
       RolloutMode::kFollow,
       copy,
       build,
       false,
       {build, previous},
       {},
       HostAction::kHeldBack,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetch::ReleaseRecord record;
    record.sha256 = c.named && c.copy ? *c.copy : build;
    if (c.basis_points) record.rollout = fetch::Rollout{*c.basis_points, salt};
    record.revoked = c.revoked;
    const fetch::HostJudgment judgment =
        fetch::JudgeForHost(record, c.mode, host, {c.copy, c.named, c.previous}, c.bad);
    EXPECT_EQ(judgment.action, c.action);
    EXPECT_EQ(judgment.copy_revoked, c.copy_revoked);
    EXPECT_EQ(judgment.previous_revoked, c.previous_revoked);
    // The bucket is reported whenever there is a rollout line, even for rows where the mode or an
    // absent copy decides. Without such a line there is no salt to compute one from, and the share
    // counts as the full 10000.
    EXPECT_EQ(judgment.bucket, c.basis_points ? std::optional<int>(400) : std::nullopt);
    EXPECT_EQ(judgment.basis_points, c.basis_points.value_or(10000));
  }
  // Without a host id, every build is taken.
  fetch::ReleaseRecord record;
  record.sha256 = build;
  // A share of 0 together with a kept copy would hold back a host that has an id, so the fetch
  // expected below comes from the absent id alone.
  record.rollout = fetch::Rollout{0, salt};
  EXPECT_EQ(
      fetch::JudgeForHost(record, RolloutMode::kFollow, std::nullopt, {copy, false, {}}, {}).action,
      HostAction::kFetch);
}

TEST(Sha256, OfBytesAndOfAFileFromItsStart) {
  fetch::Sha256Digest digest{};
  std::string error;
  // The digest of "abc" is the well-known test vector for SHA-256, so this half needs no other
  // program to compare with.
  ASSERT_TRUE(fetch::Sha256Of("abc", &digest, &error)) << error;
  EXPECT_EQ(base::HexText(digest.data(), digest.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read block, through an fd whose offset is not at the
  // start.
  const std::string path = sandbox::Scratch() + "/sha256-file";
  std::string content(600 * 1024, 'q');
  sandbox::WriteFile(path, content);
  // The system's sha256sum gives an independent answer for the file. Its output starts with the 64
  // digits, followed by the file name, hence the substr below.
  child::Outcome sum = child::Exec({"/usr/bin/sha256sum", path});
  ASSERT_EQ(sum.status, 0) << sum.err;
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // A hash that read on from the current offset would miss the first 100 bytes and differ from
  // sha256sum's, and the reported size would be short as well.
  ASSERT_EQ(::lseek(fd.get(), 100, SEEK_SET), 100);
  std::uint64_t size = 0;
  ASSERT_TRUE(fetch::Sha256OfFile(fd.get(), &digest, &size, &error)) << error;
  EXPECT_EQ(base::HexText(digest.data(), digest.size()), sum.out.substr(0, 64));
  EXPECT_EQ(size, content.size());
  // The offset belongs to the open file and is shared by duplicates of the descriptor, so hashing
  // has to leave it where the caller had it.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 100);
}

}  // namespace
