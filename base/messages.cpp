#include "base/messages.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void StdoutLine(std::string_view text) {
  std::fflush(stdout);
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void StdoutErrorLine(std::string_view text) {
  std::string line(kRedErrorPrefix);
  line.append(text);
  StdoutLine(line);
}

void Fatal(std::string_view text) {
  StdoutLine(text);
  std::exit(1);
}

void FatalError(std::string_view text) {
  StdoutErrorLine(text);
  std::exit(1);
}

std::string ErrnoText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

bool ErrnoFailure(int error_number, std::string* error) {
  *error = ErrnoText(error_number);
  return false;
}

}  // namespace base
