// The parts of the command runner that need no process: the argument list
// as records show it, line ends, lines. Pure functions.
#ifndef REG_COMMON_COMMAND_INTERNAL_HPP_
#define REG_COMMON_COMMAND_INTERNAL_HPP_

#include <string>
#include <string_view>
#include <vector>

namespace reg_common {

// The argument list as records show it: ['a', 'b'] (each argument between
// single quotes, unescaped).
std::string QuotedList(const std::vector<std::string>& cmd);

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
