// Runs a command through run_cmd with debug records off (the library's
// default logger) and checks that both streams arrived whole:
//   bench_run_cmd BYTES PROGRAM [ARGUMENTS...]
//   bench_run_cmd OUT_BYTES,ERR_BYTES PROGRAM [ARGUMENTS...]
// Exits 0 when the command succeeded and each stream held BYTES bytes (or
// standard output OUT_BYTES and standard error ERR_BYTES).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reg_common.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_run_cmd BYTES|OUT_BYTES,ERR_BYTES PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  char* rest = nullptr;
  size_t out_expected = std::strtoull(argv[1], &rest, 10);
  size_t err_expected = *rest == ',' ? std::strtoull(rest + 1, nullptr, 10) : out_expected;
  std::vector<std::string> cmd(argv + 2, argv + argc);
  reg_common::CommandResult result = reg_common::run_cmd(cmd);
  if (result.returncode != 0 || result.stdout.size() != out_expected ||
      result.stderr.size() != err_expected) {
    std::fprintf(
        stderr, "bench_run_cmd: status %d, %zu and %zu bytes captured, %zu and %zu expected\n",
        result.returncode, result.stdout.size(), result.stderr.size(), out_expected, err_expected);
    return 1;
  }
  return 0;
}
