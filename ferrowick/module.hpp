// The download module the launcher loads with dlopen when the copy needs a
// refresh; a C entry so that the launcher needs none of libcurl. The entry
// lets no exception out.
#ifndef FERROWICK_MODULE_HPP_
#define FERROWICK_MODULE_HPP_

// The entry point's name, for dlsym. The module's path is in the generated
// ferrowick/module_path.hpp.
#define FERROWICK_FETCH_SYMBOL "ferrowick_fetch_to_fd"

extern "C" {
// Streams url into fd (see fetch::FetchToFd), then syncs it. Returns 0 on
// success; otherwise 1 with the description, cut to fit, in error.
int ferrowick_fetch_to_fd(const char* url, int fd, char* error, unsigned long error_size);
using ferrowick_fetch_fn = int (*)(const char*, int, char*, unsigned long);
}

#endif  // FERROWICK_MODULE_HPP_
