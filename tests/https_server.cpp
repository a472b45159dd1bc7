/*
 * Serves HTTPS to the tests with httplib, under a certificate made with the sandbox's CA unless
 * the caller brings one. The constructor loads certificate and key and sets up the count of
 * requests. Start() then binds the address and accepts on a second thread, until the destructor
 * stops and joins it. Sha256Hex stands apart and gives a checksum as text.
 */
#include "https_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>

#include "sandbox.hpp"

namespace {

X509* ReadCert(const std::string& pem) {
  // The BIO reads the string's own bytes without a copy, so pem must outlive it. The caller frees
  // the certificate returned.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

certs::KeyPair CertFor(const std::string& ip, const std::string& host_name) {
  certs::CertSpec spec;
  spec.common_name = host_name;
  spec.dns_names = {host_name};
  spec.ip_addresses = {ip};
  return certs::MakeCert(&sandbox::Ca(), spec);
}

}  // namespace

HttpsServer::HttpsServer(const std::string& ip, const std::string& host_name, int port)
    : HttpsServer(ip, CertFor(ip, host_name), port) {}

HttpsServer::HttpsServer(const std::string& ip, const certs::KeyPair& certificate, int port)
    : ip_(ip), port_(port) {
  X509* cert = ReadCert(certificate.cert_pem);
  EVP_PKEY* key = ReadKey(certificate.key_pem);
  server_ = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds its own references, so these can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  server_->set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
}

void HttpsServer::Start() {
  if (!server_->bind_to_port(ip_.c_str(), port_)) {
    std::fprintf(stderr, "HttpsServer: cannot bind %s:%d\n", ip_.c_str(), port_);
    std::abort();
  }
  // The port is bound already, so a failure to bind was reported above and not lost in the thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  // Stopping comes first, as it ends the accept loop that join waits for. Without a call of
  // Start() there is no thread to join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Upper half of the byte first: 0xa7 gives "a", then "7". The 32 bytes of a SHA-256 make 64
    // characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}
