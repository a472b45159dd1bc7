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
// Room for a signature file: the largest one fetched
// (fetch::kMaxSignatureFileSize).
#define FERROWICK_FETCH_SIGNATURE_SIZE 4096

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
  // The release keys (QV_RELEASE_PUBLIC_KEYS). Unless null or empty, the
  // body must come with a signature file (<url>.minisig) that one of them
  // verifies, and a 304 counts only when the copy still verifies against
  // the signature kept for it.
  const char* public_keys;
  int copy_fd;                          // the copy in place, open (-1: none)
  const char* copy_signature;           // the signature file kept for it (null: none)
  unsigned long copy_signature_size;
  // out
  int not_modified;  // 1: the answer was a 304 (only when a validator was sent)
  int copy_unverified;  // 1: a 304, refused, as the copy does not verify against its signature
  int has_signature;    // 1: signature holds the body's verified signature file
  long long signature_timestamp;  // with has_signature: its trusted comment's timestamp
  unsigned long signature_size;
  char signature[FERROWICK_FETCH_SIGNATURE_SIZE];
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
// accepts a 304 when a validator was sent. With public keys, first fetches
// the signature file (after the body when validators were sent, as a 304
// needs none) and verifies the body, hashed as it streams, against it for
// the file name that ends the address; any fault is a failure. Returns one
// of the codes above.
int ferrowick_fetch_to_fd(struct ferrowick_fetch_call* call);
using ferrowick_fetch_fn = int (*)(struct ferrowick_fetch_call*);
}

#endif  // FERROWICK_MODULE_HPP_
