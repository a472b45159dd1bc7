// Text rules every layer shares (pure): trimming, ASCII lower case,
// splitting, decimal numbers read with their overflow refused, and control
// characters, told and written out for display.
#ifndef BASE_TEXT_HPP_
#define BASE_TEXT_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The blanks Trim drops: space, tab, carriage return and line feed.
inline constexpr std::string_view kBlanks = " \t\r\n";

// text without the blanks (kBlanks) at its start and its end; empty when it
// holds nothing else.
std::string_view Trim(std::string_view text);

// text with the ASCII letters A to Z in lower case; every other byte as it
// is.
std::string Lower(std::string_view text);

// The pieces of text between separators, in order, empty pieces included:
// "a,,b" gives "a", "", "b"; "" gives one empty piece. The views point into
// text.
std::vector<std::string_view> Split(std::string_view text, char separator);

// True when text is one or more of the digits 0 to 9 and nothing else.
bool IsDecimalDigits(std::string_view text);

// Reads the decimal digits at the start of *in into *value and moves *in
// past them (leveldb's ConsumeDecimalNumber). Returns false, *in and *value
// then unspecified, when *in does not begin with a digit or the number does
// not fit in 64 bits.
bool ConsumeDecimalNumber(std::string_view* in, uint64_t* value);

// The number text writes in decimal digits alone (no sign, no blank, no
// other byte), leading zeros allowed; nothing when text is anything else or
// the number does not fit in 64 bits (systemd's safe_atou).
std::optional<uint64_t> ParseDecimal(std::string_view text);

// True for a control character: bytes 0x00 to 0x1f and 0x7f.
inline bool IsControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// True when text holds a control character (IsControl).
bool HoldsControl(std::string_view text);

// The length of the valid UTF-8 sequence at the start of text (not empty,
// its first byte 0x80 or above), or 0 when it is not one: no overlong form,
// no surrogate, nothing past U+10FFFF.
size_t Utf8SequenceLength(std::string_view text);

// text with each control character written as "\x" and two lower-case
// hexadecimal digits ("\x00", "\x0a", "\x1b"): the C0 ones (IsControl), the
// C1 ones (U+0080 to U+009F, each byte of their UTF-8 form: "\xc2\x9b") and
// each byte of what is not valid UTF-8 ("\xff"); every other byte, a
// backslash and valid UTF-8 sequences included, as it is. Text from outside
// (a server's header, a signature's comment, what a shell wrote) is so made
// fit to show in one line: nothing in it can end the line, move the cursor,
// start a terminal's control sequence or cut it at a NUL. Escaping twice
// gives what escaping once gives, so a cause may be escaped where it leaves
// one layer and again where it is shown.
std::string EscapeControls(std::string_view text);

// The user information of the address url ("alice:S3cret" of
// "http://alice:S3cret@proxy.test:3128", with or without a scheme): what
// lies before its last "@" in the part before the first "/" after the
// scheme; empty when there is none.
std::string_view UserInfoOf(std::string_view url);

// text with url's user information (UserInfoOf) written as "***" where it
// stands before an "@", and anywhere when it holds a password ("name:
// password"), so that a proxy's name and password are shown nowhere; text
// as it is when url has none.
std::string WithoutUserInfo(std::string text, std::string_view url);

}  // namespace base

#endif  // BASE_TEXT_HPP_
