// check_controller_certificate in a program of its own, for
// reachability_test: "certificate_check <host>". OpenSSL starts afresh in
// it, as in a front end whose first TLS is the check. Exits 0 when the
// check passes (a mismatch ends the program with the check's status).
#include <unistd.h>

#include <cstdio>

#include "reg_common.hpp"

namespace {

// A run that hangs ends with SIGALRM instead of holding up the suite.
constexpr unsigned kHangGuardSeconds = 30;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: certificate_check <host>\n");
    return 2;
  }
  ::alarm(kHangGuardSeconds);
  return reg_common::check_controller_certificate(argv[1]) ? 0 : 3;
}
