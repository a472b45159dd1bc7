/* The floor for the launcher's fast path: a minimal C launcher that stats
 * the cached copy, spawns it with its own arguments and waits for it. */
#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  static char path[] = "/opt/quorvane/.fwick";
  struct stat st;
  pid_t pid;
  int status;
  (void)argc;
  if (stat(path, &st) != 0) return 1;
  argv[0] = path;
  if (posix_spawn(&pid, path, NULL, NULL, argv, environ) != 0) return 1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
