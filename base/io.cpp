/*
 * Repeats each system call until the whole transfer is done, the file ends or an error other than
 * EINTR comes up. An interrupted call has moved nothing, so it is repeated with the same
 * arguments.
 */
#include "base/io.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace base {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

ssize_t ReadFullAt(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    // Both the target and the offset move by done, so a short read goes on where it stopped.
    ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool ReadAtMost(int fd, size_t limit, std::string* text) {
  text->clear();
  char buffer[4096];
  for (;;) {
    // One byte past the limit is enough to tell that there is more.
    size_t left = limit - text->size();
    // With limit 10 and 4 bytes held, left is 6 and room 7. The test comes before the addition, so
    // even the largest limit cannot overflow.
    size_t room = left < sizeof buffer ? left + 1 : sizeof buffer;
    ssize_t n = ::read(fd, buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > limit) {
      // Here *text holds limit + 1 bytes, not a text cut to the limit.
      errno = EFBIG;
      return false;
    }
  }
}

bool FillRandom(unsigned char* data, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(data + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    filled += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace base
