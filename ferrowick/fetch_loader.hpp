// The download code, loaded only when the cached copy needs a refresh, so
// that a start with a fresh copy loads none of libcurl or OpenSSL.
#ifndef FERROWICK_FETCH_LOADER_HPP_
#define FERROWICK_FETCH_LOADER_HPP_

#include <string>

namespace ferrowick {

// Opens the download module (beside the launcher: see FERROWICK_MODULE_PATH) and
// streams url into fd, hashed, checked against X-Checksum-Sha256 and synced.
// Returns false with *error set when the module cannot be loaded or the
// fetch fails; fd then holds whatever part arrived.
bool FetchWithModule(const std::string& url, int fd, std::string* error);

}  // namespace ferrowick

#endif  // FERROWICK_FETCH_LOADER_HPP_
