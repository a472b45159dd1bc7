#include "ferrowick/module.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "fetch/fetch.hpp"

namespace {

// Copies text into one of the call's buffers, cut to fit.
void CopyOut(const char* text, char (&out)[FERROWICK_FETCH_TEXT_SIZE]) {
  std::snprintf(out, sizeof out, "%s", text);
}

// Copies a validator into out and returns 1, or returns 0 when there is none
// or it does not fit whole.
int CopyValidator(const std::optional<std::string>& value, char (&out)[FERROWICK_FETCH_TEXT_SIZE]) {
  if (!value || value->size() >= sizeof out) return 0;
  CopyOut(value->c_str(), out);
  return 1;
}

int Fetch(ferrowick_fetch_call* call) {
  fetch::FetchOptions options;
  if (call->if_none_match) options.headers.push_back(std::string("If-None-Match: ") + call->if_none_match);
  if (call->if_modified_since)
    options.headers.push_back(std::string("If-Modified-Since: ") + call->if_modified_since);
  options.accept_not_modified = !options.headers.empty();
  fetch::FetchResult result;
  std::string description;
  if (!fetch::FetchToFd(call->url, call->fd, true, options, &result, &description)) {
    CopyOut(description.c_str(), call->error);
    return FERROWICK_FETCH_FAILED;
  }
  call->not_modified = result.not_modified ? 1 : 0;
  call->has_etag = CopyValidator(result.etag, call->etag);
  call->has_last_modified = CopyValidator(result.last_modified, call->last_modified);
  return FERROWICK_FETCH_OK;
}

}  // namespace

// Nothing may leave through the C caller: every exception, whatever its
// type, becomes a failure with a description.
extern "C" __attribute__((visibility("default"))) int ferrowick_fetch_to_fd(
    ferrowick_fetch_call* call) {
  if (call->size != sizeof(ferrowick_fetch_call)) return FERROWICK_FETCH_MISMATCH;
  call->not_modified = call->has_etag = call->has_last_modified = 0;
  call->error[0] = '\0';
  try {
    return Fetch(call);
  } catch (const std::exception& e) {
    CopyOut(e.what(), call->error);
  } catch (...) {
    CopyOut("The download failed with an unknown exception", call->error);
  }
  return FERROWICK_FETCH_FAILED;
}
