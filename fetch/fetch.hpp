// HTTPS for both programs, on libcurl: file downloads, GET requests and
// signature files.
//
// Every transfer verifies the server's certificate against the platform's
// default trust store, speaks HTTPS only (redirects included, at most 10
// followed), honours https_proxy and no_proxy, and runs within the time
// limits below. Of the environment it reads nothing else: OpenSSL starts
// without its configuration file (OPENSSL_CONF), libcurl without a key log
// (SSLKEYLOGFILE). Every request asks for the body as it is
// (Accept-Encoding: identity), and an answer coded all the same
// (Content-Encoding gzip, br, ...) is refused, naming the coding. Downloads
// fail on any final status but 200, when the answer carries
// X-Checksum-Sha256, on a body whose SHA-256 differs from it, and on a body
// whose length the answer does not frame (see FetchOptions). Every failure
// comes with a description; a proxy that cannot be reached or refuses the
// tunnel to the server is named as the proxy. A Session carries transfers
// over one handle, so that they share its connections, and may give them a
// proxy and a trust store of their own.
#ifndef FETCH_FETCH_HPP_
#define FETCH_FETCH_HPP_

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/c_ptr.hpp"
#include "fetch/blake2b.hpp"
#include "fetch/naming.hpp"

namespace fetch {

// The limits of every transfer, fixed at build time.
//
// Each must connect (TLS handshake included) within kConnectTimeoutSeconds.
//
// A transfer fails once its rate has stayed under kMinimumBytesPerSecond for
// kStallSeconds in a row (libcurl's low-speed rule, which measures the rate
// over the last five seconds, checked every second), waiting for the answer
// included. 1 KiB/s is well under the slowest links still in use (a
// 56 kbit/s modem or GPRS carries 5 to 7 KiB/s), so a slow link passes,
// and a short stall on a fast one too, while a server that trickles a few
// bytes a second, or sends nothing, is cut off after two minutes. Downloads
// have no overall limit, as a bundle on a slow link may rightly take hours;
// a server that keeps just above the rate can therefore still make a large
// download last long.
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kMinimumBytesPerSecond = 1024;
inline constexpr long kStallSeconds = 120;

// HttpGet serves the controller's and the gateway's JSON answers, which are
// small and quick: the whole exchange (connection, redirects, body) must end
// within kQueryTimeoutSeconds, and a body longer than kMaxAnswerBytes is
// refused. A real answer is a few KiB; the cap keeps a hostile server from
// filling memory.
inline constexpr long kQueryTimeoutSeconds = 60;
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// What a download sends besides the GET itself, and what it does with the
// file.
struct FetchOptions {
  std::vector<std::string> headers;  // request headers, "Name: value"
  // A 304 (Not Modified) is success too: nothing is written and the
  // checksum is not looked at. For a caller that sent a conditional request.
  bool accept_not_modified = false;
  Blake2bDigest* blake2b = nullptr;  // when set, receives the body's BLAKE2b-512
  bool sync = false;                 // flush the file to disk before returning
  // An HTTP/1 answer with neither Content-Length nor chunked encoding ends
  // wherever the connection does, so a body cut short would pass for whole:
  // such a body is refused unless its announced checksum matches, or unless
  // the caller proves it whole itself, by a signature it verifies before the
  // file is used (set only then).
  bool proven_whole_by_caller = false;
  // A body whose length the answer announces must fit in the free space of
  // fd's file system (fetch/space.hpp's FreeBytes: the blocks left to all,
  // never root's reserve), checked before its first byte is written, and a
  // body without one may not pass what was free then as it arrives:
  // otherwise the download fails as kNoSpace, giving the figures.
  bool check_space = false;
  // The most bytes the body may have (0: no bound): a longer announced
  // length is refused before the body, a body without one where it passes
  // the bound, both as kFailed (a refusal of the answer, not a full disk).
  std::uint64_t max_size = 0;
};

// What the final answer (after redirects) said besides its body.
struct FetchResult {
  bool not_modified = false;                 // a 304, only with accept_not_modified
  std::optional<std::string> etag;           // its ETag, exactly as sent
  std::optional<std::string> last_modified;  // its Last-Modified, exactly as sent
  // Filled on failure too. The final answer's status; 0 when none arrived.
  long http_status = 0;
  // The wait its Retry-After asks for, in seconds from now, as libcurl
  // reads it; nothing when it has none.
  std::optional<std::int64_t> retry_after;
};

// How a transfer through a Session ended, for callers that retry a failure
// or ask another server.
enum class FetchOutcome {
  kFetched,          // the answer was taken
  kNoConnection,     // no answer began: resolution, connection, proxy (its
                     // refusal of the tunnel included) or TLS failed
  kTimedOut,         // the connection or the answer stalled past its limit
  kServerError,      // the final answer is a 5xx
  kTooManyRequests,  // the final answer is a 429
  kNotFound,         // the final answer is a 404
  kNoSpace,          // the file system is full (ENOSPC, EDQUOT) or has no
                     // room for the length announced (check_space)
  kFailed,           // any other failure
};

// Streams the body of url into the open file fd, drawing a progress line on
// standard output when that is a terminal. Only a final status of 200 (or
// 304 where options accept it) is an answer: any other is a failure whose
// description names it ("HTTP status 204"), the body unwritten. With
// options.blake2b, the body is hashed with BLAKE2b-512 as it streams and the
// digest stored there (not hashed otherwise); with options.sync, the file is
// flushed to disk before returning. A 304 accepted leaves fd untouched and
// checks no checksum, coding or length. Returns true with *result filled (result may be null
// for a caller that needs none of it); returns false with *error set on
// failure, fd then holding whatever part arrived.
bool FetchToFd(const std::string& url, int fd, const FetchOptions& options, FetchResult* result,
               std::string* error);

struct Response {
  long status = 0;
  std::string body;
  // The answer framed the body's length (HTTP/2, Content-Length or chunked
  // encoding), so that a body cut short would have failed the GET.
  bool framed = false;
  // The wait its Retry-After asks for, in seconds from now, as libcurl
  // reads it; nothing when it has none.
  std::optional<std::int64_t> retry_after;
};

// What the transfers of a session take in place of the environment's proxy
// settings and the platform's trust store. Each that is unset leaves its
// part as a transfer without a session has it: the proxy and the no_proxy
// list of the environment (fetch/proxy.hpp), the platform's trust store.
struct SessionSettings {
  std::optional<std::string> proxy;     // "": no proxy
  std::optional<std::string> no_proxy;  // the hosts reached without it
  std::optional<std::string> ca_file;   // the only certificates trusted (PEM)
  // When set, the moment by which every transfer of the session ends (a
  // time-out, kTimedOut), its own limits aside: one that begins later
  // times out at once.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One libcurl handle for a run of transfers, so that a transfer to a host
// an earlier one reached goes over the same connection (one TLS handshake
// and, behind a proxy, one CONNECT), the handle's connection cache being
// kept between transfers. Each transfer starts from the handle's defaults
// and takes its own limits. Move-only; not for two threads at once.
class Session {
 public:
  explicit Session(SessionSettings settings = {});
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // fetch::FetchToFd over the session. Returns kFetched when that would
  // return true; otherwise the failure's kind, *error set and result's
  // http_status and retry_after filled.
  FetchOutcome FetchToFd(const std::string& url, int fd, const FetchOptions& options,
                         FetchResult* result, std::string* error);

  // A GET of a small file (a signature file) over the session, within
  // HttpGet's limits, without a query. Returns kFetched with *response
  // filled for a 200; for any other answer, its status's kind (kNotFound,
  // kTooManyRequests, kServerError, kFailed) with response's status and
  // retry_after set and *error "HTTP status N"; without an answer,
  // kNoConnection, kTimedOut or kFailed (a body past kMaxAnswerBytes among
  // them) with *error set.
  FetchOutcome Get(const std::string& url, Response* response, std::string* error);

 private:
  SessionSettings settings_;
  base::CPtr<CURL, curl_easy_cleanup> curl_;
};

// Fetches the signature file of an artifact, signature_url (SignatureUrl of
// the artifact's address, fetch/naming.hpp), into *text: only a 200 answer
// of at most kMaxSignatureFileSize bytes (fetch/signature_format.hpp) whose
// length the answer frames. Returns false with *error set to a one-line
// description beginning "signature: " (a 404 is "signature: no signature
// file (HTTP status 404)"). Checking it is fetch/signature.hpp's.
bool FetchSignatureFile(const std::string& signature_url, std::string* text, std::string* error);

// FetchSignatureFile over session, for a caller that tells kinds of failure
// apart: returns kFetched where that returns true, and otherwise the
// failure's kind (a signature file that is not framed or too large is
// kFailed), *error set alike, and result's http_status and retry_after
// filled.
FetchOutcome FetchSignatureFile(Session* session, const std::string& signature_url,
                                std::string* text, FetchResult* result, std::string* error);

// A small file's GET over session (a signature file, a release record):
// Session::Get of url into *response, with result's http_status and
// retry_after filled from the answer (result may be null). Returns Get's
// outcome, *reason set as Get sets it.
FetchOutcome GetSmallFile(Session* session, const std::string& url, Response* response,
                          FetchResult* result, std::string* reason);

// How a GET ended, for callers that treat kinds of failure apart.
enum class GetOutcome {
  kAnswered,      // an answer arrived, whatever its status
  kNoConnection,  // no answer began: resolution, connection, proxy (its
                  // refusal of the tunnel included) or TLS failed
  kTooLarge,      // the body is longer than kMaxAnswerBytes
  kFailed,        // any other failure: an address refused before sending,
                  // redirects, a cut-off body, a coded answer, the time limit
};

// GET url with the query parameters URL-encoded and appended, and headers
// given as "Name: value", within kQueryTimeoutSeconds. Returns kAnswered
// with the answer's status and body in *response: the status is not judged,
// so an error status with a body is an answer. Any other outcome comes with
// *error set; with kTooLarge, response->status holds the answer's status,
// and no body. Like any function that allocates, throws std::bad_alloc when
// memory runs out, for the body and the header lines too (never through
// libcurl).
GetOutcome HttpGet(const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& query,
                   const std::vector<std::string>& headers, Response* response, std::string* error);

}  // namespace fetch

#endif  // FETCH_FETCH_HPP_
