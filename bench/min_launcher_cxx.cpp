// The floor of a launcher written in C++ and linked as ferrowick is (the C++
// runtime static, with its exception support): bench/min_launcher.c's stat,
// spawn and wait, plus one path that can throw, so that the exception
// runtime and its start-up cost come in as they do in the launcher.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  static char path[] = "/opt/quorvane/.fwick";
  if (argc > 64) throw std::invalid_argument(std::string(argv[1]));
  struct stat st;
  if (::stat(path, &st) != 0) return 1;
  argv[0] = path;
  pid_t pid;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return 1;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
