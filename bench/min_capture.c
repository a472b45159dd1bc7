/* The floor of capturing both output streams of a command in memory: the
 * same 1 MiB pipes, poll and reads as the command runner, into buffers of
 * the known final size in huge pages, with no growth, no zero-filling and
 * no line-end pass.
 *   min_capture BYTES PROGRAM [ARGUMENTS...]
 * Exits 0 when the command succeeded and each stream held BYTES bytes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { kPipeSize = 1 << 20, kHugePage = 2 << 20 };

static char* HugeBuffer(size_t size) {
  char* buffer = malloc(size);
  if (!buffer) return NULL;
  uintptr_t begin = ((uintptr_t)buffer + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
  uintptr_t end = ((uintptr_t)buffer + size) & ~(uintptr_t)(kHugePage - 1);
  if (end > begin) madvise((void*)begin, end - begin, MADV_HUGEPAGE);
  return buffer;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: min_capture BYTES PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  size_t expected = strtoull(argv[1], NULL, 10);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return 1;
  fcntl(out[0], F_SETPIPE_SZ, kPipeSize);
  fcntl(err[0], F_SETPIPE_SZ, kPipeSize);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid;
  if (posix_spawnp(&pid, argv[2], &actions, NULL, argv + 2, environ) != 0) return 1;
  close(out[1]);
  close(err[1]);
  char* buffers[2] = {HugeBuffer(expected + 1), HugeBuffer(expected + 1)};
  size_t used[2] = {0, 0};
  if (!buffers[0] || !buffers[1]) return 1;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffers[i] + used[i], expected + 1 - used[i]);
      if (n > 0) {
        used[i] += (size_t)n;
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0 && used[0] == expected &&
           used[1] == expected);
}
