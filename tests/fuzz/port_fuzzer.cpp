// The port text rule of check_port: ParsePort on any text, against the rule
// written out a second way (digits only, leading zeros allowed, at most
// 65535).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "reg_common/reachability_internal.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<uint16_t> port = reg_common::ParsePort(text);

  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  std::string_view significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  unsigned long value = 0;
  bool in_range = significant.size() <= 5;
  if (digits && in_range) {
    for (char c : significant) value = value * 10 + static_cast<unsigned>(c - '0');
    in_range = value <= 65535;
  }
  Require(port.has_value() == (digits && in_range), "a port exactly for digits up to 65535");
  if (port) Require(*port == value, "the port is the decimal value");
  return 0;
}
