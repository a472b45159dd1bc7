// SHA-256 (FIPS 180-4) for the launcher, which links no crypto library:
// its fast path loads the C library alone, and a build is named by its
// SHA-256 when it is recorded bad (ferrowick/previous.hpp). Sha256 is pure;
// Sha256OfFile reads a descriptor.
#ifndef BASE_SHA256_HPP_
#define BASE_SHA256_HPP_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class Sha256 {
 public:
  Sha256();
  // Adds bytes to the message.
  void Update(std::string_view bytes);
  // The digest of the message so far; the object is spent after it.
  std::array<uint8_t, 32> Final();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

// The SHA-256 of bytes in lower-case hexadecimal (64 digits).
std::string Sha256Hex(std::string_view bytes);

// The SHA-256 of the whole file open on fd, read from its start with
// pread (the offset left alone), in lower-case hexadecimal. Returns false
// with *error set (an errno description) when it cannot be read.
bool Sha256OfFile(int fd, std::string* hex, std::string* error);

}  // namespace base

#endif  // BASE_SHA256_HPP_
