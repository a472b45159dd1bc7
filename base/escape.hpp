// Text from outside (a server's header, a signature's comment, an address)
// made fit to show in one line: every control character written out, so that
// none can end the line, move the cursor or cut the text at a NUL.
#ifndef BASE_ESCAPE_HPP_
#define BASE_ESCAPE_HPP_

#include <string>
#include <string_view>

namespace base {

// text with each control character (bytes 0x00 to 0x1f and 0x7f) written as
// "\x" and two lower-case hexadecimal digits ("\x00", "\x0a", "\x1b"); every
// other byte, a backslash and UTF-8 sequences included, as it is. Escaping
// twice gives what escaping once gives, so a cause may be escaped where it
// leaves one layer and again where it is shown.
inline std::string EscapeControls(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      shown.push_back(c);
      continue;
    }
    shown += "\\x";
    shown.push_back(kDigits[byte >> 4]);
    shown.push_back(kDigits[byte & 15]);
  }
  return shown;
}

}  // namespace base

#endif  // BASE_ESCAPE_HPP_
