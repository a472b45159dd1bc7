// TCP and TLS listeners on loopback for the reachability probes: a plain
// listening socket, and a TLS server that completes handshakes with a given
// certificate and reports the server name each client asked for.
#ifndef TESTING_TLS_LISTENER_HPP_
#define TESTING_TLS_LISTENER_HPP_

#include <string>
#include <vector>

#include "base/fd.hpp"
#include "testing/certs.hpp"
#include "testing/server_process.hpp"

// A TCP socket bound to ip (IPv4 or IPv6) and port (0: any free port), with
// SO_REUSEADDR; listening with backlog unless backlog is negative. Aborts
// the test program on failure.
base::ScopedFd BoundSocket(const std::string& ip, int port, int backlog);

// The port a bound socket has.
int PortOf(int fd);

// A TLS server in a process of its own (testing/server_process.hpp).
class TlsListener {
 public:
  enum Mode {
    kHandshake,    // completes each handshake, then closes the connection
    kCloseAtOnce,  // closes each connection as soon as it is accepted
  };
  // Listens on ip:port (listening when the constructor returns) and serves
  // with certificate until stopped.
  TlsListener(const std::string& ip, const certs::KeyPair& certificate, int port = 443,
              Mode mode = kHandshake);
  ~TlsListener() = default;
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Stops the server once the connection in hand is done and returns the
  // server name sent in each completed handshake ("" when none was).
  std::vector<std::string> Stop() { return process_.Stop(); }

 private:
  ServerProcess process_;  // a line per completed handshake: the server name
};

#endif  // TESTING_TLS_LISTENER_HPP_
