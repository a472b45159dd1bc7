// The room a download needs (pure): what a file system can still take, and
// whether a body of the length an answer announces fits in it.
#ifndef FETCH_SPACE_HPP_
#define FETCH_SPACE_HPP_

#include <sys/statvfs.h>

#include <cstdint>
#include <string>

namespace fetch {

// The bytes the file system that st describes still takes from a writer:
// for root, every free block (f_bfree, the blocks kept for root included),
// for anyone else the blocks left to all (f_bavail); in f_frsize units,
// UINT64_MAX when the product does not fit.
std::uint64_t FreeBytes(const struct statvfs& st, bool root);

// True when a body of announced bytes fits in free_bytes; otherwise false
// with *error set to a description that gives both figures.
bool RoomFor(std::uint64_t announced, std::uint64_t free_bytes, std::string* error);

}  // namespace fetch

#endif  // FETCH_SPACE_HPP_
