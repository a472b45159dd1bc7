/* Writes BYTES bytes of 64-byte text lines to standard output and, at the
 * same time from a second process, as many to standard error:
 *   bench_writer BYTES
 * The load of a command whose both streams are captured. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kLine = 64, kBlock = 64 * 1024 };

static int WriteStream(int fd, unsigned long long bytes) {
  static char block[kBlock];
  for (int i = 0; i < kBlock; i += kLine) {
    snprintf(block + i, kLine, "line %08d of the benchmark writer, stream %d ...............",
             i / kLine, fd);
    block[i + kLine - 1] = '\n';
  }
  while (bytes > 0) {
    size_t n = bytes < kBlock ? (size_t)bytes : kBlock;
    ssize_t written = write(fd, block, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    bytes -= (unsigned long long)written;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: bench_writer BYTES\n", stderr);
    return 2;
  }
  unsigned long long bytes = strtoull(argv[1], NULL, 10);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) _exit(WriteStream(STDERR_FILENO, bytes));
  int failed = WriteStream(STDOUT_FILENO, bytes);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}
