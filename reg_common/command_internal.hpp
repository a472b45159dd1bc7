// The parts of the command runner that need no process: the argument list
// as records show it, line ends, lines, the growth of a capture. Pure
// functions.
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

}  // namespace reg_common

#endif  // REG_COMMON_COMMAND_INTERNAL_HPP_
