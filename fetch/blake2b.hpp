// BLAKE2b-512 (unkeyed, 64-byte digest) on OpenSSL, fed block by block: the
// digest that minisign signs, taken while a download streams or a file is
// read.
#ifndef FETCH_BLAKE2B_HPP_
#define FETCH_BLAKE2B_HPP_

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include "base/c_ptr.hpp"

namespace fetch {

using Blake2bDigest = std::array<unsigned char, 64>;

class Blake2b {
 public:
  // Starts a digest (again, when one was under way). Returns false with
  // *error set when OpenSSL offers no BLAKE2b-512.
  bool Start(std::string* error);
  // Adds the next bytes. A refusal by OpenSSL is kept for Finish to report.
  void Update(std::string_view bytes);
  // Sets *digest to the digest of every byte given since Start and ends the
  // digest. Returns false with *error set when none was started or OpenSSL
  // failed on the way.
  bool Finish(Blake2bDigest* digest, std::string* error);

 private:
  base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free> context_;
  bool failed_ = false;
};

}  // namespace fetch

#endif  // FETCH_BLAKE2B_HPP_
