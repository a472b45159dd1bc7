// logged_command: runs one command through reg_common::run_cmd with every
// record of the library shown on standard output, through a logger of the
// program's own registered as "root" at debug level before the first call.
//
//   logged_command PROGRAM [ARGUMENT...]
//
// Exit status: 0 when the command ended with status 0, 1 otherwise, 2 on a
// bad command line. The program links spdlog itself, since it calls it.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <reg_common.hpp>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: logged_command PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  auto logger = spdlog::stdout_color_mt("root");
  logger->set_level(spdlog::level::debug);

  std::vector<std::string> command(argv + 1, argv + argc);
  reg_common::CommandResult result = reg_common::run_cmd(command);
  logger->flush();
  return result.returncode == 0 ? 0 : 1;
}
