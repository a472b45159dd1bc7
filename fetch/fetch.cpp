#include "fetch/fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <string_view>

#include "base/c_ptr.hpp"
#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "fetch/headers.hpp"
#include "fetch/openssl.hpp"
#include "fetch/proxy.hpp"

extern char** environ;

namespace fetch {
namespace {

using base::ErrnoText;
using base::ScopedFd;
using base::WriteAll;

constexpr long kMaxRedirects = 10;
// libcurl's receive buffer, and so the size of each write to the file: large,
// so that a fast transfer makes few writes. The profile of the download path
// with it is in docs/performance.md (rows 2 and 3).
constexpr long kBufferSize = 512 * 1024;
// The progress line is drawn at most four times a second, and only on a
// terminal, so that drawing it stays out of the transfer's cost.
constexpr double kProgressInterval = 0.25;

using CurlPtr = base::CPtr<CURL, curl_easy_cleanup>;
using SlistPtr = base::CPtr<curl_slist, curl_slist_free_all>;
using DigestPtr = base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CurlText = base::CPtr<char, curl_free>;
using UrlPtr = base::CPtr<CURLU, curl_url_cleanup>;

// The two kinds of transfer, each with its own limits (fetch.hpp).
enum class Transfer {
  kDownload,  // FetchToFd
  kQuery,     // HttpGet
};

// While it lives, the environment holds no entry of the variable name: the
// entries are taken out of environ and put back in their places when it
// goes, so that the environment is then as it was, order included. Nothing
// may change the environment meanwhile.
class HiddenVariable {
 public:
  explicit HiddenVariable(std::string_view name) {
    if (!environ) return;
    for (char** entry = environ; *entry; ++entry) all_.push_back(*entry);
    size_t kept = 0;
    for (char* entry : all_) {
      std::string_view text(entry);
      bool hidden = text.size() > name.size() && text.substr(0, name.size()) == name &&
                    text[name.size()] == '=';
      if (!hidden) environ[kept++] = entry;
    }
    environ[kept] = nullptr;
  }
  ~HiddenVariable() {
    if (all_.empty()) return;
    for (size_t i = 0; i < all_.size(); ++i) environ[i] = all_[i];
    environ[all_.size()] = nullptr;
  }
  HiddenVariable(const HiddenVariable&) = delete;
  HiddenVariable& operator=(const HiddenVariable&) = delete;

 private:
  std::vector<char*> all_;
};

// Starts OpenSSL and libcurl for the process, once; true when both started.
// The fetch reads nothing of the environment but the proxy settings, so
// OpenSSL loads no configuration file (fetch/openssl.hpp), and libcurl
// opens no key log: it reads SSLKEYLOGFILE as it starts, to append every TLS
// secret to that file, and starts with the variable hidden.
bool StartLibraries() {
  if (!StartOpenSsl()) return false;
  HiddenVariable key_log("SSLKEYLOGFILE");
  return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

// Opens a handle into *curl with the settings every transfer shares, the
// limits of transfer and the proxy settings of the environment, which it
// stores in *proxy: libcurl is given them rather than left to read them,
// so that a failure can tell whether the proxy was in the way. Returns
// false with *error set when libcurl cannot start.
bool NewHandle(Transfer transfer, char* error_buffer, CurlPtr* curl, ProxySettings* proxy,
               std::string* error) {
  static const bool initialised = StartLibraries();
  if (initialised) curl->reset(curl_easy_init());
  if (!*curl) {
    *error = "Unable to start the HTTPS client";
    return false;
  }
  CURL* c = curl->get();
  error_buffer[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kMinimumBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  if (transfer == Transfer::kQuery) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kQueryTimeoutSeconds);
    // A length announced beyond the cap is refused before the body; a body
    // without one is cut off where it passes the cap (HttpGet's writer).
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  }
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvane/1");
  // The header callbacks see the server's answers alone, not a proxy's
  // answer to CONNECT.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  *proxy = ReadProxySettings([](const char* name) -> const char* { return ::getenv(name); });
  // libcurl copies both; "" is no proxy, and no host reached without one.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
  return true;
}

// The host of the address the transfer was at last (after redirects); ""
// when libcurl cannot tell.
std::string LastHost(CURL* curl) {
  char* last = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
  UrlPtr url(curl_url());
  char* host = nullptr;
  if (!last || !url || curl_url_set(url.get(), CURLUPART_URL, last, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return "";
  CurlText owned(host);
  return host;
}

// True when the last connection of the transfer was to be made to the
// proxy: one is set and the no_proxy list does not name the host.
bool ThroughProxy(CURL* curl, const ProxySettings& proxy) {
  return !proxy.proxy.empty() && !BypassesProxy(proxy.no_proxy, LastHost(curl));
}

// The description of a failed transfer: libcurl's, with a proxy that
// cannot be reached or that refused the tunnel to the server named as such.
std::string Describe(CURL* curl, CURLcode code, const char* error_buffer,
                     const ProxySettings& proxy) {
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  long connect_status = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  if (connect_status == 407)
    return "The proxy refused the connection to the server: it asks for authentication "
           "(HTTP status 407)";
  if (connect_status != 0 && (connect_status < 200 || connect_status > 299))
    return "The proxy refused the connection to the server: HTTP status " +
           std::to_string(connect_status);
  if (code == CURLE_COULDNT_RESOLVE_PROXY ||
      (code == CURLE_COULDNT_CONNECT && ThroughProxy(curl, proxy)))
    return "The proxy cannot be reached: " + text;
  if (code == CURLE_PROXY) return "The proxy failed: " + text;
  return text;
}

// The cause of an answer refused for its content coding.
std::string CodedAnswer(const AnswerHeaders& headers) {
  return "The answer is coded (Content-Encoding: " + CodingsText(headers) +
         "), though only identity was accepted";
}

// The description of an exception caught in a libcurl callback, which
// nothing may leave through libcurl's C frames.
std::string CallbackFailure(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return std::string("Unable to read the answer: ") + e.what();
  } catch (...) {
    return "Unable to read the answer";
  }
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string HumanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// True when a final status of status is an answer to keep: 200, or a 304
// where the caller accepts it (it has no body).
bool Answered(long status, bool accept_not_modified) {
  return status == 200 || (accept_not_modified && status == 304);
}

std::string StatusText(long status) { return "HTTP status " + std::to_string(status); }

// State of one download: the file, why an answer was refused at its first
// body bytes (its status or its coding), the header lines of the answer
// under way, the running digest of the checksum the server announced (only
// when announced before the body), the BLAKE2b-512 digest (only when the
// caller asked for it), an exception caught in a callback and the progress
// line.
struct Download {
  CURL* curl = nullptr;
  int fd = -1;
  int write_errno = 0;
  bool accept_not_modified = false;
  long refused_status = 0;
  bool refused_coding = false;
  DigestPtr digest;
  Blake2b* blake2b = nullptr;
  AnswerHeaders headers;
  std::exception_ptr caught;
  bool body_started = false;
  bool hashing = false;
  bool draw_progress = false;
  double started = 0;
  double last_drawn = 0;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t bytes = size * count;
  if (!d->body_started) {
    long status = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!Answered(status, d->accept_not_modified)) {
      d->refused_status = status;
      return 0;
    }
    if (!d->headers.codings.empty()) {
      d->refused_coding = true;
      return 0;
    }
    d->body_started = true;
    d->hashing = !d->headers.announced_sha256.empty();
  }
  if (!WriteAll(d->fd, std::string_view(data, bytes))) {
    d->write_errno = errno;
    return 0;
  }
  if (d->hashing) EVP_DigestUpdate(d->digest.get(), data, bytes);
  if (d->blake2b) d->blake2b->Update(std::string_view(data, bytes));
  return bytes;
}

// Reads the header lines of each answer (redirects each start a new one).
// Reads one header line of bytes into *headers. An exception is kept in
// *caught and ends the transfer (0 bytes taken), so that none leaves the
// callback.
size_t TakeHeaderLine(char* data, size_t bytes, AnswerHeaders* headers,
                      std::exception_ptr* caught) {
  try {
    ReadHeaderLine(std::string_view(data, bytes), headers);
  } catch (...) {
    *caught = std::current_exception();
    return 0;
  }
  return bytes;
}

// An exception is kept for FetchToFd and ends the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  return TakeHeaderLine(data, size * count, &d->headers, &d->caught);
}

void DrawProgress(Download* d, curl_off_t total, curl_off_t now, bool final) {
  double t = Now();
  if (!final && t - d->last_drawn < kProgressInterval) return;
  d->last_drawn = t;
  double elapsed = t - d->started;
  double rate = elapsed > 0 ? static_cast<double>(now) / elapsed : 0;
  char line[96];
  if (total > 0) {
    std::snprintf(line, sizeof line, "\r%3d%% %s of %s  %s/s   ",
                  static_cast<int>(100.0 * static_cast<double>(now) / static_cast<double>(total)),
                  HumanBytes(static_cast<double>(now)).c_str(),
                  HumanBytes(static_cast<double>(total)).c_str(), HumanBytes(rate).c_str());
  } else {
    std::snprintf(line, sizeof line, "\r%s  %s/s   ", HumanBytes(static_cast<double>(now)).c_str(),
                  HumanBytes(rate).c_str());
  }
  WriteAll(STDOUT_FILENO, line);
}

// Draws the progress line; an exception is kept for FetchToFd and ends the
// transfer.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  try {
    if (now > 0) DrawProgress(d, total, now, false);
  } catch (...) {
    d->caught = std::current_exception();
    return 1;
  }
  return 0;
}

std::string HexDigest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return base::HexText(digest, length);
}

// Appends header ("Name: value") to *list. Returns false when libcurl
// cannot hold it.
bool Append(const char* header, SlistPtr* list) {
  curl_slist* grown = curl_slist_append(list->get(), header);
  if (!grown) return false;
  list->release();
  list->reset(grown);
  return true;
}

// Sets *list to the header every request sends, Accept-Encoding: identity
// (every answer is stored or read byte for byte as sent, so none may come
// compressed), then headers ("Name: value" each). Returns false with *error
// set when libcurl cannot hold them.
bool HeaderList(const std::vector<std::string>& headers, SlistPtr* list, std::string* error) {
  bool ok = Append("Accept-Encoding: identity", list);
  for (const std::string& header : headers) ok = ok && Append(header.c_str(), list);
  if (!ok) *error = "Unable to set the request headers";
  return ok;
}

}  // namespace

bool FetchToFd(const std::string& url, int fd, const FetchOptions& options, FetchResult* result,
               std::string* error) {
  FetchResult ignored;
  if (!result) result = &ignored;
  char error_buffer[CURL_ERROR_SIZE];
  CurlPtr curl;
  ProxySettings proxy;
  if (!NewHandle(Transfer::kDownload, error_buffer, &curl, &proxy, error)) return false;
  SlistPtr header_list;
  if (!HeaderList(options.headers, &header_list, error)) return false;
  *result = FetchResult();
  Download d;
  d.curl = curl.get();
  d.fd = fd;
  d.accept_not_modified = options.accept_not_modified;
  d.digest.reset(EVP_MD_CTX_new());
  if (!d.digest || EVP_DigestInit_ex(d.digest.get(), EVP_sha256(), nullptr) != 1) {
    *error = "Unable to start SHA-256";
    return false;
  }
  Blake2b body_hash;
  Blake2bDigest* blake2b = options.blake2b;
  if (blake2b) {
    if (!body_hash.Start(error)) return false;
    d.blake2b = &body_hash;
  }
  d.draw_progress = ::isatty(STDOUT_FILENO) == 1;
  d.started = Now();

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
  if (d.draw_progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
  }
  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    if (d.caught)
      *error = CallbackFailure(d.caught);
    else if (d.refused_status != 0)
      *error = StatusText(d.refused_status);
    else if (d.refused_coding)
      *error = CodedAnswer(d.headers);
    else if (d.write_errno != 0)
      *error = "Unable to store the download: " + ErrnoText(d.write_errno);
    else
      *error = Describe(c, code, error_buffer, proxy);
    return false;
  }
  // An answer without a body never reached OnBody's check.
  if (!Answered(status, d.accept_not_modified)) {
    *error = StatusText(status);
    return false;
  }
  result->etag = d.headers.etag;
  result->last_modified = d.headers.last_modified;
  if (status == 304) {
    result->not_modified = true;
    return true;
  }
  if (d.draw_progress) {
    curl_off_t total = 0, now = 0;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &now);
    DrawProgress(&d, total, now, true);
  }
  // An empty body, or a coding named in a trailer after the body.
  if (!d.headers.codings.empty()) {
    *error = CodedAnswer(d.headers);
    return false;
  }
  const std::string& announced = d.headers.announced_sha256;
  if (!announced.empty()) {
    if (d.body_started && !d.hashing) {
      *error = "Unable to check the download: its checksum came after the body";
      return false;
    }
    std::string actual = HexDigest(d.digest.get());
    if (actual != announced) {
      *error = "Checksum mismatch: expected SHA-256 " + announced + ", received " + actual;
      return false;
    }
  } else if (!LengthFramed(d.headers) && !options.proven_whole_by_caller) {
    *error =
        "Unable to tell whether the download is whole: the answer has neither a "
        "Content-Length nor chunked encoding, and no checksum";
    return false;
  }
  if (blake2b && !body_hash.Finish(blake2b, error)) return false;
  if (options.sync && ::fsync(fd) != 0)
    return base::ErrnoFailure("Unable to store the download", errno, error);
  return true;
}

std::string StoredName(const std::string& url) {
  // libcurl takes the address as a C string: for it, a NUL ends it.
  std::string rest = url.substr(0, url.find_first_of(std::string_view("?#\0", 3)));
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    rest.erase(0, scheme + 3);
    size_t path_start = rest.find('/');
    rest = path_start == std::string::npos ? std::string() : rest.substr(path_start);
  }
  std::string name = rest.substr(rest.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

GetOutcome HttpGet(const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& query,
                   const std::vector<std::string>& headers, Response* response,
                   std::string* error) {
  char error_buffer[CURL_ERROR_SIZE];
  CurlPtr curl;
  ProxySettings proxy;
  if (!NewHandle(Transfer::kQuery, error_buffer, &curl, &proxy, error))
    return GetOutcome::kFailed;
  CURL* c = curl.get();
  std::string full_url = url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    CurlText n(curl_easy_escape(c, name.data(), static_cast<int>(name.size())));
    CurlText v(curl_easy_escape(c, value.data(), static_cast<int>(value.size())));
    if (!n || !v) {
      *error = "Unable to encode the query";
      return GetOutcome::kFailed;
    }
    full_url += separator;
    full_url += n.get();
    full_url += '=';
    full_url += v.get();
    separator = '&';
  }
  SlistPtr header_list;
  if (!HeaderList(headers, &header_list, error)) return GetOutcome::kFailed;
  struct Answer {
    std::string body;
    AnswerHeaders headers;
    bool began = false;
    bool too_large = false;
    bool refused_coding = false;
    std::exception_ptr caught;
  } answer;
  curl_easy_setopt(c, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // Called from libcurl: nothing may be thrown through it.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
        auto* a = static_cast<Answer*>(user);
        size_t bytes = size * count;
        if (!a->headers.codings.empty()) {
          a->refused_coding = true;
          return 0;
        }
        if (bytes > kMaxAnswerBytes - a->body.size()) {
          a->too_large = true;
          return 0;
        }
        try {
          a->body.append(data, bytes);
        } catch (...) {
          a->caught = std::current_exception();
          return 0;
        }
        return bytes;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
        auto* a = static_cast<Answer*>(user);
        a->began = true;
        return TakeHeaderLine(data, size * count, &a->headers, &a->caught);
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  CURLcode code = curl_easy_perform(c);
  // Out of libcurl, an allocation failure goes on as any other does.
  if (answer.caught) std::rethrow_exception(answer.caught);
  if (answer.refused_coding || (code == CURLE_OK && !answer.headers.codings.empty())) {
    *error = CodedAnswer(answer.headers);
    return GetOutcome::kFailed;
  }
  if (code != CURLE_OK) {
    if (answer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      *error = "The answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response->status);
      return GetOutcome::kTooLarge;
    }
    *error = Describe(c, code, error_buffer, proxy);
    bool refused_before_sending = code == CURLE_URL_MALFORMAT ||
                                  code == CURLE_UNSUPPORTED_PROTOCOL ||
                                  code == CURLE_OUT_OF_MEMORY;
    if (!answer.began && !refused_before_sending) return GetOutcome::kNoConnection;
    return GetOutcome::kFailed;
  }
  response->body = std::move(answer.body);
  response->framed = LengthFramed(answer.headers);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response->status);
  return GetOutcome::kAnswered;
}

}  // namespace fetch
