// The minisign signature file's parse, its base64 reader and the trusted
// comment's check, on any bytes a repository may send as <name>.minisig: a
// file that parses is the four lines it was read from, written again from
// what the parse gave; base64 that decodes is the one text of its bytes; a
// trusted comment passes for one file at most, the one it names in a field
// of its own, with a timestamp that is no negative number; every refusal
// says why.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/signature_format.hpp"
#include "tests/fuzz/require.hpp"

namespace {

using fuzz::Require;

// Standard base64 with its "=" padding, as minisign writes it.
std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

template <std::size_t size>
std::string_view Bytes(const std::array<unsigned char, size>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), size};
}

template <std::size_t size>
std::string_view Bytes(const std::array<char, size>& bytes) {
  return {bytes.data(), size};
}

void CheckBase64(std::string_view text) {
  std::optional<std::string> bytes = fetch::DecodeBase64(text);
  if (!bytes) return;
  Require(text.size() % 4 == 0, "decoded base64 comes in groups of four characters");
  Require(bytes->size() <= text.size() / 4 * 3, "four characters give three bytes at most");
  Require(EncodeBase64(*bytes) == text, "decoded base64 is the one text of its bytes");
}

// The trusted comment's check for the names a build's signature may carry.
void CheckComment(std::string_view comment) {
  int passed = 0;
  for (std::string_view file : {"fwick", "fwick-arm", ""}) {
    std::int64_t timestamp = -1;
    std::string error;
    const bool ok = fetch::CheckTrustedComment(comment, file, &timestamp, &error);
    Require(ok == error.empty(), "the check fails exactly when it says why");
    if (!ok) continue;
    ++passed;
    Require(timestamp >= 0, "a timestamp is no negative number");
    const std::string fields = "\t" + std::string(comment) + "\t";
    Require(fields.find("\tfile:" + std::string(file) + "\t") != std::string::npos,
            "the comment names the file in a field of its own");
    Require(fields.find("\ttimestamp:") != std::string::npos,
            "the comment holds the timestamp in a field of its own");
  }
  Require(passed <= 1, "a comment passes for one file at most");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckBase64(text);
  CheckComment(text);

  fetch::Signature signature;
  std::string error;
  const bool ok = fetch::ParseSignature(text, &signature, &error);
  Require(ok == error.empty(), "the parse fails exactly when it says why");
  if (!ok) return 0;
  Require(text.size() <= fetch::kMaxSignatureFileSize, "a signature file is small");
  Require(signature.trusted_comment.find('\n') == std::string::npos,
          "the trusted comment is one line");
  const std::string_view untrusted = text.substr(0, text.find('\n') + 1);
  const std::string again =
      std::string(untrusted) +
      EncodeBase64(std::string(Bytes(signature.algorithm)) + std::string(Bytes(signature.key_id)) +
                   std::string(Bytes(signature.signature))) +
      "\ntrusted comment: " + signature.trusted_comment + "\n" +
      EncodeBase64(Bytes(signature.global_signature)) + "\n";
  Require(again == text, "a signature file is the four lines read from it, written again");
  CheckComment(signature.trusted_comment);
  return 0;
}
