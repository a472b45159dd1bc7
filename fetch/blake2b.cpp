/*
 * Computes a BLAKE2b-512 digest through OpenSSL in the order Start, Update as often as needed,
 * Finish, with a failed Update kept in failed_ until Finish reports it.
 */
#include "fetch/blake2b.hpp"

#include <openssl/err.h>

#include <algorithm>

namespace fetch {
namespace {

using DigestAlgorithm = base::CPtr<EVP_MD, EVP_MD_free>;

}  // namespace

bool Blake2b::Start(std::string* error) {
  failed_ = false;
  // The context holds its own reference to the algorithm.
  DigestAlgorithm algorithm(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
  context_.reset(EVP_MD_CTX_new());
  if (!algorithm || !context_ ||
      EVP_DigestInit_ex2(context_.get(), algorithm.get(), nullptr) != 1) {
    context_.reset();
    // Empties the thread's OpenSSL error queue, so that a later call does not find this failure's
    // entries.
    ERR_clear_error();
    *error = "Unable to start BLAKE2b-512";
    return false;
  }
  return true;
}

void Blake2b::Update(std::string_view bytes) {
  if (!context_ || EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
    failed_ = true;
}

bool Blake2b::Finish(Blake2bDigest* digest, std::string* error) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = context_ && !failed_ && EVP_DigestFinal_ex(context_.get(), bytes, &length) == 1 &&
            length == digest->size();
  // Dropped on success and failure alike, so a second Finish without a new Start fails on the null
  // context.
  context_.reset();
  if (ok) std::copy(bytes, bytes + length, digest->begin());
  if (!ok) {
    ERR_clear_error();
    *error = "Unable to compute BLAKE2b-512";
  }
  return ok;
}

}  // namespace fetch
