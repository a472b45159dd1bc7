// The libcurl options that carry the time limits of fetch.hpp, for each kind
// of transfer (pure: it only lists them).
#ifndef FETCH_FETCH_INTERNAL_HPP_
#define FETCH_FETCH_INTERNAL_HPP_

#include <curl/curl.h>

#include <vector>

namespace fetch {

enum class Transfer {
  kDownload,  // FetchToFd and the downloads built on it
  kQuery,     // HttpGet
};

struct CurlLimit {
  CURLoption option;
  long value;
};

// The time-limit options a handle for transfer gets, in the order they are
// set.
std::vector<CurlLimit> LimitOptions(Transfer transfer);

}  // namespace fetch

#endif  // FETCH_FETCH_INTERNAL_HPP_
