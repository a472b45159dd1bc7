// The fetch of a signature file: a small GET whose answer must be whole.
#include <string>
#include <utility>

#include "fetch/fetch.hpp"
#include "fetch/signature_format.hpp"

namespace fetch {

// Runs the fetch on a session that lives for this one call. Every outcome other than kFetched
// becomes false, so a missing file and a failed transfer differ here only in the text of *error.
bool FetchSignatureFile(const std::string& signature_url, std::string* text, std::string* error) {
  Session session;
  return FetchSignatureFile(&session, signature_url, text, nullptr, error) ==
         FetchOutcome::kFetched;
}

FetchOutcome GetSmallFile(Session* session, const std::string& url, Response* response,
                          FetchResult* result, std::string* reason) {
  FetchOutcome outcome = session->Get(url, response, reason);
  // A caller that wants only the body passes null. Otherwise the result is filled before the
  // outcome is looked at, so the status and retry_after that Get left in the response reach the
  // caller after a failure too.
  if (result) {
    *result = FetchResult();
    result->http_status = response->status;
    result->retry_after = response->retry_after;
  }
  return outcome;
}

FetchOutcome FetchSignatureFile(Session* session, const std::string& signature_url,
                                std::string* text, FetchResult* result, std::string* error) {
  Response response;
  std::string reason;
  FetchOutcome outcome = GetSmallFile(session, signature_url, &response, result, &reason);
  // Kept apart from the other failures so that the caller can tell a file that does not exist from
  // one that could not be fetched.
  if (outcome == FetchOutcome::kNotFound) {
    *error = "signature: no signature file (HTTP status 404)";
    return outcome;
  }
  if (outcome != FetchOutcome::kFetched) {
    *error = "signature: cannot fetch " + signature_url + ": " + reason;
    return outcome;
  }
  // Nothing else proves a signature file whole.
  if (!response.framed) {
    *error = "signature: cannot fetch " + signature_url +
             ": the answer has neither a Content-Length nor chunked encoding, so a signature "
             "file cut short would pass for whole";
    return FetchOutcome::kFailed;
  }
  // This is the same bound that ParseSignature applies. *text is assigned only after it, so every
  // failure leaves the caller's string as it was.
  if (response.body.size() > kMaxSignatureFileSize) {
    *error = "signature: the signature file is larger than " +
             std::to_string(kMaxSignatureFileSize) + " bytes";
    return FetchOutcome::kFailed;
  }
  *text = std::move(response.body);
  return FetchOutcome::kFetched;
}

}  // namespace fetch
