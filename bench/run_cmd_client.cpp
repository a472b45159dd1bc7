// Runs a command through run_cmd with debug records off (the library's
// default logger) and checks that both streams arrived whole:
//   bench_run_cmd BYTES PROGRAM [ARGUMENTS...]
// Exits 0 when the command succeeded and each stream held BYTES bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reg_common.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_run_cmd BYTES PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  size_t expected = std::strtoull(argv[1], nullptr, 10);
  std::vector<std::string> cmd(argv + 2, argv + argc);
  reg_common::CommandResult result = reg_common::run_cmd(cmd);
  if (result.returncode != 0 || result.stdout.size() != expected ||
      result.stderr.size() != expected) {
    std::fprintf(stderr, "bench_run_cmd: status %d, %zu and %zu bytes captured, %zu expected\n",
                 result.returncode, result.stdout.size(), result.stderr.size(), expected);
    return 1;
  }
  return 0;
}
