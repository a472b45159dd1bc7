// SHA-256 on OpenSSL: of bytes in memory, and of a whole file read through
// its descriptor with its length, as a release record names a build.
#ifndef FETCH_SHA256_HPP_
#define FETCH_SHA256_HPP_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fetch {

using Sha256Digest = std::array<unsigned char, 32>;

// Sets *digest to the SHA-256 of bytes. Returns false with *error set when
// OpenSSL fails.
bool Sha256Of(std::string_view bytes, Sha256Digest* digest, std::string* error);

// Sets *digest to the SHA-256 of the whole file open on fd, read from its
// start whatever the fd's offset (which it leaves alone), and *size to the
// count of bytes read. Returns false with *error set when a read or OpenSSL
// fails.
bool Sha256OfFile(int fd, Sha256Digest* digest, std::uint64_t* size, std::string* error);

}  // namespace fetch

#endif  // FETCH_SHA256_HPP_
