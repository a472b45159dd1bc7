// The parts of the reachability probes and the controller certificate check
// that need no connection: the port and address rules and the poll timeout
// (pure), the names of a certificate (read with OpenSSL), and SigpipeBlock,
// which changes the calling thread's signal mask.
#ifndef REG_COMMON_REACHABILITY_INTERNAL_HPP_
#define REG_COMMON_REACHABILITY_INTERNAL_HPP_

#include <openssl/x509.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reg_common {

// The port number of a port text: decimal digits only (leading zeros
// allowed), at most 65535. Nothing when the text is anything else.
std::optional<uint16_t> ParsePort(std::string_view text);

// True when host is an IPv4 address in dotted-quad form or an IPv6 address,
// which a TLS client must not send as server name.
bool IsIpAddress(const std::string& host);

// The milliseconds that poll may wait until deadline: rounded up so that a
// wait never spins, capped to what poll takes, 0 once the deadline is past.
int PollTimeout(std::chrono::steady_clock::time_point deadline,
                std::chrono::steady_clock::time_point now);

// The names that the controller certificate check compares.
struct CertificateNames {
  std::vector<std::string> dns_names;  // subjectAltName DNS entries, in order
  std::string common_name;             // first subject CN, empty when none
};

// Reads the names of cert. A certificate without subjectAltName has no DNS
// names; one without a common name has an empty one.
CertificateNames ReadCertificateNames(X509* cert);

// True when host equals one of dns_names, or else occurs within
// common_name; both comparisons are case-sensitive and plain text.
bool NamesMatch(std::string_view host, const std::vector<std::string>& dns_names,
                std::string_view common_name);

// Holds SIGPIPE blocked for the calling thread while OpenSSL writes to a
// socket that the peer may have reset, so that such a write fails with EPIPE
// instead of ending the process; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

}  // namespace reg_common

#endif  // REG_COMMON_REACHABILITY_INTERNAL_HPP_
