// The proxy of a transfer (pure): which proxy settings of the environment
// a transfer to an https address takes, read as libcurl defines them, and
// whether a host is reached directly for the no_proxy list.
#ifndef FETCH_PROXY_HPP_
#define FETCH_PROXY_HPP_

#include <string>
#include <string_view>

namespace fetch {

// The proxy settings of a transfer, both "" when not set.
struct ProxySettings {
  std::string proxy;     // the proxy's address, as libcurl takes it
  std::string no_proxy;  // the hosts reached without it, comma-separated
};

// The settings for an https address, lookup giving a variable's value or
// null: the proxy is the first of https_proxy, HTTPS_PROXY, all_proxy and
// ALL_PROXY that is set and not empty, the list the first of no_proxy and
// NO_PROXY. An empty variable counts as unset.
ProxySettings ReadProxySettings(const char* (*lookup)(const char* name));

// True when the no_proxy list names host (a name, or an address, IPv6 in
// brackets or not), which is then reached without the proxy. The list "*"
// names every host. Each entry, blanks around it dropped, names itself and
// every host in its domain ("example.test" and ".example.test" both name
// "a.example.test"), letter case aside, a final dot on either side
// ignored. An address is named by an equal address of its family, or by
// a network of it written with a prefix length ("10.0.0.0/8", "fd00::/8").
bool BypassesProxy(std::string_view no_proxy, std::string_view host);

}  // namespace fetch

#endif  // FETCH_PROXY_HPP_
