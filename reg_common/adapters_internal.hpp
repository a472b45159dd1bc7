// The rules of adapter discovery, apart from the interface enumeration:
// pure functions of the lists they are given.
#ifndef REG_COMMON_ADAPTERS_INTERNAL_HPP_
#define REG_COMMON_ADAPTERS_INTERNAL_HPP_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "reg_common.hpp"

namespace reg_common {

// The prefix length of a netmask given as its bytes in network order: the
// number of one bits before the first zero bit.
int PrefixLength(std::span<const unsigned char> mask);

// An interface as if_nameindex lists it.
struct Interface {
  unsigned index;
  std::string name;
};

// An address as getifaddrs lists it: the interface index its name resolves
// to (0 for an IPv4 label that names no interface), that name, the family.
struct ListedAddress {
  unsigned index;
  std::string name;
  bool ipv6;
  AdapterAddress address;
};

// Builds the adapter list: one adapter for every interface, in index order,
// each with its addresses, IPv4 before IPv6 and otherwise in listed order.
// An address of an index that is not among the interfaces adds an adapter
// of that index named as the address lists it; an address of index 0 goes
// to an adapter named by its label, after all indexed ones.
std::vector<Adapter> MergeAdapters(std::vector<Interface> interfaces,
                                   const std::vector<ListedAddress>& addresses);

// The list without the adapter named exactly "lo".
std::vector<Adapter> WithoutLoopback(std::vector<Adapter> adapters);

// The message (red prefix not included) that adapter_count_check ends the
// process with for these adapters ("lo" already removed); nothing when they
// pass.
std::optional<std::string> CountCheckFailure(const std::vector<Adapter>& adapters,
                                             const std::string& reg_type);

// Every (adapter, address) position whose address text equals text, in
// list order.
std::vector<std::pair<size_t, size_t>> AddressMatches(const std::vector<Adapter>& adapters,
                                                      const std::string& text);

}  // namespace reg_common

#endif  // REG_COMMON_ADAPTERS_INTERNAL_HPP_
