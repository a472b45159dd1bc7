#include "fetch/transfer.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "fetch/failure.hpp"
#include "fetch/handle.hpp"
#include "fetch/space.hpp"

namespace fetch {
namespace {

// The checks of the room for a body at its first byte: its announced
// length, if any, within max_body, and with check_space within the free
// space of the file's file system, which is kept as the room the body may
// take as it arrives. Returns false, with t->bound_error or t->space_error
// set (and t->no_space, unless the space could not be read), otherwise.
bool HasRoom(Transfer* t) {
  curl_off_t announced = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const auto length = static_cast<std::uint64_t>(announced);
  if (announced >= 0 && t->max_body != 0 && length > t->max_body) {
    t->bound_error = PastBound(t->max_body, length);
    return false;
  }
  if (!t->check_space) return true;
  struct statvfs st;
  if (::fstatvfs(t->sink.fd, &st) != 0)
    return base::ErrnoFailure("Unable to read the free space for the download", errno,
                              &t->space_error);
  t->room = FreeBytes(st);
  t->no_space = announced >= 0 && !RoomFor(length, t->room, &t->space_error);
  return !t->no_space;
}

// True when bytes more of a file sink's body stay within its bound and its
// room; otherwise false with t->bound_error or t->space_error set.
bool WithinBounds(Transfer* t, size_t bytes) {
  if (t->max_body != 0 && bytes > t->max_body - t->written) {
    t->bound_error = PastBound(t->max_body, std::nullopt);
    return false;
  }
  if (bytes > t->room - t->written) {
    t->space_error = OutgrewRoom(t->room);
    t->no_space = true;
    return false;
  }
  t->written += bytes;
  return true;
}

// The checks of a body's first byte: its status (only_answers), its coding
// and the room for it (check_space). Returns false, with what refused it
// noted in *t, when the body is not to be taken.
bool StartBody(Transfer* t) {
  if (t->only_answers) {
    long status = ResponseStatus(t->curl);
    if (!Answered(status, t->accept_not_modified)) {
      t->refused_status = status;
      return false;
    }
  }
  if (!t->headers.codings.empty()) {
    t->refused_coding = true;
    return false;
  }
  try {
    if (!HasRoom(t)) return false;
  } catch (...) {
    t->caught = std::current_exception();
    return false;
  }
  t->body_started = true;
  t->hashing = t->digest && !t->headers.announced_sha256.empty();
  return true;
}

// Takes the next bytes of the body into t's sink. Returns false, with why
// noted in *t, when they cannot be taken.
bool TakeBody(Transfer* t, std::string_view bytes) {
  if (t->sink.body) {
    if (bytes.size() > t->sink.limit - t->sink.body->size()) {
      t->too_large = true;
      return false;
    }
    try {
      t->sink.body->append(bytes);
    } catch (...) {
      t->caught = std::current_exception();
      return false;
    }
    return true;
  }
  if (!WithinBounds(t, bytes.size())) return false;
  if (!base::WriteAll(t->sink.fd, bytes)) {
    t->write_errno = errno;
    return false;
  }
  if (t->hashing) EVP_DigestUpdate(t->digest.get(), bytes.data(), bytes.size());
  if (t->blake2b) t->blake2b->Update(bytes);
  return true;
}

// Called from libcurl: nothing may be thrown through it.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (!t->body_started && !StartBody(t)) return 0;
  return TakeBody(t, std::string_view(data, bytes)) ? bytes : 0;
}

// Reads the header lines of each answer (redirects each start a new one).
// An exception is kept in t->caught and ends the transfer (0 bytes taken),
// so that none leaves the callback.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->began = true;
  size_t bytes = size * count;
  try {
    ReadHeaderLine(std::string_view(data, bytes), &t->headers);
  } catch (...) {
    t->caught = std::current_exception();
    return 0;
  }
  return bytes;
}

// Draws the progress line; an exception is kept and ends the transfer.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (now > 0) t->progress.Draw(total, now, false);
  } catch (...) {
    t->caught = std::current_exception();
    return 1;
  }
  return 0;
}

}  // namespace

bool StartChecksum(Transfer* t, std::string* error) {
  t->digest.reset(EVP_MD_CTX_new());
  if (!t->digest || EVP_DigestInit_ex(t->digest.get(), EVP_sha256(), nullptr) != 1)
    return base::Failure("Unable to start SHA-256", error);
  return true;
}

bool Perform(Transfer* t, const std::string& url, const std::vector<std::string>& headers,
             CURLcode* code, std::string* error) {
  SlistPtr header_list;
  if (!HeaderList(headers, &header_list, error)) return false;
  CURL* c = t->curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (t->only_answers) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  if (t->draw_progress) {
    t->progress.Start();
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, t);
  }
  *code = curl_easy_perform(c);
  return true;
}

std::string ChecksumText(Transfer* t) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(t->digest.get(), digest, &length);
  return base::HexText(digest, length);
}

void DrawFinalProgress(Transfer* t) {
  curl_off_t total = 0, now = 0;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  curl_easy_getinfo(t->curl, CURLINFO_SIZE_DOWNLOAD_T, &now);
  t->progress.Draw(total, now, true);
}

}  // namespace fetch
