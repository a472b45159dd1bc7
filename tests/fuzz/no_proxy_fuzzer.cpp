// The no_proxy rule, on any list and host (the input split at its first
// newline): it never fails, an empty list names no host, and more entries
// never take a host off the list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/proxy.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view list = input.substr(0, newline);
  std::string_view host = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  bool bypassed = fetch::BypassesProxy(list, host);
  Require(!fetch::BypassesProxy("", host), "an empty list names no host");
  if (bypassed && list != "*")
    Require(fetch::BypassesProxy(std::string(list) + ",other.test", host),
            "an entry more keeps the host named");
  return 0;
}
