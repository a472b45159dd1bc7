/*
 * Serves HTTPS from a forked process and tells the test of each request through a line of text. In
 * the child, a pre-routing handler turns a request into one escaped, tab-separated line and writes
 * it to the descriptor that ServerProcess hands over. In the test, Received parses the lines that
 * have come since its last call. Two text helpers, for checksums and for curl's messages, stand
 * apart from the server.
 */
#include "testing/https_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/c_ptr.hpp"
#include "base/hex.hpp"
#include "testing/sandbox.hpp"

namespace {

using Bio = base::CPtr<BIO, BIO_free>;
using Cert = base::CPtr<X509, X509_free>;
using Key = base::CPtr<EVP_PKEY, EVP_PKEY_free>;

// The BIO reads pem's own bytes without copying them, so pem must outlive it, as it does here.
// Null when no certificate can be read; the constructor checks for that.
Cert ReadCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A request travels to the test as one line of tab-separated fields:
// method, path, target, then "param" or "header", name and value for each
// parameter and header, then "peer", "port" and the client's port.
// Backslash, tab and line feed are escaped.
void AddField(std::string* line, std::string_view field) {
  // An empty field still gets its tab and so keeps its place in the line, except the first, which
  // must not be empty.
  if (!line->empty()) line->push_back('\t');
  for (char c : field) {
    if (c == '\\')
      line->append("\\\\");
    else if (c == '\t')
      line->append("\\t");
    else if (c == '\n')
      line->append("\\n");
    else
      line->push_back(c);
  }
}

// Undoes AddField: a tab ends a field, and a backslash takes the next character with it, so a
// backslash and a t give a tab inside the field. A backslash at the very end stands for itself. An
// empty line gives one empty field.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char next = line[++i];
      fields.back().push_back(next == 't' ? '\t' : next == 'n' ? '\n' : next);
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

std::string RequestLine(const httplib::Request& req) {
  std::string line;
  AddField(&line, req.method);
  AddField(&line, req.path);
  AddField(&line, req.target);
  for (const auto& [name, value] : req.params) {
    AddField(&line, "param");
    AddField(&line, name);
    AddField(&line, value);
  }
  for (const auto& [name, value] : req.headers) {
    AddField(&line, "header");
    AddField(&line, name);
    AddField(&line, value);
  }
  AddField(&line, "peer");
  AddField(&line, "port");
  AddField(&line, std::to_string(req.remote_port));
  return line + "\n";
}

HttpsServer::Request ParseRequest(const std::string& line) {
  std::vector<std::string> fields = Fields(line);
  HttpsServer::Request request;
  if (fields.size() < 3) return request;
  request.method = fields[0];
  request.path = fields[1];
  request.target = fields[2];
  for (size_t i = 3; i + 2 < fields.size(); i += 3) {
    if (fields[i] == "param") request.params.emplace(fields[i + 1], fields[i + 2]);
    if (fields[i] == "header") request.headers.emplace(fields[i + 1], fields[i + 2]);
    if (fields[i] == "peer") request.remote_port = std::atoi(fields[i + 2].c_str());
  }
  return request;
}

// Ends the server's process as soon as stop_fd reads its end.
void EndAtStop(int stop_fd) {
  // A thread of its own, because listen_after_bind holds the main one. _Exit ends the process
  // without running destructors or exit handlers while the server's threads are still at work.
  std::thread([stop_fd] {
    pollfd entry{stop_fd, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace

std::string HttpsServer::Request::Param(const std::string& name) const {
  auto found = params.find(name);
  return found == params.end() ? "" : found->second;
}

std::string HttpsServer::Request::Header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? "" : found->second;
}

HttpsServer::HttpsServer(const std::string& ip, const std::string& host_name, int port)
    : HttpsServer(ip, sandbox::CertFor(ip, host_name), port) {}

HttpsServer::HttpsServer(const std::string& ip, const certs::KeyPair& certificate, int port)
    : ip_(ip), port_(port) {
  Cert cert = ReadCert(certificate.cert_pem);
  Key key = ReadKey(certificate.key_pem);
  if (!cert || !key) {
    std::fprintf(stderr, "HttpsServer: unreadable certificate or key\n");
    std::abort();
  }
  // The server's SSL context takes its own references, so cert and key may be freed when the
  // constructor returns.
  server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
}

void HttpsServer::Start() {
  process_.Start({}, [this](const ServerProcess::Ends& ends) {
    // Written before the answer, so a client that has its answer finds its
    // request among the lines.
    server_->set_pre_routing_handler(
        [lines = ends.lines](const httplib::Request& req, httplib::Response&) {
          std::string line = RequestLine(req);
          // One write for the whole line, since the server's worker threads share the descriptor.
          // A failure is only printed: the client still gets its answer.
          if (::write(lines, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::perror("HttpsServer: write");
          return httplib::Server::HandlerResponse::Unhandled;
        });
    if (!server_->bind_to_port(ip_.c_str(), port_)) {
      std::fprintf(stderr, "HttpsServer: cannot bind %s:%d\n", ip_.c_str(), port_);
      std::_Exit(1);
    }
    // bind_to_port already has the socket listening, so a client that connects after this byte but
    // before listen_after_bind waits in the queue instead of being refused.
    if (::write(ends.ready, "", 1) != 1) std::_Exit(1);
    EndAtStop(ends.stop);
    server_->listen_after_bind();
    std::_Exit(0);
  });
}

const std::vector<HttpsServer::Request>& HttpsServer::Received() {
  const std::vector<std::string>& lines = process_.Lines();
  // Each line gives one entry, even one too short to parse, so the size of received_ is the index
  // of the first new line.
  for (size_t i = received_.size(); i < lines.size(); ++i)
    received_.push_back(ParseRequest(lines[i]));
  return received_;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return base::HexText(digest, length);
}

std::string WithoutElapsedTime(std::string text) {
  const std::string before = " after ";
  for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    size_t digits = at + before.size();
    size_t end = text.find_first_not_of("0123456789", digits);
    // For "x after 12 ms" at is 1, digits 8 and end 10, and the text becomes "x after N ms".
    // Without a digit, or with another unit, the place is left alone and the search goes on.
    if (end == digits || end == std::string::npos || text.compare(end, 3, " ms") != 0) continue;
    text.replace(digits, end - digits, "N");
  }
  return text;
}
