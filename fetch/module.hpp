// The download module the launcher loads with dlopen when its cached copy
// needs a refresh; a C entry so that the launcher needs none of libcurl.
#ifndef QV_FETCH_MODULE_HPP_
#define QV_FETCH_MODULE_HPP_

// The module's file name (the launcher finds it beside its own file).
#define FERROWICK_FETCH_MODULE "ferrowick-fetch.so"
#define FERROWICK_FETCH_SYMBOL "ferrowick_fetch_to_fd"

extern "C" {
// Streams url into fd (see qvfetch::FetchToFd), then syncs it. Returns 0 on
// success; otherwise 1 with the description, cut to fit, in error.
int ferrowick_fetch_to_fd(const char* url, int fd, char* error, unsigned long error_size);
using ferrowick_fetch_fn = int (*)(const char*, int, char*, unsigned long);
}

#endif  // QV_FETCH_MODULE_HPP_
