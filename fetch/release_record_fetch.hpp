// The release record of a build and its signature, fetched from one origin
// over the refresh's session, before the build: the bytes only, which
// fetch/release_record.hpp verifies and judges.
#ifndef FETCH_RELEASE_RECORD_FETCH_HPP_
#define FETCH_RELEASE_RECORD_FETCH_HPP_

#include <string>
#include <string_view>

#include "fetch/fetch.hpp"

namespace fetch {

// The address of the release record of the build at build_url.
std::string ReleaseRecordUrl(const std::string& build_url);

// Fetches ReleaseRecordUrl(build_url) into *text and its signature (that
// address followed by ".minisig") into *signature over session, one after
// the other: each only a 200 answer of at most 4096 bytes; the signature's
// length must be framed (FetchSignatureFile), the record's need not, as
// its signature proves it whole. Returns kFetched, or the first failure's
// kind (a 404 of either is kNotFound) with *error set to a line beginning
// "release record of <origin>: " and result's http_status and retry_after
// those of the answer that failed.
FetchOutcome FetchReleaseRecord(Session* session, std::string_view origin,
                                const std::string& build_url, std::string* text,
                                std::string* signature, FetchResult* result, std::string* error);

}  // namespace fetch

#endif  // FETCH_RELEASE_RECORD_FETCH_HPP_
