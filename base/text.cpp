#include "base/text.hpp"

#include <limits>

namespace base {

std::string_view Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

bool IsDecimalDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool ConsumeDecimalNumber(std::string_view* in, uint64_t* value) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t number = 0;
  size_t digits = 0;
  for (char c : *in) {
    if (c < '0' || c > '9') break;
    auto digit = static_cast<uint64_t>(c - '0');
    if (number > (kMax - digit) / 10) return false;
    number = number * 10 + digit;
    ++digits;
  }
  if (digits == 0) return false;
  in->remove_prefix(digits);
  *value = number;
  return true;
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  uint64_t value = 0;
  if (!ConsumeDecimalNumber(&text, &value) || !text.empty()) return std::nullopt;
  return value;
}

bool HoldsControl(std::string_view text) {
  for (char c : text)
    if (IsControl(c)) return true;
  return false;
}

size_t Utf8SequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char lead = byte(0);
  size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
  if (length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  const unsigned char second = byte(1);
  if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
      (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f))
    return 0;
  return length;
}

std::string EscapeControls(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  auto escape = [&](std::string_view bytes) {
    for (char c : bytes) {
      auto byte = static_cast<unsigned char>(c);
      shown += "\\x";
      shown.push_back(kDigits[byte >> 4]);
      shown.push_back(kDigits[byte & 15]);
    }
  };
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t taken = 1;
    if (IsControl(text[0])) {
      escape(text.substr(0, 1));
    } else if (lead < 0x80) {
      shown.push_back(text[0]);
    } else if ((taken = Utf8SequenceLength(text)) == 0) {
      taken = 1;
      escape(text.substr(0, 1));
    } else if (lead == 0xc2 && static_cast<unsigned char>(text[1]) <= 0x9f) {
      escape(text.substr(0, taken));
    } else {
      shown.append(text.substr(0, taken));
    }
    text.remove_prefix(taken);
  }
  return shown;
}

std::string_view UserInfoOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

namespace {

// text with each occurrence of part written as mask.
std::string Masked(std::string text, std::string_view part, std::string_view mask) {
  for (size_t found = 0; (found = text.find(part, found)) != std::string::npos;
       found += mask.size())
    text.replace(found, part.size(), mask);
  return text;
}

}  // namespace

std::string WithoutUserInfo(std::string text, std::string_view url) {
  const std::string_view credentials = UserInfoOf(url);
  if (credentials.empty()) return text;
  // As part of an address; alone too when it holds a password, which no
  // other text is likely to hold (a name alone, "a", may be in any word).
  text = Masked(std::move(text), std::string(credentials) + "@", "***@");
  if (credentials.find(':') != std::string_view::npos)
    text = Masked(std::move(text), credentials, "***");
  return text;
}

}  // namespace base
