/*
 * Converts a host id between its bytes and its one-line text, each byte as two digits, high half
 * first; an id of all zeros is written but not read back.
 */
#include "base/host_id.hpp"

#include <algorithm>

#include "base/hex.hpp"

namespace base {
namespace {

// The value of a lower-case hexadecimal digit, or -1.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<HostId> ParseHostId(std::string_view text) {
  HostId id{};
  // The size test runs first, so back() never meets an empty text.
  if (text.size() != 2 * id.size() + 1 || text.back() != '\n') return std::nullopt;
  for (size_t i = 0; i < id.size(); ++i) {
    const int high = DigitValue(text[2 * i]);
    const int low = DigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "af" gives 10 * 16 + 15 = 175.
    id[i] = static_cast<unsigned char>(high * 16 + low);
  }
  if (std::all_of(id.begin(), id.end(), [](unsigned char byte) { return byte == 0; }))
    return std::nullopt;
  return id;
}

std::string HostIdText(const HostId& id) { return HexText(id.data(), id.size()) + "\n"; }

}  // namespace base
