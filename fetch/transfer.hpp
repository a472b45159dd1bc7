// One GET on a readied handle (fetch/handle.hpp), its body streamed into a
// sink: a file, written as it arrives and hashed on the way, or memory, up
// to a limit. The libcurl callbacks (body, header lines, progress) and what
// they saw. Internal to fetch/; modelled on curl's tool_cb_wrt.c,
// tool_cb_hdr.c and tool_cb_prg.c.
#ifndef FETCH_TRANSFER_HPP_
#define FETCH_TRANSFER_HPP_

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/c_ptr.hpp"
#include "fetch/blake2b.hpp"
#include "fetch/headers.hpp"
#include "fetch/progress.hpp"

namespace fetch {

// Where the body of the final answer goes: into the file open on fd (a
// file sink, fd >= 0), or appended to *body, refused once it would pass
// limit bytes (a memory sink).
struct Sink {
  int fd = -1;
  std::string* body = nullptr;
  size_t limit = 0;
};

// One transfer: what the caller sets before Perform, then what the
// callbacks saw.
struct Transfer {
  CURL* curl = nullptr;
  Sink sink;
  // Only a final status of 200, or 304 with accept_not_modified, gives a
  // body: libcurl fails an error status (CURLOPT_FAILONERROR), and any
  // other refuses the body at its first byte (refused_status).
  bool only_answers = false;
  bool accept_not_modified = false;
  // A file sink: the body's announced length must fit in the free space of
  // the file's file system (fetch/space.hpp), checked at its first byte.
  bool check_space = false;
  // A file sink: the most bytes its body may have (0: no bound), checked
  // against the announced length at its first byte and as it arrives; and
  // with check_space, the free space its first byte found (room), which it
  // may not pass either.
  std::uint64_t max_body = 0;
  std::uint64_t room = UINT64_MAX;
  std::uint64_t written = 0;
  // A file sink: the SHA-256 digest of the body, taken when the answer
  // announced X-Checksum-Sha256 before the body (StartChecksum first).
  base::CPtr<EVP_MD_CTX, EVP_MD_CTX_free> digest;
  Blake2b* blake2b = nullptr;  // a file sink: the body's BLAKE2b-512, when set
  bool draw_progress = false;  // draw the progress line (a file sink)
  Progress progress;

  AnswerHeaders headers;        // the header lines of the answer under way, then the final one
  bool began = false;           // a header line of an answer arrived
  bool body_started = false;    // the body passed its first byte's checks
  bool hashing = false;         // digest takes the body
  long refused_status = 0;      // the status of a body refused for it
  bool refused_coding = false;  // a body refused for its content coding
  bool too_large = false;       // a memory sink's body passed its limit
  int write_errno = 0;          // a file sink's write failed so
  std::string space_error;      // the space check refused the body (no_space: it does not fit)
  std::string bound_error;      // the body passed max_body
  bool no_space = false;
  std::exception_ptr caught;  // an exception that ended the transfer in a callback
};

// Starts t's SHA-256 digest. Returns false with *error set when OpenSSL
// cannot.
bool StartChecksum(Transfer* t, std::string* error);

// Runs the GET of url with headers ("Name: value", after Accept-Encoding:
// identity) on t->curl, as t says, and sets *code to how libcurl ended it.
// Returns false with *error set, nothing sent, when the headers cannot be
// held.
bool Perform(Transfer* t, const std::string& url, const std::vector<std::string>& headers,
             CURLcode* code, std::string* error);

// The hexadecimal SHA-256 digest of the body t's digest took, ending it.
std::string ChecksumText(Transfer* t);

// Draws t's progress line for the whole body, as libcurl counted it.
void DrawFinalProgress(Transfer* t);

}  // namespace fetch

#endif  // FETCH_TRANSFER_HPP_
