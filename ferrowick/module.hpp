// The download module the launcher loads with dlopen when the copy needs a
// refresh; a C entry so that the launcher needs none of libcurl. The entry
// lets no exception out.
#ifndef FERROWICK_MODULE_HPP_
#define FERROWICK_MODULE_HPP_

// The entry point's name, for dlsym. The module's path is in the generated
// ferrowick/module_path.hpp.
#define FERROWICK_FETCH_SYMBOL "ferrowick_fetch_to_fd"

extern "C" {

// Room for one validator (ETag or Last-Modified) or a failure's description,
// terminating NUL included. A validator that does not fit is reported as
// absent: the next refresh is then a full one.
#define FERROWICK_FETCH_TEXT_SIZE 1024

// One fetch: what the launcher asks (in) and what the module answers (out).
// The launcher sets size to sizeof(struct ferrowick_fetch_call); a module
// built with another layout reads nothing else and returns
// FERROWICK_FETCH_MISMATCH.
struct ferrowick_fetch_call {
  unsigned long size;
  // in
  const char* url;
  int fd;                         // the open temporary file the body goes to
  const char* if_none_match;      // sent as If-None-Match unless null
  const char* if_modified_since;  // sent as If-Modified-Since unless null
  // out
  int not_modified;  // 1: the answer was a 304 (only when a validator was sent)
  int has_etag;      // 1: etag holds the answer's ETag, exactly as sent
  int has_last_modified;
  char etag[FERROWICK_FETCH_TEXT_SIZE];
  char last_modified[FERROWICK_FETCH_TEXT_SIZE];
  char error[FERROWICK_FETCH_TEXT_SIZE];  // the description of a failure, cut to fit
};

#define FERROWICK_FETCH_OK 0
#define FERROWICK_FETCH_FAILED 1    // error is set
#define FERROWICK_FETCH_MISMATCH 2  // size differs: nothing else read or written

// Streams call->url into call->fd (see fetch::FetchToFd) and syncs it, or
// accepts a 304 when a validator was sent. Returns one of the codes above.
int ferrowick_fetch_to_fd(struct ferrowick_fetch_call* call);
using ferrowick_fetch_fn = int (*)(struct ferrowick_fetch_call*);
}

#endif  // FERROWICK_MODULE_HPP_
