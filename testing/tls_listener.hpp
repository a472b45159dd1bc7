// TCP and TLS listeners on loopback: a plain listening socket and a TLS
// server that completes handshakes with a given certificate and reports the
// server name each client asked for, for the reachability probes; and a
// server that answers each request with bytes fixed beforehand, for answers
// no HTTP server library sends (a body cut short without the TLS close
// alert, a proxy's refusal).
#ifndef TESTING_TLS_LISTENER_HPP_
#define TESTING_TLS_LISTENER_HPP_

#include <map>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "testing/certs.hpp"
#include "testing/server_process.hpp"

// A TCP socket bound to ip (IPv4 or IPv6) and port (0: any free port), with
// SO_REUSEADDR and SO_REUSEPORT; listening with backlog unless backlog is negative. Aborts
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

// An HTTP server in a process of its own that reads the head of each request
// and writes the answer given for its target, byte for byte as given, then
// drops the connection: over TLS without the close alert (close_notify), as
// a server that dies or a connection cut short does; in plain TCP when no
// certificate is given, as a forward proxy is reached.
class ScriptedServer {
 public:
  // The answer for each request target (the request line's second word: a
  // path, or host:port for a CONNECT); the one under "" for any other. A
  // target with none gets a 404 with no body.
  using Answers = std::map<std::string, std::string>;

  // Listens on ip:port (listening when the constructor returns), over TLS
  // with *certificate unless that is null.
  ScriptedServer(const std::string& ip, int port, const certs::KeyPair* certificate,
                 Answers answers);
  ~ScriptedServer() = default;
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The request line of each request read so far, oldest first
  // ("GET /path HTTP/1.1").
  const std::vector<std::string>& Requests() { return process_.Lines(); }

 private:
  ServerProcess process_;  // a line per request read: its request line
};

// An HTTP answer with status line status (e.g. "200 OK"), the header lines
// headers ("Name: value" each) and body, joined as sent.
std::string RawAnswer(const std::string& status, const std::vector<std::string>& headers,
                      const std::string& body);

// A forward proxy's refusal of every CONNECT until the client logs in: status
// 407, asking for Basic authentication.
std::string ProxyLoginAnswer();

#endif  // TESTING_TLS_LISTENER_HPP_
