// Messages on standard output, the fatal end and errno descriptions. Shared
// by the launcher and the library; uses nothing but the C and C++ runtimes.
#ifndef BASE_MESSAGES_HPP_
#define BASE_MESSAGES_HPP_

#include <string>
#include <string_view>

namespace base {

// ESC "[0;31m" "ERROR:" ESC "[0m" and one blank.
inline constexpr std::string_view kRedErrorPrefix = "\x1b[0;31mERROR:\x1b[0m ";

// Writes text and a line feed to standard output in one write (standard C
// output is flushed first so that lines keep their order). Write errors are
// ignored: there is nowhere left to report them.
void StdoutLine(std::string_view text);

// Writes the red error prefix followed by text as one message.
void StdoutErrorLine(std::string_view text);

// Writes text as one message and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view text);

// Writes the red error prefix and text, then ends the process with status 1.
[[noreturn]] void FatalError(std::string_view text);

// The description of an errno value, e.g. "No such file or directory".
std::string ErrnoText(int error_number);

// Sets *error to ErrnoText(error_number) and returns false, for a failure
// whose errno the caller read right after the failing call:
// `if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoFailure(errno, error);`.
bool ErrnoFailure(int error_number, std::string* error);

// Writes all of data to fd, retrying on EINTR and short writes. Returns false
// with errno set when the write fails.
bool WriteAll(int fd, std::string_view data);

}  // namespace base

#endif  // BASE_MESSAGES_HPP_
