// What a transfer's failure is: its description, with a proxy in the way
// named as such, and its kind for callers that retry or ask another server.
// Internal to fetch/.
#ifndef FETCH_FAILURE_HPP_
#define FETCH_FAILURE_HPP_

#include <curl/curl.h>

#include <string>

#include "fetch/fetch.hpp"
#include "fetch/headers.hpp"
#include "fetch/proxy.hpp"

namespace fetch {

// The description of a transfer libcurl ended with code: libcurl's
// (error_buffer's, or its text for code), with a proxy that cannot be
// reached or that refused the tunnel to the server named as such.
std::string Describe(CURL* curl, CURLcode code, const char* error_buffer,
                     const ProxySettings& proxy);

// The cause of an answer refused for its content coding.
std::string CodedAnswer(const AnswerHeaders& headers);

// "HTTP status N".
std::string StatusText(long status);

// True when a final status of status is an answer to keep: 200, or a 304
// where the caller accepts it (it has no body).
bool Answered(long status, bool accept_not_modified);

// The kind of failure a final status that is not an answer to keep is.
FetchOutcome KindOfStatus(long status);

// True when a transfer that libcurl ended with code never reached a server
// (began: a header line of an answer arrived): resolution, connection, the
// proxy or TLS failed, rather than libcurl refusing the address before
// sending anything.
bool NeverConnected(CURL* curl, CURLcode code, bool began);

// The kind of failure of a transfer that libcurl ended with code, for
// NeverConnected's began.
FetchOutcome KindOfFailure(CURL* curl, CURLcode code, bool began);

}  // namespace fetch

#endif  // FETCH_FAILURE_HPP_
