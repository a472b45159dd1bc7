// The dotted-quad check of ip_check (the PCRE2 pattern, its start anchor and
// "$" before one final line feed) on any text, against the rule written out
// a second way: four fields of one to three digits, each at most 255,
// separated by points, and nothing after them but one optional line feed.
// An IPv4 address that the system's parser takes passes too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reg_common.hpp"
#include "tests/fuzz/require.hpp"

namespace {

bool DottedQuad(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    text.remove_prefix(digits);
  }
  return text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  std::string text(reinterpret_cast<const char*>(data), size);
  bool accepted = reg_common::ip_check(text);
  Require(accepted == DottedQuad(text), "ip_check takes exactly the dotted quads");
  unsigned char address[4];
  if (text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), address) == 1)
    Require(accepted, "an IPv4 address of the system's parser passes");
  return 0;
}
