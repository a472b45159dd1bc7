// Reads and writes that finish their job: each resumes a call interrupted by
// a signal and goes on after a short transfer, so that callers see one
// outcome for the whole of it. Thin wrappers of read, write, pread and
// pwrite that add no text: a failure returns as the call does, errno set.
#ifndef BASE_IO_HPP_
#define BASE_IO_HPP_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Writes all of data to fd. Returns false with errno set when a write fails
// (what went before it is written).
bool WriteAll(int fd, std::string_view data);

// Writes all of data to fd from offset on (pwrite: the file offset does not
// move). Returns false with errno set when a write fails.
bool WriteAllAt(int fd, std::string_view data, off_t offset);

// Reads size bytes of fd from offset on into data (pread: the file offset
// does not move), or as many as there are before the end of the file.
// Returns the count read, less than size only at the end of the file, or -1
// with errno set.
ssize_t ReadFullAt(int fd, char* data, size_t size, off_t offset);

// Reads fd from where it stands to its end into *text (replacing what it
// held), reading no more than limit bytes and one. Returns false with errno
// set when a read fails, or with EFBIG when there is more than limit.
bool ReadAtMost(int fd, size_t limit, std::string* text);

// Fills size bytes at data from the kernel's random source (getrandom),
// waiting until it is ready. Returns false with errno set when it fails.
bool FillRandom(unsigned char* data, size_t size);

}  // namespace base

#endif  // BASE_IO_HPP_
