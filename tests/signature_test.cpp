// Release signatures in the minisign format against the real minisign: keys
// and signatures made in the run, minisign -V as the reference verifier.
// Also the formats' parsers (tables), BLAKE2b-512 fed in blocks, one-shot
// (b2sum) and during an HTTPS download, and the configure step's check of
// QV_RELEASE_PUBLIC_KEYS and QV_CHANNEL_PUBLIC_KEYS on a scratch build.
#include "fetch/signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/release_keys.hpp"
#include "fetch/fetch.hpp"
#include "testing/child.hpp"
#include "testing/https_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/signing.hpp"

namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";
constexpr const char* kB2sum = "/usr/bin/b2sum";
// The artifact every signature here is made for.
constexpr const char* kName = "fwick";

// The lambda behind the static runs once, on the first call, so the folder is made a single time
// and later calls only copy the path. mkdir -p also passes when the folder is already there.
std::string Folder() {
  static const std::string folder = [] {
    std::string path = sandbox::Scratch() + "/signatures";
    sandbox::Shell("mkdir -p " + path);
    return path;
  }();
  return folder;
}

// Base64 turns every 3 bytes, or a last part of 1 or 2, into 4 characters. For the 74 bytes of a
// signature line that is 4 * 25 = 100 characters, for the 42 bytes of a key 4 * 14 = 56. The one
// byte more is room for the NUL that EVP_EncodeBlock writes after the text.
std::string Base64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the length without its NUL, so the resize cuts the NUL off. Left in,
  // it would make comparisons and joined lines differ.
  text.resize(static_cast<size_t>(length));
  return text;
}

// A minisign key pair made in the run.
struct KeyPair {
  // The two paths are what the minisign program is given: the .pub file to verify with, the .sec
  // file to sign with.
  std::string pub_path;
  std::string sec_path;
  std::string line;  // the public key's base64 line
  std::string id;    // the key id as minisign prints it
  // The same key as line, parsed by the code under test. It keeps its default value if the parse
  // failed.
  fetch::PublicKey key;
};

// Runs minisign -G and takes the public key file apart. -W makes a secret key without a password,
// so neither this call nor a later signing stops at a prompt. The name must be new in the folder,
// since minisign does not write over an existing secret key unless forced.
KeyPair MakeKeyPair(const std::string& name) {
  KeyPair pair;
  pair.pub_path = Folder() + "/" + name + ".pub";
  pair.sec_path = Folder() + "/" + name + ".sec";
  child::Outcome made =
      child::Exec({kMinisign, "-G", "-W", "-p", pair.pub_path, "-s", pair.sec_path});
  // EXPECT and not ASSERT here and in the helpers below: a fatal assertion returns without a
  // value, which a function with a result cannot do. After a failure the helper therefore runs on
  // and the test is marked failed.
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  // "untrusted comment: minisign public key <id>", then the key's line.
  std::string pub = sandbox::ReadFile(pair.pub_path);
  const std::string comment = "untrusted comment: minisign public key ";
  // Ends the first line. Both the id and the key line are cut out relative to this position.
  size_t line_feed = pub.find('\n');
  // rfind with position 0 can match only at the very start, so this is a "begins with" check.
  EXPECT_EQ(pub.rfind(comment, 0), 0u) << pub;
  // The comment is 39 characters long, so the id runs from 39 up to the line feed. Its length is
  // not assumed, because minisign drops an id's leading zeros.
  pair.id = pub.substr(comment.size(), line_feed - comment.size());
  // The 2 stands for the two line feeds. With a 16-digit id the first line feed is at 55 and the
  // file has 113 bytes, so 113 - 55 - 2 = 56 characters are taken, the base64 of 42 bytes.
  pair.line = pub.substr(line_feed + 1, pub.size() - line_feed - 2);
  std::optional<fetch::PublicKey> key = fetch::ParsePublicKey(pair.line);
  EXPECT_TRUE(key) << pair.line;
  if (key) pair.key = *key;
  return pair;
}

// Made on first use and then shared by every test in the process that asks for it. The reference
// stays good until the process ends, so the case tables can hold pointers to the pair.
const KeyPair& KeyA() {
  static const KeyPair pair = MakeKeyPair("a");
  return pair;
}

// A second, unrelated pair, for key rotation, unknown key ids and lists of two keys.
const KeyPair& KeyB() {
  static const KeyPair pair = MakeKeyPair("b");
  return pair;
}

// Signs the file at path with key (extra: minisign's -l, -t ...) into
// path.minisig and returns that file's bytes.
std::string Sign(const KeyPair& key, const std::string& path,
                 const std::vector<std::string>& extra = {}) {
  std::string signature, error;
  // Without a -t option minisign writes the file's own name into the trusted comment. A signature
  // that is to pass the check for kName must therefore be made at a path ending in kName, or carry
  // a comment given with -t.
  EXPECT_TRUE(signing::SignFile(kMinisign, key.sec_path, path, extra, &signature, &error)) << error;
  return signature;
}

// Works on the disk alone: path and path.minisig must both hold the bytes to be judged before the
// call. It uses the given pair's public key, whatever keys the code under test was offered.
bool ReferenceVerifies(const KeyPair& key, const std::string& path) {
  return child::Exec({kMinisign, "-V", "-p", key.pub_path, "-m", path, "-x", path + ".minisig"})
             .status == 0;
}

// The file's BLAKE2b-512 digest in hex, by b2sum.
std::string B2sum(const std::string& path) {
  // b2sum prints the digest, blanks and then the path, so the text up to the first blank is the
  // digest. Its default length is 512 bits, or 128 hex digits.
  child::Outcome sum = child::Exec({kB2sum, path});
  EXPECT_EQ(sum.status, 0) << sum.err;
  return sum.out.substr(0, sum.out.find(' '));
}

std::string Hex(const fetch::Blake2bDigest& digest) {
  return base::HexText(digest.data(), digest.size());
}

// Each call writes over the same file and returns what it now holds. The bytes differ from run to
// run, so expected digests and signatures have to be worked out in the run as well. Size 0 gives
// an empty string.
std::string RandomBytes(size_t size) {
  std::string path = Folder() + "/random";
  sandbox::Shell("head -c " + std::to_string(size) + " /dev/urandom > " + path);
  return sandbox::ReadFile(path);
}

// Runs VerifyFileSignature on the file at path, through a read-only fd.
bool VerifyFile(const std::string& path, const std::string& signature,
                const std::vector<fetch::PublicKey>& keys, std::int64_t* timestamp,
                std::string* error) {
  // The fd belongs to this call and is closed when it returns. VerifyFileSignature only borrows
  // it.
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return fetch::VerifyFileSignature(fd.get(), signature, keys, kName, timestamp, error);
}

// The signature file's four lines, without their line feeds.
std::vector<std::string> Lines(const std::string& signature) {
  // Only text that ends in a line feed counts as a line: "a\nb" gives just "a", and "a\n\n" gives
  // "a" and an empty line.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = signature.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(signature.substr(start, end - start));
  return lines;
}

// The reverse of Lines: every line gets its line feed back, the last one too. A file that ends in
// a line feed comes back from Lines and Join byte for byte.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A signature file whose second line carries another algorithm.
std::string WithAlgorithm(const std::string& signature, const char* algorithm) {
  std::vector<std::string> lines = Lines(signature);
  // Decoded, the second line is 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the
  // signature. The signature passed in must be well formed, as the result is used without a check.
  std::optional<std::string> packed = fetch::DecodeBase64(lines[1]);
  // Puts exactly two bytes in place of two, so the length stays 74 and the file still parses. The
  // key id and the signature behind them are left as they were, and only the algorithm can be the
  // reason for a refusal.
  packed->replace(0, 2, algorithm, 2);
  lines[1] = Base64(*packed);
  return Join(lines);
}

TEST(SignatureFormat, DecodesBase64AsMinisignWritesIt) {
  struct Case {
    const char* text;
    // No value means refused. That differs from the empty text, which is valid and decodes to an
    // empty string.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"+/+/", "\xfb\xff\xbf"},
      {"TWE", std::nullopt},     // not a multiple of 4
      {"TWFuTQ", std::nullopt},  // padding left out
      {"TW=E", std::nullopt},    // padding inside
      {"TQ=A", std::nullopt},
      {"T===", std::nullopt},
      {"====", std::nullopt},
      {"TR==", std::nullopt},  // unused bits not zero
      {"TWF=", std::nullopt},
      {"TW u", std::nullopt},
      {"TWFu\n", std::nullopt},
      {"TWF-", std::nullopt},  // the URL alphabet
      {"TW_u", std::nullopt},
  };
  // Two refusals depend on bits. In "TR==" T is 010011 and R is 010001: eight bits make "M" and
  // 0001 is left over, where Q (010000) leaves 0000. "TWF=" likewise leaves 01, where "TWE="
  // leaves 00. Accepting them would let several texts stand for the same bytes. The value with NUL
  // bytes is built with an explicit length, as a plain literal would end at the first NUL.
  for (const Case& c : cases) EXPECT_EQ(fetch::DecodeBase64(c.text), c.bytes) << c.text;
}

TEST(SignatureFormat, ParsesKeyLists) {
  const KeyPair& a = KeyA();
  const KeyPair& b = KeyB();
  // Real lines begin "RW" and one of Q, R, S, T, by the first byte of the
  // key id.
  const std::string high_id = Base64("Ed" + std::string(8, '\xff') + std::string(32, 'k'));
  // Checks the rule above by its highest case. The third character holds the low four bits of 'd'
  // (0100) and the top two bits of the id's first byte. With 0xff that is 010011 = 19, the letter
  // T; with top bits 00 it is 16, the letter Q.
  ASSERT_EQ(high_id.substr(0, 3), "RWT");
  // Right length, wrong algorithm bytes: "ED" marks a hashed signature, while a public key carries
  // "Ed" in either case. The comparison must therefore tell upper from lower case.
  const std::string ed_hashed = Base64("ED" + std::string(40, 'k'));
  const std::string other = Base64("Ex" + std::string(40, 'k'));
  // The damaged keys fail for different reasons. 52 characters are sound base64 but only 39 bytes,
  // "AAAA" on the end makes 45 bytes, and a lone "=" breaks the multiple of 4. The message quotes
  // the one entry at fault, not the whole list, and the order of the ids follows the order of the
  // list.
  struct Case {
    std::string list;
    std::vector<std::string> ids;  // as minisign prints them; empty with error
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {a.line, {a.id}, ""},
      {a.line + ";" + b.line, {a.id, b.id}, ""},
      {b.line + ";" + a.line, {b.id, a.id}, ""},
      {high_id, {"FFFFFFFFFFFFFFFF"}, ""},
      {a.line + ";", {}, "\"\" is not a minisign public key"},
      {";" + a.line, {}, "\"\" is not a minisign public key"},
      {";", {}, "\"\" is not a minisign public key"},
      {a.line + ";RWQbad", {}, "\"RWQbad\" is not a minisign public key"},
      {a.line.substr(0, 52), {}, "\"" + a.line.substr(0, 52) + "\" is not a minisign public key"},
      {a.line + "AAAA", {}, "\"" + a.line + "AAAA\" is not a minisign public key"},
      {a.line + "=", {}, "\"" + a.line + "=\" is not a minisign public key"},
      {" " + a.line, {}, "\" " + a.line + "\" is not a minisign public key"},
      {a.line + "\n", {}, "\"" + a.line + "\n\" is not a minisign public key"},
      {"!" + a.line.substr(1), {}, "\"!" + a.line.substr(1) + "\" is not a minisign public key"},
      {ed_hashed, {}, "\"" + ed_hashed + "\" is not a minisign public key"},
      {other, {}, "\"" + other + "\" is not a minisign public key"},
      {sandbox::ReadFile(a.pub_path),
       {},
       "\"" + sandbox::ReadFile(a.pub_path) + "\" is not a minisign public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<fetch::PublicKey> keys;
    std::string error;
    bool parsed = fetch::ParsePublicKeys(c.list, &keys, &error);
    // The result and the message must agree: a list that parses leaves the error empty, and one
    // that does not names its bad entry.
    EXPECT_EQ(parsed, c.error.empty());
    EXPECT_EQ(error, c.error);
    std::vector<std::string> ids;
    for (const fetch::PublicKey& key : keys) ids.push_back(fetch::KeyIdText(key.key_id));
    // The ids are compared only after a successful parse. What a refused list leaves in keys is
    // not laid down here.
    if (parsed) {
      EXPECT_EQ(ids, c.ids);
    }
  }
  EXPECT_EQ(a.key.key_id, fetch::ParsePublicKey(a.line)->key_id);
  EXPECT_FALSE(fetch::ParsePublicKey(""));
  EXPECT_FALSE(fetch::ParsePublicKey(other));
}

// Random ids rarely show it: minisign drops leading zeros.
TEST(SignatureFormat, PrintsKeyIdsAsMinisignDoes) {
  // The id is stored with its lowest byte first and printed as one hexadecimal number, so the
  // bytes appear in reverse. 10 0e 23 0a 83 44 9c 01 reads as 019C44830A230E10 and loses its
  // leading zero. An id of zero still prints one digit.
  struct Case {
    fetch::KeyId key_id;
    const char* text;
  } cases[] = {
      {{0x10, 0x0e, 0x23, 0x0a, 0x83, 0x44, 0x9c, 0x01}, "19C44830A230E10"},
      {{0x51, 0x74, 0x1c, 0xa8, 0x3c, 0x26, 0x82, 0xd1}, "D182263CA81C7451"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "FFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch::KeyIdText(c.key_id), c.text);
}

// Whatever this build was configured with: the configure step let through
// only what parses.
TEST(SignatureFormat, TheBuildsOwnKeysParse) {
  const std::string setting = base::kReleasePublicKeys;
  // Starts with one element on purpose. ParsePublicKeys has to replace what the vector held, and
  // for an empty setting the count below is right only if that element is gone.
  std::vector<fetch::PublicKey> keys(1);
  std::string error;
  ASSERT_TRUE(fetch::ParsePublicKeys(setting, &keys, &error)) << error;
  // A list of n keys has n - 1 separators, so one is added. The empty setting needs its own case,
  // as the sum would otherwise give 1 for no key.
  size_t entries = setting.empty()
                       ? 0
                       : static_cast<size_t>(std::count(setting.begin(), setting.end(), ';')) + 1;
  EXPECT_EQ(keys.size(), entries) << setting;
}

TEST(SignatureFormat, ParsesSignatureFilesAndRefusesAnythingElse) {
  const std::string path = Folder() + "/parsed";
  sandbox::WriteFile(path, "parsed\n");
  const std::string good = Sign(KeyA(), path);
  const std::vector<std::string> lines = Lines(good);
  ASSERT_EQ(lines.size(), 4u) << good;
  // Gives a whole file with one line exchanged, counted from 0. It works on a copy, so the cases
  // do not affect one another.
  auto with_line = [&](size_t index, const std::string& line) {
    std::vector<std::string> changed = lines;
    changed[index] = line;
    return Join(changed);
  };
  // The limit is met exactly: the first line grows by as many bytes as good is short of 4096. One
  // more "x" in a case below makes 4097, the smallest size refused. The first line is the one to
  // stretch because its text after the prefix is free.
  std::string padded_comment = lines[0] + std::string(4096 - good.size(), 'x');
  const std::string largest = with_line(0, padded_comment);
  ASSERT_EQ(largest.size(), 4096u);
  // May hold line feeds of its own. The expected error is still the one for the first line, so
  // that line has to be judged before surplus lines are.
  const std::string random = RandomBytes(300);
  // Lines are judged from the top, and an earlier fault hides a later one: a public key file has
  // only two lines but fails on its second, not as cut short. The lengths are chosen to be sound
  // base64 of the wrong size. 96 characters are 72 bytes instead of 74, the added "xyz" makes 77,
  // and 84 characters are 63 instead of 64.
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: parses
  } cases[] = {
      {"as minisign writes it", good, ""},
      {"4096 bytes", largest, ""},
      {"an empty trusted comment", with_line(2, "trusted comment: "), ""},
      {"4097 bytes", with_line(0, padded_comment + "x"), "signature: larger than 4096 bytes"},
      {"a megabyte", good + std::string(1 << 20, '\n'), "signature: larger than 4096 bytes"},
      {"empty", "", "signature: cut short"},
      {"no final line feed", good.substr(0, good.size() - 1), "signature: cut short"},
      {"three lines", Join({lines[0], lines[1], lines[2]}), "signature: cut short"},
      {"one line", lines[0] + "\n", "signature: cut short"},
      {"half of it", good.substr(0, good.size() / 2), "signature: cut short"},
      {"a fifth line", good + "extra\n", "signature: more than four lines"},
      {"an empty fifth line", good + "\n", "signature: more than four lines"},
      {"text after the fourth line", good + "x", "signature: more than four lines"},
      {"two signatures", good + good, "signature: more than four lines"},
      {"garbage", "not a signature\n", "signature: the first line is not an untrusted comment"},
      {"random bytes", random + "\n\n\n\n",
       "signature: the first line is not an untrusted comment"},
      {"a public key file", sandbox::ReadFile(KeyA().pub_path),
       "signature: the second line is not base64 of 74 bytes"},
      {"first line capitalised", with_line(0, "Untrusted comment: x"),
       "signature: the first line is not an untrusted comment"},
      {"lines in another order", Join({lines[2], lines[1], lines[0], lines[3]}),
       "signature: the first line is not an untrusted comment"},
      {"carriage returns",
       Join({lines[0] + "\r", lines[1] + "\r", lines[2] + "\r", lines[3] + "\r"}),
       "signature: the second line is not base64 of 74 bytes"},
      {"second line short", with_line(1, lines[1].substr(0, 96)),
       "signature: the second line is not base64 of 74 bytes"},
      {"second line long", with_line(1, Base64(*fetch::DecodeBase64(lines[1]) + "xyz")),
       "signature: the second line is not base64 of 74 bytes"},
      {"second line not base64", with_line(1, "*" + lines[1].substr(1)),
       "signature: the second line is not base64 of 74 bytes"},
      {"second line empty", with_line(1, ""),
       "signature: the second line is not base64 of 74 bytes"},
      {"global signature in its place", Join({lines[0], lines[3], lines[2], lines[3]}),
       "signature: the second line is not base64 of 74 bytes"},
      {"third line untrusted", with_line(2, lines[0]),
       "signature: the third line is not a trusted comment"},
      {"third line without its blank", with_line(2, "trusted comment:x"),
       "signature: the third line is not a trusted comment"},
      {"fourth line short", with_line(3, lines[3].substr(0, 84)),
       "signature: the fourth line is not base64 of 64 bytes"},
      {"fourth line empty", with_line(3, ""),
       "signature: the fourth line is not base64 of 64 bytes"},
      {"signature in its place", with_line(3, lines[1]),
       "signature: the fourth line is not base64 of 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetch::Signature signature;
    std::string error;
    // Success is expected exactly where no error is listed, and the next check makes sure that a
    // success leaves the error empty.
    EXPECT_EQ(fetch::ParseSignature(c.file, &signature, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }

  fetch::Signature signature;
  std::string error;
  ASSERT_TRUE(fetch::ParseSignature(good, &signature, &error)) << error;
  // The field is two bare bytes without a closing NUL, so the length has to be given. "ED" is the
  // hashed form, which minisign made here without any option.
  EXPECT_EQ(std::string(signature.algorithm.data(), 2), "ED");
  EXPECT_EQ(fetch::KeyIdText(signature.key_id), KeyA().id);
  // The parsed comment comes without its prefix. The prefix is put back to compare it with the
  // whole line.
  EXPECT_EQ("trusted comment: " + signature.trusted_comment, lines[2]);
  // What minisign writes unasked: fields parted by tabs, with the file's name and not its path.
  // The checks of the trusted comment build on this form.
  EXPECT_NE(signature.trusted_comment.find("\tfile:parsed\thashed"), std::string::npos);
}

// Fields are split at tabs only, may come in any order, and unknown ones are passed over. In
// "timestamp:1 file:fwick" the blank does not split, so the whole text is one timestamp field and
// no file is named. The name must match exactly, case and blanks included. The largest timestamp
// is 9223372036854775807; one more no longer fits 64 signed bits and is refused instead of
// wrapping round.
TEST(SignatureFormat, ReadsTheTrustedCommentsFields) {
  struct Case {
    std::string comment;
    std::optional<std::int64_t> timestamp;
    std::string error;  // with no timestamp
  } cases[] = {
      {"timestamp:1700000000\tfile:fwick\thashed", 1700000000, ""},
      {"file:fwick\ttimestamp:0", 0, ""},
      {"hashed\tfile:fwick\t\tnote:a:b\ttimestamp:9223372036854775807", INT64_MAX, ""},
      {"timestamp:1700000000\tfile:yult.tar.gz", std::nullopt,
       "signature: signed for yult.tar.gz, not fwick"},
      {"timestamp:1\tfile:fwick.old", std::nullopt, "signature: signed for fwick.old, not fwick"},
      {"timestamp:1\tfile:", std::nullopt, "signature: signed for , not fwick"},
      {"timestamp:1\tfile: fwick", std::nullopt, "signature: signed for  fwick, not fwick"},
      {"timestamp:1\tFile:fwick", std::nullopt, "signature: the trusted comment names no file"},
      {"timestamp:1 file:fwick", std::nullopt, "signature: the trusted comment names no file"},
      {"timestamp:1", std::nullopt, "signature: the trusted comment names no file"},
      {"", std::nullopt, "signature: the trusted comment names no file"},
      {"file:fwick\tfile:fwick\ttimestamp:1", std::nullopt,
       "signature: the trusted comment names more than one file"},
      {"file:fwick\tfile:other\ttimestamp:1", std::nullopt,
       "signature: the trusted comment names more than one file"},
      {"timestamp:1\ttimestamp:2\tfile:fwick", std::nullopt,
       "signature: the trusted comment holds more than one timestamp"},
      {"file:fwick", std::nullopt, "signature: the trusted comment holds no timestamp"},
      {"file:fwick\ttimestamp", std::nullopt, "signature: the trusted comment holds no timestamp"},
      {"file:fwick\ttimestamp:", std::nullopt, "signature: timestamp  is not a number of seconds"},
      {"file:fwick\ttimestamp:-5", std::nullopt,
       "signature: timestamp -5 is not a number of seconds"},
      {"file:fwick\ttimestamp:+5", std::nullopt,
       "signature: timestamp +5 is not a number of seconds"},
      {"file:fwick\ttimestamp:12a", std::nullopt,
       "signature: timestamp 12a is not a number of seconds"},
      {"file:fwick\ttimestamp: 12", std::nullopt,
       "signature: timestamp  12 is not a number of seconds"},
      {"file:fwick\ttimestamp:9223372036854775808", std::nullopt,
       "signature: timestamp 9223372036854775808 is not a number of seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    // Signs are refused, so no accepted comment can yield -1. If the function returned true
    // without setting the timestamp, the comparison below would show it.
    std::int64_t timestamp = -1;
    std::string error;
    bool accepted = fetch::CheckTrustedComment(c.comment, kName, &timestamp, &error);
    EXPECT_EQ(accepted, c.timestamp.has_value());
    if (c.timestamp) {
      EXPECT_EQ(timestamp, *c.timestamp);
    }
    EXPECT_EQ(error, c.error);
  }
}

// Every check against signatures made by minisign, in the order of the
// checks: the first failing one is the one reported.
TEST(Signature, VerifiesWhatMinisignSignedAndRefusesTheRest) {
  const KeyPair& a = KeyA();
  const KeyPair& b = KeyB();
  // The key bytes of B under the id of A. The lookup by id finds it, but the signature cannot
  // verify with it. Alone it must fail. Placed before the real key it must not end the search,
  // since ids are not unique and further keys with the same id have to be tried.
  fetch::PublicKey a_id_b_key = b.key;
  a_id_b_key.key_id = a.key.key_id;
  const std::string content = "the registration tool, release 7\n";
  using Tamper = std::function<void(std::string * content, std::string * signature)>;
  // Flips the lowest bit of the fifth byte, turning the 'r' of "registration" into 's'. The size
  // stays the same, so only the digest can give the change away.
  auto change_file = [](std::string* file, std::string*) { (*file)[4] ^= 1; };
  struct Case {
    std::string name;
    const KeyPair* signer;
    std::vector<std::string> sign_options;
    // Runs between signing and verifying, on the file's bytes and the signature's text. Null
    // leaves both as they were signed.
    Tamper tamper;
    // The keys offered to VerifyFileSignature. The reference gets the signer's own public key
    // instead, which is why the unknown-key cases fail here and still pass there.
    std::vector<fetch::PublicKey> keys;
    std::string error;  // empty: verifies
    bool reference_verifies;
  } cases[] = {
      {"good", &a, {}, nullptr, {a.key}, "", true},
      {"rotation: the old key of two", &a, {}, nullptr, {b.key, a.key}, "", true},
      {"rotation: the new key of two", &b, {}, nullptr, {a.key, b.key}, "", true},
      {"a trusted comment of our own",
       &a,
       {"-t", "timestamp:5\tfile:fwick"},
       nullptr,
       {a.key},
       "",
       true},
      {"two keys with one id", &a, {}, nullptr, {a_id_b_key, a.key}, "", true},
      {"tampered file",
       &a,
       {},
       change_file,
       {a.key},
       "signature: file signature does not verify",
       false},
      {"a key with the signer's id",
       &a,
       {},
       nullptr,
       {a_id_b_key},
       "signature: file signature does not verify",
       true},
      {"tampered trusted comment",
       &a,
       {},
       [](std::string*, std::string* signature) {
         // 27 is the length of the text searched for, so the digit goes in front of the number:
         // 1700000000 would become 11700000000. The search text includes "timestamp:" because
         // "trusted comment: " alone is also found inside the "untrusted comment: " of the first
         // line.
         size_t at = signature->find("trusted comment: timestamp:") + 27;
         signature->insert(at, "1");
       },
       {a.key},
       "signature: trusted comment signature does not verify",
       false},
      {"another signature's trusted comment",
       &a,
       {"-t", "timestamp:1\tfile:fwick"},
       [&](std::string*, std::string* signature) {
         std::vector<std::string> lines = Lines(*signature);
         // A comment that would pass the field checks, with a later time. The file signature still
         // holds, as it does not cover the comment; only the global signature in the fourth line
         // shows the exchange.
         lines[2] = "trusted comment: timestamp:9999999999\tfile:fwick";
         *signature = Join(lines);
       },
       {a.key},
       "signature: trusted comment signature does not verify",
       false},
      {"tampered global signature",
       &a,
       {},
       [](std::string*, std::string* signature) {
         std::vector<std::string> lines = Lines(*signature);
         // Picks a letter that is sure to differ from the present one. The line stays base64 of 64
         // bytes, so the file parses and it is the verification that fails.
         lines[3][0] = lines[3][0] == 'A' ? 'B' : 'A';
         *signature = Join(lines);
       },
       {a.key},
       "signature: trusted comment signature does not verify",
       false},
      {"another key", &b, {}, nullptr, {a.key}, "signature: unknown key id " + b.id, true},
      {"no key configured", &a, {}, nullptr, {}, "signature: unknown key id " + a.id, true},
      {"another key over a tampered file",
       &b,
       {},
       change_file,
       {a.key},
       "signature: unknown key id " + b.id,
       false},
      {"legacy", &a, {"-l"}, nullptr, {a.key}, "signature: legacy Ed algorithm refused", true},
      {"legacy over a tampered file",
       &a,
       {"-l"},
       change_file,
       {a.key},
       "signature: legacy Ed algorithm refused",
       false},
      {"legacy by another key",
       &b,
       {"-l"},
       nullptr,
       {a.key},
       "signature: legacy Ed algorithm refused",
       true},
      {"unknown algorithm",
       &a,
       {},
       [](std::string*, std::string* signature) { *signature = WithAlgorithm(*signature, "XX"); },
       {a.key},
       "signature: unknown algorithm \"XX\"",
       false},
      {"unprintable algorithm",
       &a,
       {},
       [](std::string*, std::string* signature) {
         *signature = WithAlgorithm(*signature, "\x01\xfe");
       },
       {a.key},
       "signature: unknown algorithm 0x01fe",
       false},
      {"signed for another artifact",
       &a,
       {"-t", "timestamp:1700000000\tfile:yult.tar.gz\thashed"},
       nullptr,
       {a.key},
       "signature: signed for yult.tar.gz, not fwick",
       true},
      {"a comment without the file",
       &a,
       {"-t", "timestamp:1700000000"},
       nullptr,
       {a.key},
       "signature: the trusted comment names no file",
       true},
      {"a comment without the timestamp",
       &a,
       {"-t", "file:fwick"},
       nullptr,
       {a.key},
       "signature: the trusted comment holds no timestamp",
       true},
      {"garbage",
       &a,
       {},
       [](std::string*, std::string* signature) { *signature = "not a signature\n"; },
       {a.key},
       "signature: the first line is not an untrusted comment",
       false},
      {"cut short",
       &a,
       {},
       [](std::string*, std::string* signature) { signature->pop_back(); },
       {a.key},
       "signature: cut short",
       true},
  };
  // Named kName because minisign puts the file's name into its default comment. Under another name
  // the good cases would be refused as signed for another artifact.
  const std::string path = Folder() + "/" + kName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(path, content);
    // Signing has to come before the tampering and needs the untouched content on disk, which the
    // previous case may have left changed.
    std::string signature = Sign(*c.signer, path, c.sign_options);
    std::string file = content;
    if (c.tamper) c.tamper(&file, &signature);
    sandbox::WriteFile(path, file);
    // Replaces the signature file that signing left with the tampered text, so that minisign
    // judges the same bytes as VerifyFile, which takes them from memory.
    sandbox::WriteFile(path + ".minisig", signature);

    std::int64_t timestamp = -1;
    std::string error;
    EXPECT_EQ(VerifyFile(path, signature, c.keys, &timestamp, &error), c.error.empty());
    // Besides the text, this pins the order of the checks where several faults meet. A legacy
    // signature by an unknown key is reported as legacy, and an unknown key over a changed file as
    // an unknown key.
    EXPECT_EQ(error, c.error);
    // minisign reads signature files more loosely (a missing last line feed
    // passes) and still takes the legacy form; the rest it judges alike.
    EXPECT_EQ(ReferenceVerifies(*c.signer, path), c.reference_verifies);
  }
}

TEST(Signature, ReturnsTheSignedTimestamp) {
  const std::string path = Folder() + "/" + kName;
  sandbox::WriteFile(path, "timed\n");
  std::vector<fetch::PublicKey> keys = {KeyA().key};
  std::int64_t timestamp = -1;
  std::string error;

  std::string chosen = Sign(KeyA(), path, {"-t", "timestamp:1700000000\tfile:fwick\thashed"});
  ASSERT_TRUE(VerifyFile(path, chosen, keys, &timestamp, &error)) << error;
  EXPECT_EQ(timestamp, 1700000000);

  // The clock is read on both sides of the signing. minisign's default timestamp is the current
  // time in seconds, so it must lie between the two readings, both ends included.
  std::int64_t before = std::time(nullptr);
  std::string by_default = Sign(KeyA(), path);
  std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(VerifyFile(path, by_default, keys, &timestamp, &error)) << error;
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, after);

  // The same through the digest, as a download hands it over.
  fetch::Blake2b hasher;
  fetch::Blake2bDigest digest;
  ASSERT_TRUE(hasher.Start(&error)) << error;
  hasher.Update("timed\n");
  ASSERT_TRUE(hasher.Finish(&digest, &error)) << error;
  // Cleared because it still holds the time of the signature before. The check below must see a
  // value that this call wrote.
  timestamp = -1;
  ASSERT_TRUE(fetch::VerifySignature(chosen, digest, keys, kName, &timestamp, &error)) << error;
  EXPECT_EQ(timestamp, 1700000000);
  // One flipped bit in the digest has to count as a different file. VerifySignature has only the
  // digest to go by and cannot notice a change in any other way.
  digest[0] ^= 1;
  EXPECT_FALSE(fetch::VerifySignature(chosen, digest, keys, kName, &timestamp, &error));
  EXPECT_EQ(error, "signature: file signature does not verify");
}

// Whole files through their fd: empty, larger than one read and not a
// multiple of it, read from the start whatever the fd's offset.
TEST(Signature, VerifiesWholeFilesThroughTheirFd) {
  const std::string path = Folder() + "/" + kName;
  std::vector<fetch::PublicKey> keys = {KeyA().key};
  // No bytes at all, and 3 MiB plus one byte. The odd byte leaves a short last read for any even
  // buffer size.
  for (size_t size : {size_t{0}, size_t{3 << 20} + 1}) {
    SCOPED_TRACE(size);
    std::string content = RandomBytes(size);
    sandbox::WriteFile(path, content);
    std::string signature = Sign(KeyA(), path);
    // Opened for writing too, for the byte that is added further down through the same fd.
    base::ScopedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Puts the offset at the end. A verification reading from the current offset would see no
    // bytes and fail for the larger file.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), static_cast<off_t>(size));
    std::int64_t timestamp = -1;
    std::string error;
    EXPECT_TRUE(fetch::VerifyFileSignature(fd.get(), signature, keys, kName, &timestamp, &error))
        << error;
    // The offset must also be where it was before, so a caller can go on using the fd after the
    // check.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(size));

    // Adds one byte behind the signed content, and pwrite leaves the offset alone. The old
    // signature must now fail, which shows that the file is read to its real end. For size 0 the
    // file becomes just "!".
    ASSERT_EQ(::pwrite(fd.get(), "!", 1, static_cast<off_t>(size)), 1);
    EXPECT_FALSE(fetch::VerifyFileSignature(fd.get(), signature, keys, kName, &timestamp, &error));
    EXPECT_EQ(error, "signature: file signature does not verify");
  }

  base::ScopedFd write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  std::int64_t timestamp = -1;
  std::string error;
  // Signed afresh, so the signature fits the file with its added byte. The fd that cannot be read
  // is then the only thing wrong, and the error must carry the system's reason rather than report
  // a bad signature.
  EXPECT_FALSE(fetch::VerifyFileSignature(write_only.get(), Sign(KeyA(), path), keys, kName,
                                          &timestamp, &error));
  EXPECT_EQ(error, "signature: unable to read the file: Bad file descriptor");
}

TEST(Blake2b, StreamedInBlocksEqualsTheOneShotDigest) {
  const std::string path = Folder() + "/hashed";
  const std::string data = RandomBytes((200 << 10) + 3);
  sandbox::WriteFile(path, data);
  const std::string expected = B2sum(path);
  ASSERT_EQ(expected.size(), 128u);
  // BLAKE2b works on blocks of 128 bytes, so 127, 128 and 129 fall just before, on and just after
  // a block's edge. A size of 1 fills the blocks byte by byte, and the last one passes the data in
  // a single call.
  for (size_t block : {size_t{1}, size_t{7}, size_t{127}, size_t{128}, size_t{129}, size_t{4096},
                       size_t{65537}, data.size()}) {
    SCOPED_TRACE(block);
    fetch::Blake2b hasher;
    std::string error;
    ASSERT_TRUE(hasher.Start(&error)) << error;
    // The last piece may be shorter, as substr stops at the end of the data. With 204803 bytes and
    // a block of 7, the final call gets 4.
    for (size_t at = 0; at < data.size(); at += block)
      hasher.Update(std::string_view(data).substr(at, block));
    fetch::Blake2bDigest digest;
    ASSERT_TRUE(hasher.Finish(&digest, &error)) << error;
    EXPECT_EQ(Hex(digest), expected);
  }

  // Nothing at all, twice on one hasher.
  sandbox::WriteFile(path, "");
  fetch::Blake2b hasher;
  fetch::Blake2bDigest digest;
  std::string error;
  // The second round shows that Start gives a fresh state on a hasher that has already finished,
  // without a new object.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(hasher.Start(&error)) << error;
    ASSERT_TRUE(hasher.Finish(&digest, &error)) << error;
    EXPECT_EQ(Hex(digest), B2sum(path));
  }
  // Finished, it holds no digest until started again.
  hasher.Update("late");
  EXPECT_FALSE(hasher.Finish(&digest, &error));
  EXPECT_EQ(error, "Unable to compute BLAKE2b-512");
}

// The launcher's way: the digest taken while the body streams, then checked
// against the release's signature without reading the file again.
TEST(Blake2b, TakenWhileADownloadStreams) {
  const std::string body = RandomBytes((1 << 20) + 5);
  const std::string path = Folder() + "/" + kName;
  sandbox::WriteFile(path, body);
  const std::string expected = B2sum(path);
  const std::string signature = Sign(KeyA(), path);

  HttpsServer server(sandbox::kArtifactIp, sandbox::ArtifactHost());
  // The handlers hold body by reference, so it has to outlive the server's answers. It is declared
  // before the server and is therefore destroyed after it.
  auto chunked = [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&body](size_t offset, size_t, httplib::DataSink& sink) {
                               // Hands over at most 40000 bytes a call, and the library calls
                               // again with the next offset. The 1048581 bytes take 27 calls, the
                               // last with 8581, so the download has to build its digest from many
                               // pieces.
                               sink.write(body.data() + offset,
                                          std::min<size_t>(40000, body.size() - offset));
                               return true;
                             });
  };
  server.http().Get("/signed/fwick", chunked);
  // The same body with its SHA-256 in a header. The BLAKE2b digest must come out the same whether
  // or not the answer carries that checksum.
  server.http().Get("/checked/fwick", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Checksum-Sha256", Sha256Hex(body));
    chunked(req, res);
  });
  server.Start();

  for (const char* route : {"/signed/fwick", "/checked/fwick"}) {
    SCOPED_TRACE(route);
    const std::string stored = Folder() + "/stored";
    // O_TRUNC empties the file of the round before, so that the comparison with body covers only
    // this download.
    base::ScopedFd fd(::open(stored.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    fetch::Blake2bDigest digest{};
    fetch::FetchOptions options;
    // Asks the download for the digest. It is written through this pointer, so digest must live
    // until FetchToFd returns.
    options.blake2b = &digest;
    std::string error;
    ASSERT_TRUE(fetch::FetchToFd(std::string(QV_ARTIFACT_BASE_URL) + route, fd.get(), options,
                                 nullptr, &error))
        << error;
    EXPECT_EQ(sandbox::ReadFile(stored), body);
    EXPECT_EQ(Hex(digest), expected);
    std::int64_t timestamp = -1;
    // Only the digest goes in, neither the stored file nor its fd. That is enough because the
    // signature is made over the BLAKE2b-512 digest of the file.
    EXPECT_TRUE(fetch::VerifySignature(signature, digest, {KeyA().key}, kName, &timestamp, &error))
        << error;
  }
}

// The configure step of this tree on the scratch build folder build, with
// the settings (-D...) given.
child::Outcome Configure(const std::string& build, const std::vector<std::string>& settings) {
  // Switching BUILD_TESTING off keeps the scratch build to the program's own setup.
  std::vector<std::string> argv = {
      QV_CMAKE_COMMAND,     "-S", QV_SOURCE_DIR, "-B", build, "-G", QV_CMAKE_GENERATOR,
      "-DBUILD_TESTING=OFF"};
  // Every setting is an argument of its own, so a ';' between keys or a leading blank is part of
  // the value.
  argv.insert(argv.end(), settings.begin(), settings.end());
  return child::Exec(argv);
}

// CMake wraps its messages: compared with every run of blanks made one.
std::string Flattened(const std::string& text) {
  std::string flat;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    // A blank is kept only after a character that is not one. "a\n   b" becomes "a b", leading
    // blanks vanish and a closing run leaves one. Texts searched for in the result must hold
    // single blanks only.
    if (!blank || (!flat.empty() && flat.back() != ' ')) flat.push_back(blank ? ' ' : c);
  }
  return flat;
}

// The configure step on a scratch build: every malformed entry stops it
// with a message naming the entry; good keys reach the build's keys object.
TEST(ReleaseKeySetting, TheConfigureStepRefusesWhatIsNoKey) {
  // One folder for every case. CMake keeps settings in its cache there, but the -D given on each
  // run replaces the value of the run before.
  const std::string build = sandbox::Scratch() + "/configure";
  auto configure = [&](const std::string& keys) {
    return Configure(build, {"-DQV_RELEASE_PUBLIC_KEYS=" + keys});
  };
  const std::string a = KeyA().line;
  const std::string not_ed = Base64("Ex" + std::string(40, 'k'));
  const std::string tail = ". Give the base64 line of each key's .pub file, ';' between keys.";
  // The message tells two kinds of damage apart. "not base64 of 42 bytes" is for a wrong length,
  // such as 60 or 57 characters instead of 56. Plain "not base64" is for 56 characters with one
  // that cannot stand there: "!", a blank, or "=" before the end.
  struct Case {
    std::string keys;
    std::string message;
  } cases[] = {
      {"RWQbad", "\"RWQbad\" is not a minisign public key: not base64 of 42 bytes"},
      {a + "AAAA", "\"" + a + "AAAA\" is not a minisign public key: not base64 of 42 bytes"},
      {a + "=", "\"" + a + "=\" is not a minisign public key: not base64 of 42 bytes"},
      {"!" + a.substr(1), "\"!" + a.substr(1) + "\" is not a minisign public key: not base64"},
      {" " + a, "\" " + a + "\" is not a minisign public key: not base64"},
      {"RW=" + a.substr(3), "\"RW=" + a.substr(3) + "\" is not a minisign public key: not base64"},
      {not_ed, "\"" + not_ed +
                   "\" is not a minisign public key: not an Ed25519 key (it does not "
                   "begin with the \"Ed\" algorithm bytes)"},
      {a + ";", "\"\" is not a minisign public key: an empty entry"},
      {a + ";RWQbad", "\"RWQbad\" is not a minisign public key: not base64 of 42 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    child::Outcome outcome = configure(c.keys);
    // A warning would not be enough. The step has to fail, so that no build goes on with a key
    // list that the program could not parse.
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(Flattened(outcome.err).find("QV_RELEASE_PUBLIC_KEYS: " + c.message + tail),
              std::string::npos)
        << outcome.err;
  }

  // Run last, in the folder of the refused runs: a failed configure must not keep a corrected
  // setting from working.
  const std::string keys = a + ";" + KeyB().line;
  child::Outcome outcome = configure(keys);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::string source = sandbox::ReadFile(build + "/base/qv_release_keys.cpp");
  // Matches the entire definition, so the keys must arrive in the given order with the ';' between
  // them and nothing added.
  EXPECT_NE(source.find("const char kReleasePublicKeys[] = \"" + keys + "\";\n"), std::string::npos)
      << source;
}

// Channel keys: checked as release keys are, and taken only beside release
// keys of which none is also a channel key; good ones reach the keys object
// beside the release keys, and a build without them has none.
TEST(ReleaseKeySetting, TheConfigureStepTakesChannelKeysOnlyBesideReleaseKeys) {
  const std::string build = sandbox::Scratch() + "/configure-channel";
  // Both settings are passed on every run, even when empty. One left out would keep its cached
  // value from the run before, and the case would test another pair than it lists.
  auto configure = [&](const std::string& release, const std::string& channel) {
    return Configure(
        build, {"-DQV_RELEASE_PUBLIC_KEYS=" + release, "-DQV_CHANNEL_PUBLIC_KEYS=" + channel});
  };
  const std::string a = KeyA().line;
  const std::string b = KeyB().line;
  // The rules between the two lists come on top of the check of single entries. In the last case
  // both channel keys are well formed, and the message must name the second, the one that is also
  // in the release list.
  struct Case {
    std::string release;
    std::string channel;
    std::string message;
  } cases[] = {
      {"", b,
       "QV_CHANNEL_PUBLIC_KEYS needs QV_RELEASE_PUBLIC_KEYS: a release record names a build "
       "that the release keys signed."},
      {a, "RWQbad",
       "QV_CHANNEL_PUBLIC_KEYS: \"RWQbad\" is not a minisign public key: not base64 of 42 bytes. "
       "Give the base64 line of each key's .pub file, ';' between keys."},
      {a, b + ";", "QV_CHANNEL_PUBLIC_KEYS: \"\" is not a minisign public key: an empty entry."},
      {a, b + ";" + a,
       "QV_CHANNEL_PUBLIC_KEYS: \"" + a +
           "\" is also a release key: an online key that signs records must not sign builds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release + " / " + c.channel);
    child::Outcome outcome = configure(c.release, c.channel);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(Flattened(outcome.err).find(c.message), std::string::npos) << outcome.err;
  }

  // The order matters: the run without channel keys follows one with them in the same folder. The
  // generated file must then hold an empty string, not the key of the round before.
  for (const std::string& channel : {b, std::string()}) {
    SCOPED_TRACE(channel);
    child::Outcome outcome = configure(a, channel);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::string source = sandbox::ReadFile(build + "/base/qv_release_keys.cpp");
    EXPECT_NE(source.find("const char kReleasePublicKeys[] = \"" + a + "\";\n"), std::string::npos)
        << source;
    EXPECT_NE(source.find("const char kChannelPublicKeys[] = \"" + channel + "\";\n"),
              std::string::npos)
        << source;
  }
}

}  // namespace
