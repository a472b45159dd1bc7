// Messages on standard output (and the launcher's lines on standard error),
// the fatal end, and failures as text: errno descriptions with their
// context. Shared by the launcher and the library; uses nothing but the C
// and C++ runtimes.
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

// Writes text and a line feed to standard error in one write. Write errors
// are ignored.
void StderrLine(std::string_view text);

// Writes the red error prefix followed by text as one message.
void StdoutErrorLine(std::string_view text);

// Writes text as one message and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view text);

// Writes the red error prefix and text, then ends the process with status 1.
[[noreturn]] void FatalError(std::string_view text);

// The description of an errno value, e.g. "No such file or directory".
std::string ErrnoText(int error_number);

// Sets *error to text and returns false:
// `if (!file) return Failure("signature: the trusted comment names no file", error);`.
bool Failure(std::string text, std::string* error);

// A failure that ends in an errno value: sets *error to context, ": " and
// ErrnoText(error_number), as in "Unable to read the download: Is a
// directory", and returns false. The context is a view, so that passing it
// allocates nothing and errno can be passed as it stands right after the
// failing call: `return ErrnoFailure("Unable to read the download", errno, error);`.
bool ErrnoFailure(std::string_view context, int error_number, std::string* error);

// The same with the context what, one blank and name: "Unable to write
// /etc/x: Is a directory" from ErrnoFailure("Unable to write", path, errno, error).
bool ErrnoFailure(std::string_view what, std::string_view name, int error_number,
                  std::string* error);

// The same without a context: *error is ErrnoText(error_number) alone, for a
// caller that adds its own:
// `if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoFailure(errno, error);`.
bool ErrnoFailure(int error_number, std::string* error);

}  // namespace base

#endif  // BASE_MESSAGES_HPP_
