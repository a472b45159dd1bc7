/*
 * Runs a test server in a forked child and collects the lines it writes. Start makes a stop pipe,
 * a ready pipe and a memory file, forks, and blocks until the child's ready byte arrives. Lines
 * reads what the memory file gained since the last call, and Stop closes the pipe, reaps the child
 * and reads the rest. The lines stay readable after that.
 */
#include "testing/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/child.hpp"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "server process: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Closes every descriptor above standard error but those in keep.
void CloseAllBut(std::vector<int> keep) {
  // Sorted, the kept descriptors split the range into gaps to close: {7, 5, 5} closes 3-4, skips
  // the second 5, closes 6, then everything from 8 up.
  std::sort(keep.begin(), keep.end());
  unsigned first = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(first)) continue;
    if (static_cast<unsigned>(fd) > first &&
        ::close_range(first, static_cast<unsigned>(fd) - 1, 0) != 0)
      Die("close_range");
    first = static_cast<unsigned>(fd) + 1;
  }
  if (::close_range(first, ~0u, 0) != 0) Die("close_range");
}

}  // namespace

void ServerProcess::Start(const std::vector<int>& keep,
                          const std::function<void(const Ends&)>& serve) {
  child::RequireSingleThreaded("a test server");
  int stop[2];
  int ready[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) Die("pipe2");
  base::ScopedFd stop_read(stop[0]);
  stop_.Reset(stop[1]);
  if (::pipe2(ready, O_CLOEXEC) != 0) Die("pipe2");
  base::ScopedFd ready_read(ready[0]);
  base::ScopedFd ready_write(ready[1]);
  lines_.Reset(::memfd_create("server-lines", MFD_CLOEXEC));
  if (!lines_.valid()) Die("memfd_create");
  // Output still buffered would be copied into the child and could be written twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    // A client that leaves early must not end the server.
    ::signal(SIGPIPE, SIG_IGN);
    Ends ends{stop_read.get(), lines_.get(), ready_write.get()};
    std::vector<int> kept = keep;
    kept.insert(kept.end(), {ends.stop, ends.lines, ends.ready});
    // This also closes the child's copy of the stop pipe's write end; with it open, the parent's
    // close would never show as end of file.
    CloseAllBut(kept);
    serve(ends);
    std::_Exit(0);
  }
  stop_read.Reset();
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking forever.
  ready_write.Reset();
  char byte = 0;
  ssize_t n;
  while ((n = ::read(ready_read.get(), &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    std::fprintf(stderr, "server process: the server ended before it listened\n");
    std::abort();
  }
}

const std::vector<std::string>& ServerProcess::Lines() {
  if (!lines_.valid()) return seen_;
  char buffer[65536];
  for (;;) {
    // The descriptor shares its file offset with the server's, so a plain read would move the
    // place where the server writes next.
    ssize_t n = ::pread(lines_.get(), buffer, sizeof buffer, read_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("pread");
    if (n == 0) break;
    read_ += n;
    partial_.append(buffer, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
    seen_.push_back(partial_.substr(start, end - start));
  // An unfinished tail waits for its line feed: "a\nbc" yields "a" and keeps "bc".
  partial_.erase(0, start);
  return seen_;
}

const std::vector<std::string>& ServerProcess::Stop() {
  if (pid_ < 0) return seen_;
  stop_.Reset();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // The child has ended, so this read gets its last lines before the file is closed.
  Lines();
  lines_.Reset();
  return seen_;
}
