#include "testing/https_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "testing/sandbox.hpp"

namespace {

X509* ReadCert(const std::string& pem) {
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

// Connections accepted by any server and not yet handled to the end.
std::atomic<int> g_connections_in_hand{0};

// The servers' worker threads. A connection counts from its arrival until
// everything its handling allocated is freed; between connections a worker
// only waits, holding nothing.
class CountingPool : public httplib::TaskQueue {
 public:
  // Returns once every worker waits for its first connection: a thread that
  // is still starting allocates too.
  explicit CountingPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [&] { return waiting_ == threads_.size(); });
  }

  void enqueue(std::function<void()> fn) override {
    ++g_connections_in_hand;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    bool announced = false;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!announced) {
          announced = true;
          ++waiting_;
          started_.notify_one();
        }
        ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
      fn = nullptr;
      --g_connections_in_hand;
    }
  }

  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable started_;
  size_t waiting_ = 0;
  bool shutdown_ = false;
};

certs::KeyPair CertFor(const std::string& ip, const std::string& host_name) {
  certs::CertFields fields;
  fields.common_name = host_name;
  fields.dns_names = {host_name};
  fields.ip_addresses = {ip};
  return certs::MakeCert(&sandbox::Ca(), fields);
}

}  // namespace

HttpsServer::HttpsServer(const std::string& ip, const std::string& host_name, int port)
    : HttpsServer(ip, CertFor(ip, host_name), port) {}

HttpsServer::HttpsServer(const std::string& ip, const certs::KeyPair& certificate, int port)
    : ip_(ip), port_(port) {
  X509* cert = ReadCert(certificate.cert_pem);
  EVP_PKEY* key = ReadKey(certificate.key_pem);
  server_ = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  server_->new_task_queue = [this] {
    auto* pool = new CountingPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    pool_ready_ = true;
    return pool;
  };
  server_->set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
}

void HttpsServer::Start() {
  if (!server_->bind_to_port(ip_.c_str(), port_)) {
    std::fprintf(stderr, "HttpsServer: cannot bind %s:%d\n", ip_.c_str(), port_);
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running() || !pool_ready_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void WaitForIdleServers() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_connections_in_hand.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}
