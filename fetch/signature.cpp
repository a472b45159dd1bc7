#include "fetch/signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>

#include "base/c_ptr.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"

namespace fetch {
namespace {

using base::Failure;
using KeyPtr = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using VerifyContext = base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Each read of a file being checked: large, so that the reads cost little
// beside the hashing.
constexpr std::size_t kReadBlock = 256 * 1024;

// Sets *verifies to whether signature is key's Ed25519 signature of message.
// Returns false with *error set when OpenSSL cannot make the check at all.
bool Ed25519Verify(const PublicKey& key, const Ed25519Signature& signature,
                   std::string_view message, bool* verifies, std::string* error) {
  KeyPtr pkey(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.key.data(), key.key.size()));
  VerifyContext context(EVP_MD_CTX_new());
  if (!pkey || !context ||
      EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(),
                              nullptr) != 1) {
    ERR_clear_error();
    return Failure("signature: unable to check Ed25519 signatures", error);
  }
  *verifies =
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return true;
}

std::string_view Bytes(const auto& array) {
  return std::string_view(reinterpret_cast<const char*>(array.data()), array.size());
}

// The algorithm's two bytes as text when they are printable, in hex
// otherwise.
std::string AlgorithmText(const std::array<char, 2>& algorithm) {
  // Holds whether char is signed or not: a byte from 0x80 up is either negative or above 0x7e, and
  // fails one of the two tests.
  auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  if (printable(algorithm[0]) && printable(algorithm[1]))
    return "\"" + std::string(algorithm.data(), 2) + "\"";
  // Room for "0x", four digits and the terminating null: 7 of the 8 bytes.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x%02x", static_cast<unsigned char>(algorithm[0]),
                static_cast<unsigned char>(algorithm[1]));
  return hex;
}

// VerifySignature once the signature file is parsed.
bool VerifyParsed(const Signature& signature, const Blake2bDigest& digest,
                  const std::vector<PublicKey>& keys, std::string_view file_name,
                  std::int64_t* timestamp, std::string* error) {
  if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd')
    return Failure("signature: legacy Ed algorithm refused", error);
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D')
    return Failure("signature: unknown algorithm " + AlgorithmText(signature.algorithm), error);

  // Key ids are chosen at random; should two configured keys share one, the
  // key that verifies the file is the signer.
  const PublicKey* signer = nullptr;
  // Tells a signature by a key that is not configured from one that a configured key does not
  // confirm; the two get different errors.
  bool known = false;
  for (const PublicKey& key : keys) {
    if (key.key_id != signature.key_id) continue;
    known = true;
    bool verifies = false;
    // An error of OpenSSL ends the whole check, even with keys left to try.
    if (!Ed25519Verify(key, signature.signature, Bytes(digest), &verifies, error)) return false;
    if (verifies) {
      signer = &key;
      break;
    }
  }
  if (!known) return Failure("signature: unknown key id " + KeyIdText(signature.key_id), error);
  if (!signer) return Failure("signature: file signature does not verify", error);

  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // which ties the comment to this one file signature. It must verify with the key that verified
  // the file.
  std::string global_message(Bytes(signature.signature));
  global_message += signature.trusted_comment;
  bool verifies = false;
  if (!Ed25519Verify(*signer, signature.global_signature, global_message, &verifies, error))
    return false;
  if (!verifies) return Failure("signature: trusted comment signature does not verify", error);

  return CheckTrustedComment(signature.trusted_comment, file_name, timestamp, error);
}

// Sets *digest to the BLAKE2b-512 digest of the whole file open on fd.
bool HashFile(int fd, Blake2bDigest* digest, std::string* error) {
  Blake2b hasher;
  std::string hash_error;
  if (!hasher.Start(&hash_error)) return Failure("signature: " + hash_error, error);
  std::string block(kReadBlock, '\0');
  // Reads by offset until a block comes back short. A file of 600 KiB gives 256, 256 and 88 KiB;
  // one of 512 KiB needs a third read that returns 0, and hashing those zero bytes changes
  // nothing.
  for (off_t offset = 0;; offset += static_cast<off_t>(block.size())) {
    ssize_t got = base::ReadFullAt(fd, block.data(), block.size(), offset);
    if (got < 0) return base::ErrnoFailure("signature: unable to read the file", errno, error);
    hasher.Update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    if (static_cast<std::size_t>(got) < block.size()) break;  // the end of the file
  }
  if (!hasher.Finish(digest, &hash_error)) return Failure("signature: " + hash_error, error);
  return true;
}

}  // namespace

bool VerifySignature(std::string_view signature_file, const Blake2bDigest& digest,
                     const std::vector<PublicKey>& keys, std::string_view file_name,
                     std::int64_t* timestamp, std::string* error) {
  Signature signature;
  return ParseSignature(signature_file, &signature, error) &&
         VerifyParsed(signature, digest, keys, file_name, timestamp, error);
}

bool VerifyFileSignature(int fd, std::string_view signature_file,
                         const std::vector<PublicKey>& keys, std::string_view file_name,
                         std::int64_t* timestamp, std::string* error) {
  Signature signature;
  Blake2bDigest digest;
  // Parsing comes first so that a malformed signature file fails before the whole file is read.
  return ParseSignature(signature_file, &signature, error) && HashFile(fd, &digest, error) &&
         VerifyParsed(signature, digest, keys, file_name, timestamp, error);
}

}  // namespace fetch
