#include "fetch/failure.hpp"

#include "base/text.hpp"
#include "fetch/handle.hpp"

namespace fetch {
namespace {

// True when the last connection of the transfer was to be made to the
// proxy: one is set and the no_proxy list does not name the host.
bool ThroughProxy(CURL* curl, const ProxySettings& proxy) {
  return !proxy.proxy.empty() && !BypassesProxy(proxy.no_proxy, LastHost(curl));
}

// The status of the proxy's answer to CONNECT; 0 when none came.
long ConnectStatus(CURL* curl) {
  long connect_status = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  return connect_status;
}

}  // namespace

std::string Describe(CURL* curl, CURLcode code, const char* error_buffer,
                     const ProxySettings& proxy) {
  // libcurl's messages may carry the proxy's whole address ("Unsupported
  // proxy syntax '...'"), its name and password included.
  std::string text = base::WithoutUserInfo(
      error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code), proxy.proxy);
  long connect_status = ConnectStatus(curl);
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

std::string CodedAnswer(const AnswerHeaders& headers) {
  return "The answer is coded (Content-Encoding: " + CodingsText(headers) +
         "), though only identity was accepted";
}

std::string StatusText(long status) { return "HTTP status " + std::to_string(status); }

bool Answered(long status, bool accept_not_modified) {
  return status == 200 || (accept_not_modified && status == 304);
}

FetchOutcome KindOfStatus(long status) {
  if (status == 404) return FetchOutcome::kNotFound;
  if (status == 429) return FetchOutcome::kTooManyRequests;
  if (status >= 500 && status <= 599) return FetchOutcome::kServerError;
  return FetchOutcome::kFailed;
}

bool NeverConnected(CURL* curl, CURLcode code, bool began) {
  long connect_status = ConnectStatus(curl);
  if (connect_status != 0 && (connect_status < 200 || connect_status > 299)) return true;
  bool refused_before_sending = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
                                code == CURLE_OUT_OF_MEMORY;
  return !began && !refused_before_sending;
}

FetchOutcome KindOfFailure(CURL* curl, CURLcode code, bool began) {
  if (code == CURLE_OPERATION_TIMEDOUT) return FetchOutcome::kTimedOut;
  if (NeverConnected(curl, code, began)) return FetchOutcome::kNoConnection;
  return FetchOutcome::kFailed;
}

}  // namespace fetch
