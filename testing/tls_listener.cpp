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
  Bio cert_bio(
      BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())));
  Bio key_bio(
      BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())));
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
  // As the HTTPS servers' sockets have it (cpp-httplib sets it alone): their
  // closed connections, waiting out TIME_WAIT, then leave the port free for
  // this socket too.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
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

// Accepts connections on listen_fd until stop_fd reads its end, and hands
// each to serve, with 5-second limits on its reads and writes.
template <typename Serve>
void AcceptEach(int listen_fd, int stop_fd, Serve serve) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (fds[0].revents == 0) return;  // stopped, nothing waiting
    ScopedFd fd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    timeval limit{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve(fd.get());
  }
}

// Serves connections on listen_fd until stop_fd reads its end, writing a
// line with the server name of each completed handshake to names_fd.
void Serve(int listen_fd, int stop_fd, int names_fd, SSL_CTX* context) {
  AcceptEach(listen_fd, stop_fd, [&](int fd) {
    if (context == nullptr) return;
    Ssl ssl(SSL_new(context));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      std::string line = std::string(name != nullptr ? name : "") + "\n";
      if (write(names_fd, line.data(), line.size()) < 0) Die("write");
    }
  });
}

// Reads a request's head through read_some (returns the bytes read, 0 at
// the end or on failure) up to its blank line, at most 64 KiB. Returns the
// head, or "" when the connection ended before it.
template <typename Read>
std::string ReadRequestHead(Read read_some) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = read_some(buffer, static_cast<int>(sizeof buffer));
    if (n <= 0) return "";
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

// Answers the request on the connection fd, over TLS with context unless
// it is null, and writes its request line to lines_fd. The connection is
// then dropped without SSL_shutdown: no close alert goes out.
void AnswerRequest(int fd, SSL_CTX* context, const ScriptedServer::Answers& answers, int lines_fd) {
  Ssl ssl;
  if (context) {
    ssl.reset(SSL_new(context));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
  }
  std::string head = ReadRequestHead([&](char* buffer, int size) {
    if (ssl) return SSL_read(ssl.get(), buffer, size);
    return static_cast<int>(read(fd, buffer, static_cast<size_t>(size)));
  });
  if (head.empty()) return;
  std::string request_line = head.substr(0, head.find("\r\n"));
  std::string line = request_line + "\n";
  if (write(lines_fd, line.data(), line.size()) < 0) Die("write");
  size_t target_start = request_line.find(' ') + 1;
  std::string target =
      request_line.substr(target_start, request_line.find(' ', target_start) - target_start);
  auto found = answers.find(target);
  if (found == answers.end()) found = answers.find("");
  std::string answer = found != answers.end()
                           ? found->second
                           : RawAnswer("404 Not Found", {"Content-Length: 0"}, "");
  if (ssl) {
    SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
  } else if (write(fd, answer.data(), answer.size()) < 0) {
    return;  // the client went: nothing left to do
  }
}

}  // namespace

std::string RawAnswer(const std::string& status, const std::vector<std::string>& headers,
                      const std::string& body) {
  std::string answer = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& header : headers) answer += header + "\r\n";
  return answer + "\r\n" + body;
}

std::string ProxyLoginAnswer() {
  return RawAnswer("407 Proxy Authentication Required",
                   {"Proxy-Authenticate: Basic realm=\"proxy\"", "Content-Length: 0"}, "");
}

ScriptedServer::ScriptedServer(const std::string& ip, int port, const certs::KeyPair* certificate,
                               Answers answers) {
  ScopedFd listen_fd = BoundSocket(ip, port, 16);
  Context context = certificate ? ServerContext(*certificate) : nullptr;
  process_.Start({listen_fd.get()}, [&](const ServerProcess::Ends& ends) {
    if (write(ends.ready, "", 1) != 1) Die("write");
    AcceptEach(listen_fd.get(), ends.stop,
               [&](int fd) { AnswerRequest(fd, context.get(), answers, ends.lines); });
  });
}

TlsListener::TlsListener(const std::string& ip, const certs::KeyPair& certificate, int port,
                         Mode mode) {
  ScopedFd listen_fd = BoundSocket(ip, port, 16);
  Context context = mode == kHandshake ? ServerContext(certificate) : nullptr;
  process_.Start({listen_fd.get()}, [&](const ServerProcess::Ends& ends) {
    if (write(ends.ready, "", 1) != 1) Die("write");
    Serve(listen_fd.get(), ends.stop, ends.lines, context.get());
  });
}
