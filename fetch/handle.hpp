// libcurl handles as every transfer has them: the settings and limits they
// are given, the request headers, their reset at the end, and what a
// handle tells once a transfer ended. Internal to fetch/.
#ifndef FETCH_HANDLE_HPP_
#define FETCH_HANDLE_HPP_

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/c_ptr.hpp"
#include "fetch/fetch.hpp"
#include "fetch/headers.hpp"
#include "fetch/proxy.hpp"

namespace fetch {

using CurlPtr = base::CPtr<CURL, curl_easy_cleanup>;
using SlistPtr = base::CPtr<curl_slist, curl_slist_free_all>;

// The two kinds of transfer, each with its own limits (fetch.hpp).
enum class Limits {
  kDownload,  // FetchToFd
  kQuery,     // HttpGet and Session::Get
};

// Readies *curl for a transfer and returns it: opens it when it is null,
// and otherwise sets its options back to libcurl's defaults, its
// connections and caches kept; then gives it the settings every transfer
// shares, the limits of limits, error_buffer, and the proxy settings, which
// it stores in *proxy: the session's, or for each it leaves unset the
// environment's. libcurl is given them rather than left to read them, so
// that a failure can tell whether the proxy was in the way. A session's CA
// file replaces the platform's trust store. Returns null with *error set
// when libcurl cannot start.
CURL* Ready(CurlPtr* curl, Limits limits, const SessionSettings& settings, char* error_buffer,
            ProxySettings* proxy, std::string* error);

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

// Sets *list to the header every request sends, Accept-Encoding: identity
// (every answer is stored or read byte for byte as sent, so none may come
// compressed), then headers ("Name: value" each). Returns false with *error
// set when libcurl cannot hold them.
bool HeaderList(const std::vector<std::string>& headers, SlistPtr* list, std::string* error);

// The final answer's status; 0 when none arrived.
long ResponseStatus(CURL* curl);

// The host of the address the transfer was at last (after redirects); ""
// when libcurl cannot tell.
std::string LastHost(CURL* curl);

// The wait the final answer's Retry-After asks for, in seconds from now, as
// libcurl read it (CURLINFO_RETRY_AFTER): nothing when headers, the final
// answer's, hold none; a date already past is 0, and a delta too large for
// libcurl INT64_MAX.
std::optional<std::int64_t> RetryAfter(CURL* curl, const AnswerHeaders& headers);

}  // namespace fetch

#endif  // FETCH_HANDLE_HPP_
