#include "fetch/fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <string_view>

#include "base/c_ptr.hpp"
#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"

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

// The two kinds of transfer, each with its own limits (fetch.hpp).
enum class Transfer {
  kDownload,  // FetchToFd
  kQuery,     // HttpGet
};

// Opens a handle into *curl with the settings every transfer shares and the
// limits of transfer. Returns false with *error set when libcurl cannot
// start.
bool NewHandle(Transfer transfer, char* error_buffer, CurlPtr* curl, std::string* error) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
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
  return true;
}

std::string Describe(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string Trim(std::string text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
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

// State of one download: the file, the status of an answer refused at its
// first body bytes, the checksum the server announced, the running digest
// (only when a checksum was announced before the body), the BLAKE2b-512
// digest (only when the caller asked for it) and the progress
// line.
struct Download {
  CURL* curl = nullptr;
  int fd = -1;
  int write_errno = 0;
  bool accept_not_modified = false;
  long refused_status = 0;
  DigestPtr digest;
  Blake2b* blake2b = nullptr;
  std::string announced_sha256;
  FetchResult* result = nullptr;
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
    d->body_started = true;
    d->hashing = !d->announced_sha256.empty();
  }
  if (!WriteAll(d->fd, std::string_view(data, bytes))) {
    d->write_errno = errno;
    return 0;
  }
  if (d->hashing) EVP_DigestUpdate(d->digest.get(), data, bytes);
  if (d->blake2b) d->blake2b->Update(std::string_view(data, bytes));
  return bytes;
}

// Keeps the X-Checksum-Sha256, ETag and Last-Modified of the last response
// (redirects each start a new one).
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t bytes = size * count;
  std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    d->announced_sha256.clear();
    d->result->etag.reset();
    d->result->last_modified.reset();
    return bytes;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return bytes;
  std::string name = Lower(line.substr(0, colon));
  if (name == "x-checksum-sha256") d->announced_sha256 = Lower(Trim(line.substr(colon + 1)));
  if (name == "etag") d->result->etag = Trim(line.substr(colon + 1));
  if (name == "last-modified") d->result->last_modified = Trim(line.substr(colon + 1));
  return bytes;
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

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  if (now > 0) DrawProgress(d, total, now, false);
  return 0;
}

std::string HexDigest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return base::HexText(digest, length);
}

// Sets *list to headers ("Name: value" each). Returns false with *error set
// when libcurl cannot hold them.
bool HeaderList(const std::vector<std::string>& headers, SlistPtr* list, std::string* error) {
  for (const std::string& header : headers) {
    curl_slist* grown = curl_slist_append(list->get(), header.c_str());
    if (!grown) {
      *error = "Unable to set the request headers";
      return false;
    }
    list->release();
    list->reset(grown);
  }
  return true;
}

}  // namespace

bool FetchToFd(const std::string& url, int fd, const FetchOptions& options, FetchResult* result,
               std::string* error) {
  FetchResult ignored;
  if (!result) result = &ignored;
  char error_buffer[CURL_ERROR_SIZE];
  CurlPtr curl;
  if (!NewHandle(Transfer::kDownload, error_buffer, &curl, error)) return false;
  SlistPtr header_list;
  if (!HeaderList(options.headers, &header_list, error)) return false;
  *result = FetchResult();
  Download d;
  d.curl = curl.get();
  d.fd = fd;
  d.result = result;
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
    if (d.refused_status != 0)
      *error = StatusText(d.refused_status);
    else if (d.write_errno != 0)
      *error = "Unable to store the download: " + ErrnoText(d.write_errno);
    else
      *error = Describe(code, error_buffer);
    return false;
  }
  // An answer without a body never reached OnBody's check.
  if (!Answered(status, d.accept_not_modified)) {
    *error = StatusText(status);
    return false;
  }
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
  if (!d.announced_sha256.empty()) {
    if (d.body_started && !d.hashing) {
      *error = "Unable to check the download: its checksum came after the body";
      return false;
    }
    std::string actual = HexDigest(d.digest.get());
    if (actual != d.announced_sha256) {
      *error = "Checksum mismatch: expected SHA-256 " + d.announced_sha256 + ", received " + actual;
      return false;
    }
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
  if (!NewHandle(Transfer::kQuery, error_buffer, &curl, error)) return GetOutcome::kFailed;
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
    bool began = false;
    bool too_large = false;
    bool out_of_memory = false;
  } answer;
  curl_easy_setopt(c, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // Called from libcurl: nothing may be thrown through it.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
        auto* a = static_cast<Answer*>(user);
        size_t bytes = size * count;
        if (bytes > kMaxAnswerBytes - a->body.size()) {
          a->too_large = true;
          return 0;
        }
        try {
          a->body.append(data, bytes);
        } catch (const std::bad_alloc&) {
          a->out_of_memory = true;
          return 0;
        }
        return bytes;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char*, size_t size, size_t count, void* user) -> size_t {
        static_cast<Answer*>(user)->began = true;
        return size * count;
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  CURLcode code = curl_easy_perform(c);
  // Out of libcurl, the allocation failure goes on as any other does.
  if (answer.out_of_memory) throw std::bad_alloc();
  if (code != CURLE_OK) {
    if (answer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      *error = "The answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response->status);
      return GetOutcome::kTooLarge;
    }
    *error = Describe(code, error_buffer);
    bool refused_before_sending = code == CURLE_URL_MALFORMAT ||
                                  code == CURLE_UNSUPPORTED_PROTOCOL ||
                                  code == CURLE_OUT_OF_MEMORY;
    if (!answer.began && !refused_before_sending) return GetOutcome::kNoConnection;
    return GetOutcome::kFailed;
  }
  response->body = std::move(answer.body);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response->status);
  return GetOutcome::kAnswered;
}

}  // namespace fetch
