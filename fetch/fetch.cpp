#include "fetch/fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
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
#include "fetch/space.hpp"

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

// Gives handle c the settings every transfer shares, the limits of transfer
// and the proxy settings, which it stores in *proxy: the session's, or for
// each it leaves unset the environment's. libcurl is given them rather
// than left to read them, so that a failure can tell whether the proxy was
// in the way. A session's CA file replaces the platform's trust store.
void SetUp(CURL* c, Transfer transfer, const SessionSettings& settings, char* error_buffer,
           ProxySettings* proxy) {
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
  if (settings.proxy) proxy->proxy = *settings.proxy;
  if (settings.no_proxy) proxy->no_proxy = *settings.no_proxy;
  // libcurl copies both; "" is no proxy, and no host reached without one.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
  if (settings.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
}

// Readies *curl for a transfer and returns it: opens it when it is null,
// and otherwise sets its options back to libcurl's defaults, its
// connections and caches kept; then SetUp. Returns null with *error set
// when libcurl cannot start.
CURL* Ready(CurlPtr* curl, Transfer transfer, const SessionSettings& settings, char* error_buffer,
            ProxySettings* proxy, std::string* error) {
  static const bool initialised = StartLibraries();
  if (*curl) {
    curl_easy_reset(curl->get());
  } else if (initialised) {
    curl->reset(curl_easy_init());
  }
  if (!*curl) {
    *error = "Unable to start the HTTPS client";
    return nullptr;
  }
  SetUp(curl->get(), transfer, settings, error_buffer, proxy);
  return curl->get();
}

// Sets a handle's options back to libcurl's defaults when the transfer
// ends, so that none points into the transfer's state once it is gone.
class ResetAtEnd {
 public:
  explicit ResetAtEnd(CURL* curl) : curl_(curl) {}
  ~ResetAtEnd() { curl_easy_reset(curl_); }
  ResetAtEnd(const ResetAtEnd&) = delete;
  ResetAtEnd& operator=(const ResetAtEnd&) = delete;

 private:
  CURL* curl_;
};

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

// The kind of failure a final status that is not an answer to keep is.
FetchOutcome KindOfStatus(long status) {
  if (status == 404) return FetchOutcome::kNotFound;
  if (status == 429) return FetchOutcome::kTooManyRequests;
  if (status >= 500 && status <= 599) return FetchOutcome::kServerError;
  return FetchOutcome::kFailed;
}

// True when a transfer that libcurl ended with code never reached a server
// (began: a header line of an answer arrived): resolution, connection, the
// proxy or TLS failed, rather than libcurl refusing the address before
// sending anything.
bool NeverConnected(CURL* curl, CURLcode code, bool began) {
  long connect_status = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  if (connect_status != 0 && (connect_status < 200 || connect_status > 299)) return true;
  bool refused_before_sending = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
                                code == CURLE_OUT_OF_MEMORY;
  return !began && !refused_before_sending;
}

// The kind of failure of a transfer that libcurl ended with code, for
// NeverConnected's began.
FetchOutcome KindOfFailure(CURL* curl, CURLcode code, bool began) {
  if (code == CURLE_OPERATION_TIMEDOUT) return FetchOutcome::kTimedOut;
  if (NeverConnected(curl, code, began)) return FetchOutcome::kNoConnection;
  return FetchOutcome::kFailed;
}

// The wait headers' Retry-After asks for, in seconds from now.
std::optional<std::int64_t> RetryAfter(const AnswerHeaders& headers) {
  if (!headers.retry_after) return std::nullopt;
  return RetryAfterSeconds(*headers.retry_after, static_cast<std::int64_t>(std::time(nullptr)));
}

// State of one download: the file, why an answer was refused at its first
// body bytes (its status or its coding), the header lines of the answer
// under way, the running digest of the checksum the server announced (only
// when announced before the body), the BLAKE2b-512 digest (only when the
// caller asked for it), an exception caught in a callback, the progress
// line, and whether an answer began and the space check refused its body.
struct Download {
  CURL* curl = nullptr;
  int fd = -1;
  int write_errno = 0;
  bool accept_not_modified = false;
  long refused_status = 0;
  bool refused_coding = false;
  bool check_space = false;
  bool began = false;
  std::string space_error;  // set when the space check refused the body
  bool no_space = false;    // with space_error: the body does not fit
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

// With check_space: true when the body's announced length, if any, fits in
// the free space of the file's file system; otherwise false with
// d->space_error set (and d->no_space, unless the space could not be read).
bool HasRoom(Download* d) {
  curl_off_t announced = -1;
  curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (!d->check_space || announced < 0) return true;
  struct statvfs st;
  if (::fstatvfs(d->fd, &st) != 0)
    return base::ErrnoFailure("Unable to read the free space for the download", errno,
                              &d->space_error);
  d->no_space = !RoomFor(static_cast<std::uint64_t>(announced), FreeBytes(st, ::geteuid() == 0),
                         &d->space_error);
  return !d->no_space;
}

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
    try {
      if (!HasRoom(d)) return 0;
    } catch (...) {
      d->caught = std::current_exception();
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
  d->began = true;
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

// True for the errno values of a file system (or quota) that is full.
bool IsNoSpace(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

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

// HttpGet's GET of full_url (its query in it) on handle c, set up with
// proxy and error_buffer; sets *code to how libcurl ended it.
GetOutcome RunGet(CURL* c, const std::string& full_url, const std::vector<std::string>& headers,
                  const ProxySettings& proxy, const char* error_buffer, Response* response,
                  std::string* error, CURLcode* code_out) {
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
  *code_out = code;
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
    return NeverConnected(c, code, answer.began) ? GetOutcome::kNoConnection : GetOutcome::kFailed;
  }
  response->body = std::move(answer.body);
  response->framed = LengthFramed(answer.headers);
  response->retry_after = RetryAfter(answer.headers);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response->status);
  return GetOutcome::kAnswered;
}

}  // namespace

Session::Session(SessionSettings settings) : settings_(std::move(settings)) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

FetchOutcome Session::FetchToFd(const std::string& url, int fd, const FetchOptions& options,
                                FetchResult* result, std::string* error) {
  FetchResult ignored;
  if (!result) result = &ignored;
  *result = FetchResult();
  char error_buffer[CURL_ERROR_SIZE];
  ProxySettings proxy;
  CURL* c = Ready(&curl_, Transfer::kDownload, settings_, error_buffer, &proxy, error);
  if (!c) return FetchOutcome::kFailed;
  ResetAtEnd reset(c);
  SlistPtr header_list;
  if (!HeaderList(options.headers, &header_list, error)) return FetchOutcome::kFailed;
  Download d;
  d.curl = c;
  d.fd = fd;
  d.accept_not_modified = options.accept_not_modified;
  d.check_space = options.check_space;
  d.digest.reset(EVP_MD_CTX_new());
  if (!d.digest || EVP_DigestInit_ex(d.digest.get(), EVP_sha256(), nullptr) != 1) {
    *error = "Unable to start SHA-256";
    return FetchOutcome::kFailed;
  }
  Blake2b body_hash;
  Blake2bDigest* blake2b = options.blake2b;
  if (blake2b) {
    if (!body_hash.Start(error)) return FetchOutcome::kFailed;
    d.blake2b = &body_hash;
  }
  d.draw_progress = ::isatty(STDOUT_FILENO) == 1;
  d.started = Now();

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
  result->http_status = status;
  result->retry_after = RetryAfter(d.headers);
  if (code != CURLE_OK) {
    if (d.caught) {
      *error = CallbackFailure(d.caught);
      return FetchOutcome::kFailed;
    }
    if (d.refused_status != 0) {
      *error = StatusText(d.refused_status);
      return KindOfStatus(d.refused_status);
    }
    if (d.refused_coding) {
      *error = CodedAnswer(d.headers);
      return FetchOutcome::kFailed;
    }
    if (!d.space_error.empty()) {
      *error = d.space_error;
      return d.no_space ? FetchOutcome::kNoSpace : FetchOutcome::kFailed;
    }
    if (d.write_errno != 0) {
      *error = "Unable to store the download: " + ErrnoText(d.write_errno);
      return IsNoSpace(d.write_errno) ? FetchOutcome::kNoSpace : FetchOutcome::kFailed;
    }
    *error = Describe(c, code, error_buffer, proxy);
    // A proxy's refusal of the tunnel is an error status too, the
    // server's unreached.
    FetchOutcome kind = KindOfFailure(c, code, d.began);
    if (kind == FetchOutcome::kFailed && code == CURLE_HTTP_RETURNED_ERROR)
      return KindOfStatus(status);
    return kind;
  }
  // An answer without a body never reached OnBody's check.
  if (!Answered(status, d.accept_not_modified)) {
    *error = StatusText(status);
    return KindOfStatus(status);
  }
  result->etag = d.headers.etag;
  result->last_modified = d.headers.last_modified;
  if (status == 304) {
    result->not_modified = true;
    return FetchOutcome::kFetched;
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
    return FetchOutcome::kFailed;
  }
  const std::string& announced = d.headers.announced_sha256;
  if (!announced.empty()) {
    if (d.body_started && !d.hashing) {
      *error = "Unable to check the download: its checksum came after the body";
      return FetchOutcome::kFailed;
    }
    std::string actual = HexDigest(d.digest.get());
    if (actual != announced) {
      *error = "Checksum mismatch: expected SHA-256 " + announced + ", received " + actual;
      return FetchOutcome::kFailed;
    }
  } else if (!LengthFramed(d.headers) && !options.proven_whole_by_caller) {
    *error =
        "Unable to tell whether the download is whole: the answer has neither a "
        "Content-Length nor chunked encoding, and no checksum";
    return FetchOutcome::kFailed;
  }
  if (blake2b && !body_hash.Finish(blake2b, error)) return FetchOutcome::kFailed;
  if (options.sync && ::fsync(fd) != 0) {
    int error_number = errno;
    base::ErrnoFailure("Unable to store the download", error_number, error);
    return IsNoSpace(error_number) ? FetchOutcome::kNoSpace : FetchOutcome::kFailed;
  }
  return FetchOutcome::kFetched;
}

FetchOutcome Session::Get(const std::string& url, Response* response, std::string* error) {
  char error_buffer[CURL_ERROR_SIZE];
  ProxySettings proxy;
  CURL* c = Ready(&curl_, Transfer::kQuery, settings_, error_buffer, &proxy, error);
  if (!c) return FetchOutcome::kFailed;
  ResetAtEnd reset(c);
  CURLcode code = CURLE_OK;
  GetOutcome got = RunGet(c, url, {}, proxy, error_buffer, response, error, &code);
  if (got == GetOutcome::kAnswered) {
    if (response->status == 200) return FetchOutcome::kFetched;
    *error = StatusText(response->status);
    return KindOfStatus(response->status);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return FetchOutcome::kTimedOut;
  return got == GetOutcome::kNoConnection ? FetchOutcome::kNoConnection : FetchOutcome::kFailed;
}

bool FetchToFd(const std::string& url, int fd, const FetchOptions& options, FetchResult* result,
               std::string* error) {
  Session session;
  return session.FetchToFd(url, fd, options, result, error) == FetchOutcome::kFetched;
}

GetOutcome HttpGet(const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& query,
                   const std::vector<std::string>& headers, Response* response,
                   std::string* error) {
  char error_buffer[CURL_ERROR_SIZE];
  CurlPtr curl;
  ProxySettings proxy;
  CURL* c = Ready(&curl, Transfer::kQuery, SessionSettings(), error_buffer, &proxy, error);
  if (!c) return GetOutcome::kFailed;
  const std::string full_url = WithQuery(url, query);
  CURLcode code = CURLE_OK;
  return RunGet(c, full_url, headers, proxy, error_buffer, response, error, &code);
}

}  // namespace fetch
