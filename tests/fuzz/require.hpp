// The invariant check of the fuzz targets: a violated invariant is reported
// and aborts, which libFuzzer records as a crash with its reproducer.
#ifndef TESTS_FUZZ_REQUIRE_HPP_
#define TESTS_FUZZ_REQUIRE_HPP_

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Aborts with "invariant failed: <what>" on standard error unless holds.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz

#endif  // TESTS_FUZZ_REQUIRE_HPP_
