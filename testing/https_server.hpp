// A real HTTPS server on a loopback address, with a certificate made for the
// run (signed by the sandbox CA unless the test gives its own), run in a
// process of its own (testing/server_process.hpp).
//
// Routes are added on http() before Start. Their handlers run in the
// server's process: what they capture is the test's state as it was at
// Start, and nothing they change reaches the test. What the test needs to
// know of the requests comes back through Received().
#ifndef TESTING_HTTPS_SERVER_HPP_
#define TESTING_HTTPS_SERVER_HPP_

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/certs.hpp"
#include "testing/server_process.hpp"

class HttpsServer {
 public:
  // A request as the server read it, reported before its answer is sent.
  struct Request {
    std::string method;
    std::string path;        // decoded, without the query
    std::string target;      // as sent: path and query, still encoded
    httplib::Params params;  // the decoded query
    httplib::Headers headers;
    // The client's port: requests that share it came over one connection.
    int remote_port = 0;

    // The first value of the query parameter or the header (letter case of
    // its name ignored); "" when there is none.
    std::string Param(const std::string& name) const;
    std::string Header(const std::string& name) const;
  };

  // A server for host_name on ip:port. The certificate names host_name (DNS)
  // and ip (IP) and is signed by the sandbox CA.
  HttpsServer(const std::string& ip, const std::string& host_name, int port = 443);
  // A server presenting the given certificate.
  HttpsServer(const std::string& ip, const certs::KeyPair& certificate, int port = 443);
  // Stops the server.
  ~HttpsServer() = default;
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Routes are added on the underlying server before Start.
  httplib::Server& http() { return *server_; }
  // Forks the server's process and returns once it listens; aborts the test
  // program when it cannot bind.
  void Start();

  // Every request read so far, oldest first, and their number.
  const std::vector<Request>& Received();
  int requests() { return static_cast<int>(Received().size()); }

 private:
  std::string ip_;
  int port_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::vector<Request> received_;
  ServerProcess process_;  // last: stopped before the rest goes
};

// SHA-256 of data in lower-case hex, for X-Checksum-Sha256 answers.
std::string Sha256Hex(const std::string& data);

// text with the time in libcurl's description of a failed connection
// ("Failed to connect to 127.0.0.1 port 3130 after 0 ms: ...") written as
// "after N ms", which no test can foretell.
std::string WithoutElapsedTime(std::string text);

#endif  // TESTING_HTTPS_SERVER_HPP_
