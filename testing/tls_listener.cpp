#include "testing/tls_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/c_ptr.hpp"

namespace {

using base::ScopedFd;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls_listener: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

using Context = base::CPtr<SSL_CTX, SSL_CTX_free>;
using Ssl = base::CPtr<SSL, SSL_free>;
using Bio = base::CPtr<BIO, BIO_free>;
using Cert = base::CPtr<X509, X509_free>;
using Key = base::CPtr<EVP_PKEY, EVP_PKEY_free>;

Context ServerContext(const certs::KeyPair& certificate) {
  Context context(SSL_CTX_new(TLS_server_method()));
  Bio cert_bio(BIO_new_mem_buf(certificate.cert_pem.data(),
                               static_cast<int>(certificate.cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(certificate.key_pem.data(),
                              static_cast<int>(certificate.key_pem.size())));
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!context || !cert || !key || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
    Die("server TLS context");
  // No session tickets: the connection ends with the handshake.
  SSL_CTX_set_num_tickets(context.get(), 0);
  return context;
}

}  // namespace

ScopedFd BoundSocket(const std::string& ip, int port, int backlog) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    Die("not an address");
  }
  ScopedFd fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) Die("socket");
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6)
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) Die("bind");
  if (backlog >= 0 && listen(fd.get(), backlog) != 0) Die("listen");
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) Die("getsockname");
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

namespace {

// Serves connections on listen_fd until stop_fd reads its end, writing a
// line with the server name of each completed handshake to names_fd.
void Serve(int listen_fd, int stop_fd, int names_fd, SSL_CTX* context) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (fds[0].revents == 0) return;  // stopped, nothing waiting
    ScopedFd fd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid() || context == nullptr) continue;
    timeval limit{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Ssl ssl(SSL_new(context));
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_accept(ssl.get()) == 1) {
      const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      std::string line = std::string(name != nullptr ? name : "") + "\n";
      if (write(names_fd, line.data(), line.size()) < 0) Die("write");
    }
  }
}

}  // namespace

TlsListener::TlsListener(const std::string& ip, const certs::KeyPair& certificate, int port,
                         Mode mode) {
  ScopedFd listen_fd = BoundSocket(ip, port, 16);
  Context context = mode == kHandshake ? ServerContext(certificate) : nullptr;
  process_.Start({listen_fd.get()}, [&](const ServerProcess::Ends& ends) {
    if (write(ends.ready, "", 1) != 1) Die("write");
    Serve(listen_fd.get(), ends.stop, ends.lines, context.get());
  });
}
