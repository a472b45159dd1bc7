#include "fetch/release_record_fetch.hpp"

#include <utility>

#include "fetch/release_record.hpp"
#include "fetch/signature.hpp"

namespace fetch {

std::string ReleaseRecordUrl(const std::string& build_url) { return build_url + ".release"; }

FetchOutcome FetchReleaseRecord(Session* session, std::string_view origin,
                                const std::string& build_url, std::string* text,
                                std::string* signature, FetchResult* result, std::string* error) {
  const std::string of = "release record of " + std::string(origin) + ": ";
  const std::string url = ReleaseRecordUrl(build_url);
  Response response;
  std::string reason;
  FetchOutcome outcome = GetSmallFile(session, url, &response, result, &reason);
  if (outcome == FetchOutcome::kNotFound) {
    *error = of + "no release record (HTTP status 404)";
    return outcome;
  }
  if (outcome != FetchOutcome::kFetched) {
    *error = of + "cannot fetch " + url + ": " + reason;
    return outcome;
  }
  if (response.body.size() > kMaxReleaseRecordSize) {
    *error = of + "larger than " + std::to_string(kMaxReleaseRecordSize) + " bytes";
    return FetchOutcome::kFailed;
  }
  std::string signature_text;
  outcome = FetchSignatureFile(session, url + ".minisig", &signature_text, result, &reason);
  if (outcome != FetchOutcome::kFetched) {
    *error = of + reason;
    return outcome;
  }
  *text = std::move(response.body);
  *signature = std::move(signature_text);
  return FetchOutcome::kFetched;
}

}  // namespace fetch
