#include "ferrowick/module.hpp"

#include <cstdio>
#include <string>

#include "fetch/fetch.hpp"

extern "C" __attribute__((visibility("default"))) int ferrowick_fetch_to_fd(
    const char* url, int fd, char* error, unsigned long error_size) {
  std::string description;
  try {
    if (fetch::FetchToFd(url, fd, true, &description)) return 0;
  } catch (const std::exception& e) {
    description = e.what();
  }
  if (error_size > 0) std::snprintf(error, error_size, "%s", description.c_str());
  return 1;
}
