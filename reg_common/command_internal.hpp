// The parts of the command runner that need no process, as pure functions:
// the argument list as records show it, line ends, lines, the growth of a
// capture. And RunWithInput, the runner's start and capture for a program
// that reads a file (the login-message script's check).
#ifndef REG_COMMON_COMMAND_INTERNAL_HPP_
#define REG_COMMON_COMMAND_INTERNAL_HPP_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reg_common {

// The argument list as records show it: ['a', 'b'] (each argument between
// single quotes, unescaped).
std::string QuotedList(const std::vector<std::string>& cmd);

// The capacities a capture of `capacity` bytes tries in turn when it must
// hold `wanted` bytes: eight times, twice, then one and a half times its
// capacity, each at least `wanted` (a product too large for size_t gives
// SIZE_MAX). Eightfold keeps the copying at a growth to about an eighth of
// the output and costs address space only; the smaller factors are for
// where that address space is refused.
std::array<size_t, 3> GrowthSizes(size_t capacity, size_t wanted);

// Turns every CR LF pair and every lone CR of *text into one LF, in place.
void NormaliseLineEnds(std::string* text);

// Calls record(line) for each line of text: split at LF, the LF not
// included; a final LF ends the last line and yields no empty line after it.
template <typename Fn>
void ForEachLine(std::string_view text, Fn record) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    record(text.substr(0, end));
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
}

// Runs cmd (cmd[0] a path, not looked up on PATH) with the file open on
// in_fd, read from its start, as its standard input and both its output
// streams on one pipe, as run_cmd starts a command. Sets *status to its exit
// status, or the signal that ended it negated, and *output to the first keep
// bytes it wrote (the rest is read and dropped). Returns false with *error
// set to the reason alone (an errno description) when it cannot be started,
// read or waited for.
bool RunWithInput(const std::vector<std::string>& cmd, int in_fd, size_t keep, int* status,
                  std::string* output, std::string* error);

}  // namespace reg_common

#endif  // REG_COMMON_COMMAND_INTERNAL_HPP_
