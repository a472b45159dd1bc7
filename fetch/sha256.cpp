#include "fetch/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/types.h>

#include <cerrno>

#include "base/c_ptr.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"

namespace fetch {
namespace {

using DigestContext = base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Each read of a file being hashed: large, so that the reads cost little
// beside the hashing.
constexpr std::size_t kReadBlock = 256 * 1024;

bool OpenSslFailure(std::string* error) {
  ERR_clear_error();
  return base::Failure("Unable to compute SHA-256", error);
}

bool Finish(EVP_MD_CTX* context, Sha256Digest* digest, std::string* error) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest->data(), &length) != 1 || length != digest->size())
    return OpenSslFailure(error);
  return true;
}

}  // namespace

bool Sha256Of(std::string_view bytes, Sha256Digest* digest, std::string* error) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1)
    return OpenSslFailure(error);
  return Finish(context.get(), digest, error);
}

bool Sha256OfFile(int fd, Sha256Digest* digest, std::uint64_t* size, std::string* error) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return OpenSslFailure(error);
  std::string block(kReadBlock, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = base::ReadFullAt(fd, block.data(), block.size(), static_cast<off_t>(total));
    if (got < 0) return base::ErrnoFailure("Unable to read the file", errno, error);
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1)
      return OpenSslFailure(error);
    total += static_cast<std::uint64_t>(got);
    if (static_cast<std::size_t>(got) < block.size()) break;  // the end of the file
  }
  if (!Finish(context.get(), digest, error)) return false;
  *size = total;
  return true;
}

}  // namespace fetch
