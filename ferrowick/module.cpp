#include "ferrowick/module.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "fetch/fetch.hpp"

namespace {

// Copies text into the caller's buffer, cut to fit.
void CopyOut(const char* text, char* error, unsigned long error_size) {
  if (error_size > 0) std::snprintf(error, error_size, "%s", text);
}

}  // namespace

// Nothing may leave through the C caller: every exception, whatever its
// type, becomes a failure with a description.
extern "C" __attribute__((visibility("default"))) int ferrowick_fetch_to_fd(
    const char* url, int fd, char* error, unsigned long error_size) {
  try {
    std::string description;
    if (fetch::FetchToFd(url, fd, true, &description)) return 0;
    CopyOut(description.c_str(), error, error_size);
  } catch (const std::exception& e) {
    CopyOut(e.what(), error, error_size);
  } catch (...) {
    CopyOut("The download failed with an unknown exception", error, error_size);
  }
  return 1;
}
