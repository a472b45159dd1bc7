// The download code, loaded only when the copy needs a refresh, so that a
// start with a fresh copy loads none of libcurl or OpenSSL.
#ifndef FERROWICK_FETCH_LOADER_HPP_
#define FERROWICK_FETCH_LOADER_HPP_

#include <string>

#include "ferrowick/module.hpp"

namespace ferrowick {

// Opens the download module beside the launcher (see FERROWICK_MODULE_PATH)
// and sets *fetch to its entry point. Run as root, it loads only a regular
// file owned by root that group and others cannot write, checked on the
// open file itself, as for the copy. Returns false with *error set when the
// module cannot be opened or loaded; for a module it refuses, *refused is
// set too and *error is "<module path> must be owned by root and not
// writable by group or others".
bool LoadFetchModule(ferrowick_fetch_fn* fetch, std::string* error, bool* refused);

// Streams url into fd through the module's entry point, hashed, checked
// against X-Checksum-Sha256 and synced. Returns false with *error set when
// the fetch fails; fd then holds whatever part arrived.
bool FetchWithModule(ferrowick_fetch_fn fetch, const std::string& url, int fd,
                     std::string* error);

}  // namespace ferrowick

#endif  // FERROWICK_FETCH_LOADER_HPP_
