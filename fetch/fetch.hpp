// HTTPS for both programs, on libcurl: file downloads and GET requests.
//
// Every transfer verifies the server's certificate against the platform's
// default trust store, speaks HTTPS only (redirects included, at most 10
// followed), honours https_proxy and no_proxy, must connect within 30 seconds
// and fails when nothing arrives for 120 seconds. Downloads fail on an error
// status from the server and, when the answer carries X-Checksum-Sha256, on
// a body whose SHA-256 differs from it. Every failure comes with a
// description.
#ifndef FETCH_FETCH_HPP_
#define FETCH_FETCH_HPP_

#include <string>
#include <utility>
#include <vector>

namespace fetch {

// Streams the body of url into the open file fd, drawing a progress line on
// standard output when that is a terminal. With sync, the file is flushed to
// disk before returning. Returns false with *error set on failure; fd then
// holds whatever part arrived.
bool FetchToFd(const std::string& url, int fd, bool sync, std::string* error);

// Fetches url into the file at path, created or emptied. On failure the file
// is removed and false is returned with *error set.
bool DownloadToFile(const std::string& url, const std::string& path, std::string* error);

// Fetches url into folder (with or without its trailing "/") under
// StoredName(url) and sets *path to the stored file's full path. Returns
// false with *error set (the partial file removed).
bool DownloadToFolder(const std::string& url, const std::string& folder, std::string* path,
                      std::string* error);

// The file name a download of url is stored under: the last segment of the
// address's path, query and fragment dropped (and anything from a NUL on,
// where the address ends for libcurl), taken as it stands. "download" when
// that segment is empty, "." or "..", so the name never leaves its folder.
std::string StoredName(const std::string& url);

struct Response {
  long status = 0;
  std::string body;
};

// GET url with the query parameters URL-encoded and appended, and headers
// given as "Name: value". Returns true when an answer arrived, its status
// and body in *response: the status is not judged, so an error status with
// a body is an answer. Otherwise returns false with *error set and, when
// no_connection is given, *no_connection true when no answer began
// (resolution, connection, proxy or TLS failed) and false for any other
// failure (an address refused before sending, redirects, a cut-off body).
bool HttpGet(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query,
             const std::vector<std::string>& headers, Response* response, std::string* error,
             bool* no_connection = nullptr);

}  // namespace fetch

#endif  // FETCH_FETCH_HPP_
