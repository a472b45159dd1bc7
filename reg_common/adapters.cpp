// Adapter discovery: the interfaces of if_nameindex with the addresses of
// getifaddrs, the checks that choose the adapter, and the dotted-quad test.
#include "reg_common/adapters_internal.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcre2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/c_ptr.hpp"
#include "base/messages.hpp"
#include "reg_common/log_internal.hpp"

namespace reg_common {

using base::ErrnoFailure;
using base::FatalError;
namespace {

using IfAddrs = base::CPtr<ifaddrs, freeifaddrs>;
using NameIndex = base::CPtr<struct if_nameindex, if_freenameindex>;

constexpr std::string_view kNoAdapter = "No network adapter found besides lo";
constexpr std::string_view kListingFailed = "Unable to list the network adapters";

std::string NoAddress(const std::string& name) { return "Adapter " + name + " has no IP address"; }

// The address of an AF_INET or AF_INET6 entry as text (IPv6 without its
// zone) with its prefix length; a missing netmask counts as a host address.
AdapterAddress ToAddress(const sockaddr* addr, const sockaddr* netmask) {
  char text[INET6_ADDRSTRLEN] = "";
  int prefix;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(netmask);
    prefix = mask ? PrefixLength({reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4}) : 32;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    const auto* mask = reinterpret_cast<const sockaddr_in6*>(netmask);
    prefix = mask ? PrefixLength({mask->sin6_addr.s6_addr, 16}) : 128;
  }
  return AdapterAddress{text, prefix};
}

// The interface index that an entry's name stands for: the interface of
// that name, or for an IPv4 label the interface the kernel resolves it to
// ("eth0:1" is eth0); 0 when it names none.
unsigned IndexOf(const std::vector<Interface>& interfaces, const char* name) {
  for (const Interface& i : interfaces)
    if (i.name == name) return i.index;
  return ::if_nametoindex(name);
}

// Every adapter of the host, "lo" included. Returns false with *error set
// when the enumeration fails.
bool ListAdapters(std::vector<Adapter>* adapters, std::string* error) {
  NameIndex names(::if_nameindex());
  if (!names) return ErrnoFailure(kListingFailed, errno, error);
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return ErrnoFailure(kListingFailed, errno, error);
  IfAddrs entries(raw);

  std::vector<Interface> interfaces;
  for (const struct if_nameindex* n = names.get(); n->if_index != 0; ++n)
    interfaces.push_back({n->if_index, n->if_name});
  std::vector<ListedAddress> addresses;
  for (const ifaddrs* e = entries.get(); e; e = e->ifa_next) {
    if (!e->ifa_addr || !e->ifa_name) continue;
    int family = e->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    addresses.push_back({IndexOf(interfaces, e->ifa_name), e->ifa_name, family == AF_INET6,
                         ToAddress(e->ifa_addr, e->ifa_netmask)});
  }
  *adapters = MergeAdapters(std::move(interfaces), addresses);
  return true;
}

// Every adapter, "lo" included; fatal when the enumeration fails.
std::vector<Adapter> AllAdaptersOrFatal() {
  std::vector<Adapter> adapters;
  std::string error;
  if (!ListAdapters(&adapters, &error)) FatalError(error);
  return adapters;
}

// Exact on purpose: only the router variant ends its first line with a
// colon, and it says "flags" where the tunnel variant says "flag".
std::string LimitMessage(const std::string& reg_type) {
  if (reg_type == "router")
    return "Found more than one Adapter or IP:\n"
           "Please provide the flags -e/b and -i for manual configuration";
  if (reg_type == "tunnel")
    return "Found more than one Adapter or IP\n"
           "Please provide the flag -o for manual configuration";
  return "Found more than one Adapter or IP\n"
         "Unknown registration type " +
         reg_type + ": expected router or tunnel";
}

// Held as one constant, backslashes included.
constexpr std::string_view kIpv4Pattern =
    "^(25[0-5]|2[0-4][0-9]|[0-1]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[0-1]?[0-9][0-9]?)\\."
    "(25[0-5]|2[0-4][0-9]|[0-1]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[0-1]?[0-9][0-9]?)$";
static_assert(kIpv4Pattern.size() == 164);

using Pcre2Code = base::CPtr<pcre2_code, pcre2_code_free>;
using Pcre2Context = base::CPtr<pcre2_compile_context, pcre2_compile_context_free>;
using Pcre2MatchData = base::CPtr<pcre2_match_data, pcre2_match_data_free>;

// The compiled pattern, with line feed as the line end (so "$" also matches
// before one final line feed); null when it cannot be compiled.
const pcre2_code* Ipv4Code() {
  static const Pcre2Code code = [] {
    Pcre2Context context(pcre2_compile_context_create(nullptr));
    if (context) pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Pcre2Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kIpv4Pattern.data()),
                                   kIpv4Pattern.size(), 0, &error, &offset, context.get()));
  }();
  return code.get();
}

}  // namespace

int PrefixLength(std::span<const unsigned char> mask) {
  int bits = 0;
  for (unsigned char byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(byte & (1u << bit))) return bits;
      ++bits;
    }
  }
  return bits;
}

std::vector<Adapter> MergeAdapters(std::vector<Interface> interfaces,
                                   const std::vector<ListedAddress>& addresses) {
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  // An adapter being built, its addresses gathered by family. Labels that
  // name no interface get slots of their own, placed after the indexed ones.
  struct Slot {
    unsigned index;
    std::string name;
    std::vector<AdapterAddress> v4, v6;
  };
  std::vector<Slot> slots;
  for (Interface& i : interfaces)
    if (slots.empty() || slots.back().index != i.index)
      slots.push_back({i.index, std::move(i.name), {}, {}});
  std::vector<Slot> labelled;
  for (const ListedAddress& a : addresses) {
    Slot* slot = nullptr;
    if (a.index == 0) {
      auto it = std::find_if(labelled.begin(), labelled.end(),
                             [&](const Slot& s) { return s.name == a.name; });
      slot = it != labelled.end() ? &*it : &labelled.emplace_back(Slot{0, a.name, {}, {}});
    } else {
      auto it = std::lower_bound(slots.begin(), slots.end(), a.index,
                                 [](const Slot& s, unsigned index) { return s.index < index; });
      if (it == slots.end() || it->index != a.index)
        it = slots.insert(it, Slot{a.index, a.name, {}, {}});
      slot = &*it;
    }
    (a.ipv6 ? slot->v6 : slot->v4).push_back(a.address);
  }
  std::vector<Adapter> adapters;
  adapters.reserve(slots.size() + labelled.size());
  for (std::vector<Slot>* group : {&slots, &labelled}) {
    for (Slot& s : *group) {
      Adapter adapter{std::move(s.name), std::move(s.v4)};
      adapter.ips.insert(adapter.ips.end(), std::make_move_iterator(s.v6.begin()),
                         std::make_move_iterator(s.v6.end()));
      adapters.push_back(std::move(adapter));
    }
  }
  return adapters;
}

std::vector<Adapter> WithoutLoopback(std::vector<Adapter> adapters) {
  std::erase_if(adapters, [](const Adapter& a) { return a.name == "lo"; });
  return adapters;
}

std::optional<std::string> CountCheckFailure(const std::vector<Adapter>& adapters,
                                             const std::string& reg_type) {
  if (adapters.size() > 1) return LimitMessage(reg_type);
  if (adapters.empty()) return std::string(kNoAdapter);
  if (adapters.front().ips.size() > 2) return LimitMessage(reg_type);
  // An only adapter without an address is not ambiguous: the check passes and
  // the adapter choice reports it.
  return std::nullopt;
}

std::vector<std::pair<size_t, size_t>> AddressMatches(const std::vector<Adapter>& adapters,
                                                      const std::string& text) {
  std::vector<std::pair<size_t, size_t>> matches;
  for (size_t a = 0; a < adapters.size(); ++a)
    for (size_t i = 0; i < adapters[a].ips.size(); ++i)
      if (adapters[a].ips[i].ip == text) matches.emplace_back(a, i);
  return matches;
}

std::vector<Adapter> get_adapter_list() {
  std::vector<Adapter> adapters;
  std::string error;  // the operation's failure is the empty list
  if (!ListAdapters(&adapters, &error)) return {};
  return WithoutLoopback(std::move(adapters));
}

void adapter_count_check(const std::string& reg_type) {
  std::optional<std::string> failure =
      CountCheckFailure(WithoutLoopback(AllAdaptersOrFatal()), reg_type);
  if (failure) FatalError(*failure);
}

// Exact on purpose: "tunnler", as the contract spells it.
std::tuple<std::string, std::string, int> tunnler_adapter_check(
    const std::optional<std::string>& adapter_override) {
  LogDebug("Determine Tunnel Adapter");
  if (!adapter_override) {
    std::vector<Adapter> adapters = WithoutLoopback(AllAdaptersOrFatal());
    if (adapters.empty()) FatalError(kNoAdapter);
    const Adapter& adapter = adapters.front();
    LogDebug("Using adapter: %s", {adapter.name});
    if (adapter.ips.empty()) FatalError(NoAddress(adapter.name));
    const AdapterAddress& address = adapter.ips.front();
    LogDebug("Using IP: %s", {address.ip});
    return {address.ip, adapter.name, address.network_prefix};
  }
  const std::string& wanted = *adapter_override;
  std::vector<Adapter> adapters = AllAdaptersOrFatal();
  std::vector<std::pair<size_t, size_t>> matches = AddressMatches(adapters, wanted);
  for (const auto& [a, i] : matches) {
    LogDebug("Using override adapter: %s", {adapters[a].name});
    LogDebug("Using override IP: %s", {wanted});
  }
  // Exact on purpose: the text ends in a blank and one more goes before the
  // override, two in all.
  if (matches.empty())
    FatalError(std::string("Was unable to find a matching adapter with IP: ") + " " + wanted);
  const auto [a, i] = matches.back();
  return {wanted, adapters[a].name, adapters[a].ips[i].network_prefix};
}

bool ip_check(const std::string& value) {
  const pcre2_code* code = Ipv4Code();
  if (!code) return false;
  Pcre2MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return false;
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, 0,
                     data.get(), nullptr) >= 0;
}

}  // namespace reg_common
