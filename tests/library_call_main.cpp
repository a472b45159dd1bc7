// One call of the library's operations that write files, as a program of
// its own, for crash_matrix_test to run under strace: "library_call bundle
// <url>", "library_call qvhelp", "library_call dns <address>" or
// "library_call create_file <name> <folder> <content> <octal mode>". Its
// records go to standard error as "LEVEL:text".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reg_common.hpp"
#include "testing/records.hpp"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  bool usage = (what == "bundle" && argc == 3) || (what == "qvhelp" && argc == 2) ||
               (what == "dns" && argc == 3) || (what == "create_file" && argc == 6);
  if (!usage) {
    std::fprintf(stderr,
                 "usage: library_call bundle <url> | qvhelp | dns <address> | "
                 "create_file <name> <folder> <content> <octal mode>\n");
    return 2;
  }
  records::EchoToStderr();
  if (what == "bundle") {
    reg_common::download_bundle(argv[2]);
  } else if (what == "qvhelp") {
    reg_common::download_qvhelp();
  } else if (what == "dns") {
    reg_common::dns_setup(argv[2]);
  } else {
    reg_common::create_file(argv[2], argv[3], argv[4],
                            static_cast<mode_t>(std::strtoul(argv[5], nullptr, 8)));
  }
  return 0;
}
