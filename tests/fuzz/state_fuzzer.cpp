// The refresh state's parse, which reads a file that a full disk, a crash
// or a careless hand may have spoiled: any text gives no state, or one whose
// own text gives it back whole, its change time included; a state of the
// first version gives its rollback floor alone, and one of the second no
// origin (its validators are the built-in origin's).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ferrowick/state.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<ferrowick::RefreshState> state = ferrowick::ParseState(text);
  if (!state) return 0;
  Require(state->copy.change_nanoseconds < 1000000000,
          "a change time's nanoseconds are below a second");
  if (text.starts_with("fwick-state 1\n")) {
    Require(!state->etag && !state->last_modified && !state->signature,
            "a state of the first version holds no validators and no signature");
    Require(state->copy == ferrowick::CopyIdentity{}, "a state of the first version names no copy");
  }
  if (text.starts_with("fwick-state 2\n"))
    Require(!state->origin, "a state of the second version names no origin");
  const std::string formatted = ferrowick::FormatState(*state);
  std::optional<ferrowick::RefreshState> again = ferrowick::ParseState(formatted);
  Require(again.has_value(), "a state's own text is a state");
  Require(*again == *state, "a state's own text gives it back whole");
  Require(ferrowick::FormatState(*again) == formatted, "a state's text is written one way");
  return 0;
}
