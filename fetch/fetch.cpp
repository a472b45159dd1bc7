// The transfers of fetch.hpp on the one transfer of fetch/transfer.hpp: a
// download into a file, judged once it ended (status, coding, checksum,
// framing), and a GET into memory.
#include "fetch/fetch.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "base/messages.hpp"
#include "base/temp_file.hpp"
#include "fetch/failure.hpp"
#include "fetch/handle.hpp"
#include "fetch/transfer.hpp"

namespace fetch {
namespace {

using base::ErrnoText;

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

// The outcome of a download that libcurl ended with code (not CURLE_OK) and
// a final status of status, *error set: what the callbacks refused, or
// libcurl's failure.
FetchOutcome FailedDownload(const Transfer& t, CURLcode code, long status, const char* error_buffer,
                            const ProxySettings& proxy, std::string* error) {
  if (t.caught) {
    *error = CallbackFailure(t.caught);
    return FetchOutcome::kFailed;
  }
  if (t.refused_status != 0) {
    *error = StatusText(t.refused_status);
    return KindOfStatus(t.refused_status);
  }
  if (t.refused_coding) {
    *error = CodedAnswer(t.headers);
    return FetchOutcome::kFailed;
  }
  // A body past its bound is a refusal of the answer, whatever the disk.
  if (!t.bound_error.empty()) {
    *error = t.bound_error;
    return FetchOutcome::kFailed;
  }
  if (!t.space_error.empty()) {
    *error = t.space_error;
    return t.no_space ? FetchOutcome::kNoSpace : FetchOutcome::kFailed;
  }
  if (t.write_errno != 0) {
    *error = "Unable to store the download: " + ErrnoText(t.write_errno);
    return base::IsNoSpace(t.write_errno) ? FetchOutcome::kNoSpace : FetchOutcome::kFailed;
  }
  *error = Describe(t.curl, code, error_buffer, proxy);
  // A proxy's refusal of the tunnel is an error status too, the server's
  // unreached.
  FetchOutcome kind = KindOfFailure(t.curl, code, t.began);
  if (kind == FetchOutcome::kFailed && code == CURLE_HTTP_RETURNED_ERROR)
    return KindOfStatus(status);
  return kind;
}

// The checks of a whole body that came with a 200: its coding (an empty
// body, or a coding named in a trailer after the body), its announced
// checksum or else its framing, then its BLAKE2b-512 digest into
// options.blake2b (from body_hash) and, with options.sync, its flush to
// disk. Returns kFetched, or the failure with *error set.
FetchOutcome CheckBody(Transfer* t, int fd, const FetchOptions& options, Blake2b* body_hash,
                       std::string* error) {
  if (!t->headers.codings.empty()) {
    *error = CodedAnswer(t->headers);
    return FetchOutcome::kFailed;
  }
  const std::string& announced = t->headers.announced_sha256;
  if (!announced.empty()) {
    if (t->body_started && !t->hashing) {
      *error = "Unable to check the download: its checksum came after the body";
      return FetchOutcome::kFailed;
    }
    std::string actual = ChecksumText(t);
    if (actual != announced) {
      *error = "Checksum mismatch: expected SHA-256 " + announced + ", received " + actual;
      return FetchOutcome::kFailed;
    }
  } else if (!LengthFramed(t->headers) && !options.proven_whole_by_caller) {
    *error =
        "Unable to tell whether the download is whole: the answer has neither a "
        "Content-Length nor chunked encoding, and no checksum";
    return FetchOutcome::kFailed;
  }
  if (options.blake2b && !body_hash->Finish(options.blake2b, error)) return FetchOutcome::kFailed;
  if (options.sync && ::fsync(fd) != 0) {
    int error_number = errno;
    base::ErrnoFailure("Unable to store the download", error_number, error);
    return base::IsNoSpace(error_number) ? FetchOutcome::kNoSpace : FetchOutcome::kFailed;
  }
  return FetchOutcome::kFetched;
}

// The GET of url into memory on handle c, readied with proxy and
// error_buffer, as HttpGet makes it; sets *code to how libcurl ended it.
GetOutcome RunGet(CURL* c, const std::string& url, const std::vector<std::string>& headers,
                  const ProxySettings& proxy, const char* error_buffer, Response* response,
                  std::string* error, CURLcode* code) {
  std::string body;
  Transfer t;
  t.curl = c;
  t.sink.body = &body;
  t.sink.limit = kMaxAnswerBytes;
  if (!Perform(&t, url, headers, code, error)) return GetOutcome::kFailed;
  // Out of libcurl, an allocation failure goes on as any other does.
  if (t.caught) std::rethrow_exception(t.caught);
  if (t.refused_coding || (*code == CURLE_OK && !t.headers.codings.empty())) {
    *error = CodedAnswer(t.headers);
    return GetOutcome::kFailed;
  }
  if (*code != CURLE_OK) {
    if (t.too_large || *code == CURLE_FILESIZE_EXCEEDED) {
      *error = "The answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
      response->status = ResponseStatus(c);
      return GetOutcome::kTooLarge;
    }
    *error = Describe(c, *code, error_buffer, proxy);
    return NeverConnected(c, *code, t.began) ? GetOutcome::kNoConnection : GetOutcome::kFailed;
  }
  response->body = std::move(body);
  response->framed = LengthFramed(t.headers);
  response->retry_after = RetryAfter(c, t.headers);
  response->status = ResponseStatus(c);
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
  CURL* c = Ready(&curl_, Limits::kDownload, settings_, error_buffer, &proxy, error);
  if (!c) return FetchOutcome::kFailed;
  ResetAtEnd reset(c);
  Transfer t;
  t.curl = c;
  t.sink.fd = fd;
  t.only_answers = true;
  t.accept_not_modified = options.accept_not_modified;
  t.check_space = options.check_space;
  t.max_body = options.max_size;
  t.draw_progress = ::isatty(STDOUT_FILENO) == 1;
  Blake2b body_hash;
  if (options.blake2b) t.blake2b = &body_hash;
  CURLcode code = CURLE_OK;
  if (!StartChecksum(&t, error) || (options.blake2b && !body_hash.Start(error)) ||
      !Perform(&t, url, options.headers, &code, error))
    return FetchOutcome::kFailed;
  long status = ResponseStatus(c);
  result->http_status = status;
  result->retry_after = RetryAfter(c, t.headers);
  if (code != CURLE_OK) return FailedDownload(t, code, status, error_buffer, proxy, error);
  // An answer without a body never reached the body's first checks.
  if (!Answered(status, options.accept_not_modified)) {
    *error = StatusText(status);
    return KindOfStatus(status);
  }
  result->etag = t.headers.etag;
  result->last_modified = t.headers.last_modified;
  result->not_modified = status == 304;
  if (result->not_modified) return FetchOutcome::kFetched;
  if (t.draw_progress) DrawFinalProgress(&t);
  return CheckBody(&t, fd, options, &body_hash, error);
}

FetchOutcome Session::Get(const std::string& url, Response* response, std::string* error) {
  char error_buffer[CURL_ERROR_SIZE];
  ProxySettings proxy;
  CURL* c = Ready(&curl_, Limits::kQuery, settings_, error_buffer, &proxy, error);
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
  CURL* c = Ready(&curl, Limits::kQuery, SessionSettings(), error_buffer, &proxy, error);
  if (!c) return GetOutcome::kFailed;
  CURLcode code = CURLE_OK;
  return RunGet(c, WithQuery(url, query), headers, proxy, error_buffer, response, error, &code);
}

}  // namespace fetch
