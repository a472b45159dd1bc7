// One download_bundle call on the address given, as a registration front end
// makes it: the process ends after it (with status 1 and the message when the
// call fails).
#include <cstdio>

#include "reg_common.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_download_bundle URL\n", stderr);
    return 2;
  }
  reg_common::download_bundle(argv[1]);
  return 0;
}
