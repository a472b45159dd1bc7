// A real HTTPS server on a loopback address, run in a thread of the test
// process, with a certificate made for the run (signed by the sandbox CA
// unless the test gives its own).
#ifndef TESTING_HTTPS_SERVER_HPP_
#define TESTING_HTTPS_SERVER_HPP_

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "testing/certs.hpp"

class HttpsServer {
 public:
  // A server for host_name on ip:port. The certificate names host_name (DNS)
  // and ip (IP) and is signed by the sandbox CA.
  HttpsServer(const std::string& ip, const std::string& host_name, int port = 443);
  // A server presenting the given certificate.
  HttpsServer(const std::string& ip, const certs::KeyPair& certificate, int port = 443);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Routes are added on the underlying server before Start.
  httplib::Server& http() { return *server_; }
  // Binds and starts serving; aborts the test program when it cannot bind.
  void Start();
  // Number of requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  std::string ip_;
  int port_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::atomic<bool> pool_ready_{false};  // its worker threads all started
};

// Waits until no server thread of the process is handling a connection, for
// at most 10 seconds. The child runner calls it before each fork: the
// sanitizers' allocator is not safe across fork, and a server thread caught
// inside it would leave the child waiting for a lock forever.
void WaitForIdleServers();

// SHA-256 of data in lower-case hex, for X-Checksum-Sha256 answers.
std::string Sha256Hex(const std::string& data);

#endif  // TESTING_HTTPS_SERVER_HPP_
