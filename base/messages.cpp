#include "base/messages.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/io.hpp"

namespace base {

namespace {

// Writes text and a line feed to fd in one write.
void WriteLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  WriteAll(fd, line);
}

}  // namespace

void StdoutLine(std::string_view text) {
  std::fflush(stdout);
  WriteLine(STDOUT_FILENO, text);
}

// Standard C error output is unbuffered: nothing of it waits to be flushed.
void StderrLine(std::string_view text) { WriteLine(STDERR_FILENO, text); }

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

bool Failure(std::string text, std::string* error) {
  *error = std::move(text);
  return false;
}

bool ErrnoFailure(std::string_view context, int error_number, std::string* error) {
  std::string text(context);
  text.append(": ").append(ErrnoText(error_number));
  return Failure(std::move(text), error);
}

bool ErrnoFailure(std::string_view what, std::string_view name, int error_number,
                  std::string* error) {
  std::string text(what);
  text.append(" ").append(name).append(": ").append(ErrnoText(error_number));
  return Failure(std::move(text), error);
}

bool ErrnoFailure(int error_number, std::string* error) {
  return Failure(ErrnoText(error_number), error);
}

}  // namespace base
