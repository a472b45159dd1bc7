// download_bundle or download_qvhelp from a library built with a test
// release key, for downloads_test: "signed_downloads bundle <url>" or
// "signed_downloads qvhelp". Its records go to standard error as
// "LEVEL:text".
#include <unistd.h>

#include <cstdio>
#include <string>

#include "reg_common.hpp"
#include "testing/records.hpp"

namespace {

// A run that hangs ends with SIGALRM instead of holding up the suite.
constexpr unsigned kHangGuardSeconds = 30;

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (!((what == "bundle" && argc == 3) || (what == "qvhelp" && argc == 2))) {
    std::fprintf(stderr, "usage: signed_downloads bundle <url> | qvhelp\n");
    return 2;
  }
  ::alarm(kHangGuardSeconds);
  records::EchoToStderr();
  if (what == "bundle") {
    reg_common::download_bundle(argv[2]);
  } else {
    reg_common::download_qvhelp();
  }
  return 0;
}
