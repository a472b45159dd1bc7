#include "fetch/handle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "fetch/start.hpp"

namespace fetch {
namespace {

using CurlText = base::CPtr<char, curl_free>;
using UrlPtr = base::CPtr<CURLU, curl_url_cleanup>;

constexpr long kMaxRedirects = 10;
// libcurl's receive buffer, and so the size of each write to the file: large,
// so that a fast transfer makes few writes. The profile of the download path
// with it is in docs/performance.md (rows 2 and 3).
constexpr long kBufferSize = 512 * 1024;

// Ends the transfer on c once deadline has passed (1 ms when it has
// already, as 0 would mean no limit), within the query's own limit too.
// Rounded up to the millisecond, so that a transfer the deadline cut ends
// past it and the caller, asking the clock after, sees the deadline passed.
void SetDeadline(CURL* c, Limits limits, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  long left = static_cast<long>(
      std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  if (left < 1) left = 1;
  if (limits == Limits::kQuery) left = std::min(left, kQueryTimeoutSeconds * 1000);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
}

void SetUp(CURL* c, Limits limits, const SessionSettings& settings, char* error_buffer,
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
  if (limits == Limits::kQuery) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kQueryTimeoutSeconds);
    // A length announced beyond the cap is refused before the body; a body
    // without one is cut off where it passes the cap (the memory sink).
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  }
  if (settings.deadline) SetDeadline(c, limits, *settings.deadline);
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

// Appends header ("Name: value") to *list. Returns false when libcurl
// cannot hold it.
bool Append(const char* header, SlistPtr* list) {
  curl_slist* grown = curl_slist_append(list->get(), header);
  if (!grown) return false;
  list->release();
  list->reset(grown);
  return true;
}

}  // namespace

CURL* Ready(CurlPtr* curl, Limits limits, const SessionSettings& settings, char* error_buffer,
            ProxySettings* proxy, std::string* error) {
  if (*curl) {
    curl_easy_reset(curl->get());
  } else if (LibrariesStarted()) {
    curl->reset(curl_easy_init());
  }
  if (!*curl) {
    *error = "Unable to start the HTTPS client";
    return nullptr;
  }
  SetUp(curl->get(), limits, settings, error_buffer, proxy);
  return curl->get();
}

bool HeaderList(const std::vector<std::string>& headers, SlistPtr* list, std::string* error) {
  bool ok = Append("Accept-Encoding: identity", list);
  for (const std::string& header : headers) ok = ok && Append(header.c_str(), list);
  if (!ok) *error = "Unable to set the request headers";
  return ok;
}

long ResponseStatus(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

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

std::optional<std::int64_t> RetryAfter(CURL* curl, const AnswerHeaders& headers) {
  if (!headers.retry_after) return std::nullopt;
  curl_off_t seconds = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK) return std::nullopt;
  // libcurl reads a delta past its range as 0, the same as "now".
  std::string_view value = base::Trim(*headers.retry_after);
  if (seconds == 0 && base::IsDecimalDigits(value) &&
      value.find_first_not_of('0') != std::string_view::npos)
    return std::numeric_limits<std::int64_t>::max();
  return seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

}  // namespace fetch
