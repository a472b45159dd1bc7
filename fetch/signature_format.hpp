// The minisign formats, parsed: public key lines, the configured key list,
// signature files (<name>.minisig) and the fields of a trusted comment.
// Pure: these functions read no system state and call no cryptography (the
// checks are in fetch/signature.hpp).
#ifndef FETCH_SIGNATURE_FORMAT_HPP_
#define FETCH_SIGNATURE_FORMAT_HPP_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fetch {

// The largest signature file accepted: minisign writes a few hundred bytes,
// the trusted comment being the only part of any length.
inline constexpr std::size_t kMaxSignatureFileSize = 4096;

using KeyId = std::array<unsigned char, 8>;
using Ed25519Signature = std::array<unsigned char, 64>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};  // the raw Ed25519 public key
};

// The four lines of a signature file, decoded.
struct Signature {
  std::array<char, 2> algorithm{};  // "ED" (over BLAKE2b-512) or the legacy "Ed"
  KeyId key_id{};
  Ed25519Signature signature{};         // over the file's digest
  std::string trusted_comment;          // after "trusted comment: ", no line feed
  Ed25519Signature global_signature{};  // over signature, then trusted_comment
};

// Decodes standard base64 with its "=" padding, as minisign writes it: a
// length that is a multiple of 4, no other characters, unused bits zero.
// Returns nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// Parses the base64 line of a minisign public key file (base64 of "Ed", the
// key id and the Ed25519 key). Returns nullopt when it is not one.
std::optional<PublicKey> ParsePublicKey(std::string_view line);

// Parses keys separated by ";" (the form of QV_RELEASE_PUBLIC_KEYS) into
// *keys; an empty list gives none. Returns false with *error naming the
// first entry that is not a key.
bool ParsePublicKeys(std::string_view list, std::vector<PublicKey>* keys, std::string* error);

// Parses the bytes of a signature file: exactly four lines, each ending in a
// line feed, "untrusted comment: <text>", base64 of the algorithm, key id
// and signature (74 bytes), "trusted comment: <text>", base64 of the global
// signature (64 bytes); at most kMaxSignatureFileSize bytes. Returns false
// with *error describing the first fault.
bool ParseSignature(std::string_view file, Signature* signature, std::string* error);

// Reads the tab-separated name:value fields of a verified trusted comment:
// it must name expected_file in "file:" and hold "timestamp:" with a number
// of seconds, each once. Sets *timestamp; returns false with *error set.
bool CheckTrustedComment(std::string_view comment, std::string_view expected_file,
                         std::int64_t* timestamp, std::string* error);

// A key id as minisign prints it: the 8 bytes read as a little-endian
// number, in upper-case hexadecimal without leading zeros.
std::string KeyIdText(const KeyId& key_id);

}  // namespace fetch

#endif  // FETCH_SIGNATURE_FORMAT_HPP_
