// Bytes as lower-case hexadecimal text, two digits a byte: digests in
// messages and checksum comparisons.
#ifndef BASE_HEX_HPP_
#define BASE_HEX_HPP_

#include <cstddef>
#include <string>

namespace base {

inline std::string HexText(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

}  // namespace base

#endif  // BASE_HEX_HPP_
