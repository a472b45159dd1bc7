#include "fetch/proxy.hpp"

#include <arpa/inet.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace fetch {
namespace {

// The value of the first variable of names that is set and not empty;
// "" when none is.
std::string FirstSet(const char* (*lookup)(const char*), std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value && value[0] != '\0') return value;
  }
  return "";
}

// A host name without a final dot, in lower case.
std::string PlainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::Lower(name);
}

// An address's bytes: 4 for IPv4, 16 for IPv6 (brackets dropped).
struct Address {
  std::vector<unsigned char> bytes;
};

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::string copy(text);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, copy.c_str(), bytes) == 1) return Address{{bytes, bytes + 4}};
  if (::inet_pton(AF_INET6, copy.c_str(), bytes) == 1) return Address{{bytes, bytes + 16}};
  return std::nullopt;
}

// True when entry ("address" or "address/bits") names the address host.
bool NamesAddress(std::string_view entry, const Address& host) {
  size_t slash = entry.find('/');
  std::optional<Address> network = ParseAddress(entry.substr(0, slash));
  if (!network || network->bytes.size() != host.bytes.size()) return false;
  size_t bits = host.bytes.size() * 8;
  if (slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    std::optional<uint64_t> given = base::ParseDecimal(digits);
    if (digits.size() > 3 || !given || *given > bits) return false;
    bits = static_cast<size_t>(*given);
  }
  for (size_t i = 0; i < bits; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((network->bytes[i / 8] & mask) != (host.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// True when entry names the host name host (plain, see PlainName).
bool NamesHost(std::string_view entry, const std::string& host) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  std::string name = PlainName(entry);
  // The size test also keeps the subtraction in the compare below from wrapping.
  if (name.empty() || name.size() > host.size()) return false;
  if (host.compare(host.size() - name.size(), name.size(), name) != 0) return false;
  // The suffix must start at a label: "example.test" names "a.example.test" but not
  // "badexample.test", where the character before it is 'd'.
  return host.size() == name.size() || host[host.size() - name.size() - 1] == '.';
}

}  // namespace

ProxySettings ReadProxySettings(const char* (*lookup)(const char* name)) {
  return {FirstSet(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
          FirstSet(lookup, {"no_proxy", "NO_PROXY"})};
}

bool BypassesProxy(std::string_view no_proxy, std::string_view host) {
  if (no_proxy == "*") return true;
  std::optional<Address> address = ParseAddress(host);
  std::string name = PlainName(host);
  for (std::string_view piece : base::Split(no_proxy, ',')) {
    std::string_view entry = base::Trim(piece);
    if (!entry.empty() && (address ? NamesAddress(entry, *address) : NamesHost(entry, name)))
      return true;
  }
  return false;
}

}  // namespace fetch
