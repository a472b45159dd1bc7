// The delta reader's decoding: any bytes, read as the record's size (four
// bytes, little-endian, of which the low 20 bits count) and a delta against a fixed copy, are
// refused with a cause or decode to exactly that size; no byte past it is ever handed on, and
// nothing crashes, leaks or reads out of bounds. The seeds are real deltas that `zstd --patch-from`
// made against the same copy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/delta.hpp"
#include "tests/fuzz/require.hpp"

namespace {

// The copy of every run: byte i is (31 i + i / 7) mod 256. The seeds were
// made against it: each is the four bytes of its build's length, then
// `zstd --patch-from=COPY BUILD --long=27 -19` of a build made from that
// copy with a few bytes changed, inserted or added.
std::string Copy() {
  std::string copy(4096, '\0');
  for (std::size_t i = 0; i < copy.size(); ++i)
    copy[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  if (size < 4) return 0;
  static const std::string copy = Copy();
  // Less than 1 MiB decoded, so that a run stays short.
  const std::uint64_t record_size =
      (data[0] | std::uint64_t{data[1]} << 8 | std::uint64_t{data[2]} << 16) & 0xfffff;
  std::string_view delta(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::uint64_t handed = 0;
  auto count = [&handed, record_size](std::string_view bytes, std::string*) {
    handed += bytes.size();
    Require(handed <= record_size, "no byte past the record's size is handed on");
    return true;
  };
  std::string cause;
  if (fetch::DecodeDeltaBytes(copy, delta, record_size, count, &cause)) {
    Require(handed == record_size, "a delta decoded gives the record's size");
  } else {
    Require(!cause.empty(), "a refusal has a cause");
  }
  return 0;
}
