// probe: lists the host's network adapters with their addresses, then makes
// one TCP connection attempt to a host and port.
//
//   probe HOST PORT [TIMEOUT_SECONDS]     (timeout 2 seconds by default)
//
// Exit status: 0 when the port accepted the connection, 1 when it did not,
// 2 on a bad command line.
#include <reg_common.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Usage() {
  std::fputs("usage: probe HOST PORT [TIMEOUT_SECONDS]\n", stderr);
  return 2;
}

// The timeout text as a positive number of seconds, or a negative value when
// it is not one.
double ParseTimeout(const char* text) {
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return -1;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Usage();
  double timeout = argc == 4 ? ParseTimeout(argv[3]) : 2.0;
  if (timeout < 0) return Usage();

  for (const reg_common::Adapter& adapter : reg_common::get_adapter_list()) {
    std::string line = adapter.name;
    for (const reg_common::AdapterAddress& address : adapter.ips)
      line += " " + address.ip + "/" + std::to_string(address.network_prefix);
    std::puts(line.c_str());
  }

  bool reachable = reg_common::check_port(argv[1], argv[2], timeout);
  std::printf("%s port %s: %s\n", argv[1], argv[2], reachable ? "reachable" : "not reachable");
  return reachable ? 0 : 1;
}
