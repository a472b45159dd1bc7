// TCP and TLS listeners on loopback for the reachability probes: a plain
// listening socket, and a TLS server that completes handshakes with a given
// certificate and reports the server name each client asked for.
#ifndef TESTING_TLS_LISTENER_HPP_
#define TESTING_TLS_LISTENER_HPP_

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/certs.hpp"

// A TCP socket bound to ip (IPv4 or IPv6) and port (0: any free port), with
// SO_REUSEADDR; listening with backlog unless backlog is negative. Aborts
// the test program on failure. The caller closes it.
int BoundSocket(const std::string& ip, int port, int backlog);

// The port a bound socket has.
int PortOf(int fd);

// A TLS server in a process of its own, forked while the test program has
// no other thread, so that the code under test may itself run in a forked
// child meanwhile.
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
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Stops the server once the connection in hand is done and returns the
  // server name sent in each completed handshake ("" when none was).
  std::vector<std::string> Stop();

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;   // closing it stops the server
  int names_fd_ = -1;  // one line per completed handshake
  std::vector<std::string> names_;
};

#endif  // TESTING_TLS_LISTENER_HPP_
