/*
 * Writes messages straight to standard output with write(2), bypassing stdio's buffer; the fatal
 * forms then end the process through std::exit, with status 1 even when the message could not be
 * written.
 */
#include "messages.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace reg_common {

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

void WriteMessage(std::string_view text) {
  // Text already buffered by stdio goes out first, so it keeps its place ahead of this direct
  // write.
  std::fflush(stdout);
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void WriteError(std::string_view text) {
  std::string line(kRedErrorPrefix);
  line.append(text);
  WriteMessage(line);
}

void Fatal(std::string_view text) {
  WriteMessage(text);
  std::exit(1);
}

void FatalError(std::string_view text) {
  WriteError(text);
  std::exit(1);
}

std::string ErrnoText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace reg_common
