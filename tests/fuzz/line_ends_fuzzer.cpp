// The line rules of the command runner on any output: NormaliseLineEnds
// (every CR LF pair and lone CR made one LF) and ForEachLine (the lines that
// the records show).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reg_common/command_internal.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  const std::string given(reinterpret_cast<const char*>(data), size);
  std::string text = given;
  reg_common::NormaliseLineEnds(&text);

  size_t crs = static_cast<size_t>(std::count(given.begin(), given.end(), '\r'));
  size_t lfs = static_cast<size_t>(std::count(given.begin(), given.end(), '\n'));
  size_t pairs = 0;
  for (size_t i = 0; i + 1 < given.size(); ++i)
    if (given[i] == '\r' && given[i + 1] == '\n') ++pairs;
  Require(text.find('\r') == std::string::npos, "no CR is left");
  Require(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) == lfs + crs - pairs,
          "each CR LF pair and each lone CR is one LF, and every LF stays");
  Require(text.size() == given.size() - pairs, "only the CR of a pair goes");
  std::string twice = text;
  reg_common::NormaliseLineEnds(&twice);
  Require(twice == text, "normalised text stays as it is");

  // The lines hold no LF and, joined again, give the text back; a final LF
  // yields no empty line after it.
  std::vector<std::string_view> lines;
  reg_common::ForEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  std::string joined;
  for (std::string_view line : lines) {
    Require(line.find('\n') == std::string_view::npos, "a line holds no LF");
    joined.append(line);
    joined.push_back('\n');
  }
  size_t text_lfs = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  bool open_end = !text.empty() && text.back() != '\n';
  Require(lines.size() == text_lfs + (open_end ? 1 : 0), "one line per LF, and the open end");
  if (open_end) joined.pop_back();
  Require(joined == text, "the lines joined give the text");
  return 0;
}
