#include "testing/tls_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls_listener: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

struct Free {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<SSL_CTX> ServerContext(const certs::KeyPair& certificate) {
  Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
  Owned<BIO> cert_bio(BIO_new_mem_buf(certificate.cert_pem.data(),
                                      static_cast<int>(certificate.cert_pem.size())));
  Owned<BIO> key_bio(BIO_new_mem_buf(certificate.key_pem.data(),
                                     static_cast<int>(certificate.key_pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!context || !cert || !key || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
    Die("server TLS context");
  // No session tickets: the connection ends with the handshake.
  SSL_CTX_set_num_tickets(context.get(), 0);
  return context;
}

}  // namespace

int BoundSocket(const std::string& ip, int port, int backlog) {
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
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) Die("bind");
  if (backlog >= 0 && listen(fd, backlog) != 0) Die("listen");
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
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (context != nullptr) {
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      Owned<SSL> ssl(SSL_new(context));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) {
        const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        std::string line = std::string(name != nullptr ? name : "") + "\n";
        if (write(names_fd, line.data(), line.size()) < 0) Die("write");
      }
    }
    close(fd);
  }
}

}  // namespace

TlsListener::TlsListener(const std::string& ip, const certs::KeyPair& certificate, int port,
                         Mode mode) {
  int listen_fd = BoundSocket(ip, port, 16);
  Owned<SSL_CTX> context = mode == kHandshake ? ServerContext(certificate) : nullptr;
  int stop[2];
  int names[2];
  if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(names, O_CLOEXEC) != 0) Die("pipe2");
  pid_ = fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    // A client that leaves early must not end the server.
    signal(SIGPIPE, SIG_IGN);
    close(stop[1]);
    close(names[0]);
    Serve(listen_fd, stop[0], names[1], context.get());
    _exit(0);
  }
  close(listen_fd);
  close(stop[0]);
  close(names[1]);
  stop_fd_ = stop[1];
  names_fd_ = names[0];
}

TlsListener::~TlsListener() { Stop(); }

std::vector<std::string> TlsListener::Stop() {
  if (pid_ < 0) return names_;
  close(stop_fd_);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(names_fd_, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read");
    text.append(buffer, static_cast<size_t>(n));
  }
  close(names_fd_);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    names_.push_back(text.substr(start, end - start));
  return names_;
}
