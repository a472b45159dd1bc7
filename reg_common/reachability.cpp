// The reachability probes (TCP connections bounded by a deadline) and the
// controller certificate check (a TLS handshake without validation).
#include "reg_common/reachability_internal.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/fd.hpp"
#include "base/messages.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "fetch/openssl.hpp"
#include "reg_common.hpp"
#include "reg_common/log_internal.hpp"

namespace reg_common {

using base::ErrnoFailure;
using base::ErrnoText;
using base::FatalError;
using base::ScopedFd;
namespace {

using Clock = std::chrono::steady_clock;

// OPENSSL_free is a macro; this function stands in for it.
void FreeOpenSslBuffer(unsigned char* buffer) { OPENSSL_free(buffer); }

using AddressList = base::CPtr<addrinfo, freeaddrinfo>;
using SslContext = base::CPtr<SSL_CTX, SSL_CTX_free>;
using Ssl = base::CPtr<SSL, SSL_free>;
using Certificate = base::CPtr<X509, X509_free>;
using GeneralNames = base::CPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using OpenSslBuffer = base::CPtr<unsigned char, FreeOpenSslBuffer>;

// Longer waits are capped here, which keeps the deadline arithmetic in range.
constexpr double kLongestWaitSeconds = 1e9;

Clock::time_point DeadlineAfter(double seconds) {
  std::chrono::duration<double> wait(std::min(seconds, kLongestWaitSeconds));
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
}

// Sets *addresses to the addresses of host for a TCP connection to the
// numeric service, of family (AF_INET, or AF_UNSPEC for both). Returns false
// with *error set when the name does not resolve.
bool Resolve(const std::string& host, const std::string& service, int family,
             AddressList* addresses, std::string* error) {
  if (host.find('\0') != std::string::npos) {
    *error = ::gai_strerror(EAI_NONAME);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (result == EAI_SYSTEM) return ErrnoFailure(errno, error);
  if (result != 0) {
    *error = ::gai_strerror(result);
    return false;
  }
  addresses->reset(found);
  return true;
}

// Waits until fd is ready for events. Returns false with *error set when
// poll fails or the deadline passes first (ETIMEDOUT's description).
bool WaitFor(int fd, short events, Clock::time_point deadline, std::string* error) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, PollTimeout(deadline, Clock::now()));
    if (ready > 0) return true;
    if (ready == 0) {
      if (Clock::now() >= deadline) return ErrnoFailure(ETIMEDOUT, error);
      continue;  // a wait longer than poll takes at once
    }
    if (errno != EINTR) return ErrnoFailure(errno, error);
  }
}

// Connects the non-blocking socket fd to address before deadline. Returns
// false with *error set (ETIMEDOUT's description when the deadline passed).
bool ConnectBefore(int fd, const addrinfo& address, Clock::time_point deadline,
                   std::string* error) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return ErrnoFailure(errno, error);
  if (!WaitFor(fd, POLLOUT, deadline, error)) return false;
  int result = 0;
  socklen_t size = sizeof result;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0)
    return ErrnoFailure(errno, error);
  return result == 0 || ErrnoFailure(result, error);
}

// A non-blocking stream socket of family; invalid with errno set when none
// can be made.
ScopedFd StreamSocket(int family) {
  return ScopedFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// Connects *socket to the first of addresses that accepts before deadline,
// the way clients race addresses ("happy eyeballs"): each address gets a
// head start of kAttemptDelay over the next, whose attempt then starts
// while the earlier ones go on (at once when they have all failed), and the
// first to connect wins. Returns false with *error set to the last failure
// when none connects (ETIMEDOUT's description when the deadline passed).
bool ConnectAny(const addrinfo* addresses, Clock::time_point deadline, ScopedFd* socket,
                std::string* error) {
  // The head start that RFC 8305 recommends: long enough for a working
  // address nearby to connect first, short enough that an address that
  // never answers costs little.
  constexpr auto kAttemptDelay = std::chrono::milliseconds(250);
  *error = ErrnoText(ETIMEDOUT);  // when there is no address to try
  std::vector<ScopedFd> pending;  // attempts in progress
  const addrinfo* next = addresses;
  Clock::time_point next_start = Clock::now();
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return ErrnoFailure(ETIMEDOUT, error);
    if (next != nullptr && (now >= next_start || pending.empty())) {
      const addrinfo& address = *next;
      next = next->ai_next;
      next_start = now + kAttemptDelay;
      ScopedFd attempt = StreamSocket(address.ai_family);
      if (!attempt.valid()) {
        *error = ErrnoText(errno);
        next_start = now;
        continue;
      }
      if (::connect(attempt.get(), address.ai_addr, address.ai_addrlen) == 0) {
        *socket = std::move(attempt);
        return true;
      }
      // An interrupted connect goes on in the background, like one in
      // progress.
      if (errno == EINPROGRESS || errno == EINTR) {
        pending.push_back(std::move(attempt));
      } else {
        *error = ErrnoText(errno);
        next_start = now;
      }
      continue;
    }
    if (pending.empty()) return false;  // every address failed
    std::vector<pollfd> entries;
    for (const ScopedFd& attempt : pending) entries.push_back({attempt.get(), POLLOUT, 0});
    Clock::time_point wake = next != nullptr ? std::min(next_start, deadline) : deadline;
    int ready = ::poll(entries.data(), entries.size(), PollTimeout(wake, now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure(errno, error);
    }
    for (size_t i = entries.size(); i-- > 0;) {
      if (entries[i].revents == 0) continue;
      int result = 0;
      socklen_t size = sizeof result;
      if (::getsockopt(entries[i].fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
      if (result == 0) {
        *socket = std::move(pending[i]);
        return true;  // the other attempts close as pending goes
      }
      *error = ErrnoText(result);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      next_start = Clock::now();  // a failed attempt hands over at once
    }
  }
}

// The reason of the oldest OpenSSL error queued, or fallback.
std::string OpenSslError(const char* fallback) {
  const char* reason = ::ERR_reason_error_string(::ERR_get_error());
  return reason != nullptr ? reason : fallback;
}

// Why SSL_connect, having returned result with errno at connect_errno,
// failed with SSL error code.
std::string HandshakeError(int code, int result, int connect_errno) {
  if (code == SSL_ERROR_SYSCALL && ::ERR_peek_error() == 0) {
    if (result < 0 && connect_errno != 0) return ErrnoText(connect_errno);
    return "connection closed by the server";
  }
  if (code == SSL_ERROR_ZERO_RETURN) return "connection closed by the server";
  return OpenSslError("TLS error");
}

// Runs a TLS client handshake over the connected non-blocking socket fd
// before deadline, without any validation, and sets *certificate to the
// server's leaf certificate. Returns false with *error set when the
// handshake does not complete.
bool FetchLeafCertificate(int fd, const std::string& host, Clock::time_point deadline,
                          Certificate* certificate, std::string* error) {
  // Before the first SSL_CTX, which would start OpenSSL with its
  // configuration file.
  bool started = fetch::StartOpenSsl();
  ::ERR_clear_error();
  SslContext context(started ? ::SSL_CTX_new(::TLS_client_method()) : nullptr);
  if (!context) {
    *error = OpenSslError("cannot set up TLS");
    return false;
  }
  ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  Ssl ssl(::SSL_new(context.get()));
  // The server name goes out unless the host is an address (the call that
  // SSL_set_tlsext_host_name stands for, without its macro's C cast).
  if (!ssl || ::SSL_set_fd(ssl.get(), fd) != 1 ||
      (!IsIpAddress(host) &&
       ::SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(host.c_str())) != 1)) {
    *error = OpenSslError("cannot set up TLS");
    return false;
  }
  SigpipeBlock quiet;
  for (;;) {
    ::ERR_clear_error();
    errno = 0;
    int result = ::SSL_connect(ssl.get());
    int connect_errno = errno;
    if (result == 1) break;
    int code = ::SSL_get_error(ssl.get(), result);
    short events = 0;
    if (code == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      *error = HandshakeError(code, result, connect_errno);
      return false;
    }
    if (!WaitFor(fd, events, deadline, error)) return false;
  }
  certificate->reset(::SSL_get1_peer_certificate(ssl.get()));
  if (*certificate) return true;
  *error = "the server presented no certificate";
  return false;
}

// Sets *certificate to the server certificate of host on port 443, with
// connection and handshake together bounded by seconds (name resolution
// comes before and is not). Returns false with *failure set to the message
// to show.
bool ControllerCertificate(const std::string& host, double seconds, Certificate* certificate,
                           std::string* failure) {
  const std::string where = host + " on port 443";
  std::string error;
  AddressList addresses;
  bool resolved = Resolve(host, "443", AF_UNSPEC, &addresses, &error);
  Clock::time_point deadline = DeadlineAfter(seconds);
  ScopedFd socket;
  if (!resolved || !ConnectAny(addresses.get(), deadline, &socket, &error)) {
    *failure = "Unable to connect to controller " + where + ": " + error;
    return false;
  }
  if (FetchLeafCertificate(socket.get(), host, deadline, certificate, &error)) return true;
  *failure = "TLS handshake with controller " + where + " failed: " + error;
  return false;
}

std::string AsnText(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(::ASN1_STRING_length(text)));
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_) == 0;
}

SigpipeBlock::~SigpipeBlock() {
  if (!blocked_) return;
  if (!was_pending_) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  std::optional<uint64_t> value = base::ParseDecimal(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

bool IsIpAddress(const std::string& host) {
  if (host.find('\0') != std::string::npos) return false;
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

int PollTimeout(Clock::time_point deadline, Clock::time_point now) {
  if (now >= deadline) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

CertificateNames ReadCertificateNames(X509* cert) {
  CertificateNames names;
  GeneralNames alt_names(static_cast<GENERAL_NAMES*>(
      ::X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (alt_names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt_names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt_names.get(), i);
      if (name->type == GEN_DNS) names.dns_names.push_back(AsnText(name->d.dNSName));
    }
  }
  X509_NAME* subject = ::X509_get_subject_name(cert);
  int index = ::X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    const ASN1_STRING* value = ::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int length = ::ASN1_STRING_to_UTF8(&utf8, value);
    OpenSslBuffer owned(utf8);
    if (length >= 0)
      names.common_name.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  }
  return names;
}

bool NamesMatch(std::string_view host, const std::vector<std::string>& dns_names,
                std::string_view common_name) {
  if (std::find(dns_names.begin(), dns_names.end(), host) != dns_names.end()) return true;
  return common_name.find(host) != std::string_view::npos;
}

bool check_port(const std::string& ip_host, const std::string& port, double timeout) {
  const char* bypass = std::getenv("QV_PORT_BYPASS");
  if (bypass != nullptr && port == bypass) {
    LogDebug("Bypassing port check for port: %s", {bypass});
    return true;
  }
  std::optional<uint16_t> number = ParsePort(port);
  if (!number || !(timeout > 0)) return false;
  std::string error;  // a probe's failure is false, without a word
  AddressList addresses;
  if (!Resolve(ip_host, std::to_string(*number), AF_INET, &addresses, &error)) return false;
  Clock::time_point deadline = DeadlineAfter(timeout);
  ScopedFd socket = StreamSocket(AF_INET);
  if (!socket.valid()) return false;
  if (!ConnectBefore(socket.get(), *addresses, deadline, &error)) return false;
  return ::shutdown(socket.get(), SHUT_RDWR) == 0;
}

bool check_host(const std::string& ip_host, const std::string& port) {
  constexpr int kAttempts = 2;
  constexpr double kAttemptSeconds = 2;
  constexpr time_t kPauseSeconds = 1;
  LogDebug("Starting hostcheck for host/port %s/%s", {ip_host, port});
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (check_port(ip_host, port, kAttemptSeconds)) return true;
    base::SleepFor(timespec{kPauseSeconds, 0});
  }
  return false;
}

bool check_controller_certificate(const std::string& controller_host) {
  constexpr double kFetchSeconds = 10;
  LogDebug("Starting controller certificate check for host %s", {controller_host});
  Certificate certificate;
  std::string failure;
  if (!ControllerCertificate(controller_host, kFetchSeconds, &certificate, &failure))
    FatalError(failure);
  CertificateNames names = ReadCertificateNames(certificate.get());
  if (NamesMatch(controller_host, names.dns_names, names.common_name)) return true;
  // Exact on purpose: the capital "Are" after the comma.
  FatalError("Controller certificate doesn't match, Are you behind a proxy?");
}

}  // namespace reg_common
