// The room a download needs (pure): what a file system can still take, and
// whether a body of the length an answer announces fits in it.
#ifndef FETCH_SPACE_HPP_
#define FETCH_SPACE_HPP_

#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>

namespace fetch {

// The bytes the file system that st describes still takes from any writer
// (f_bavail, in f_frsize units; UINT64_MAX when the product does not fit):
// the blocks kept for root (f_bfree beyond them) are never counted, root's
// downloads included, so that a download cannot take what root's other
// work needs when the disk fills.
std::uint64_t FreeBytes(const struct statvfs& st);

// True when a body of announced bytes fits in free_bytes; otherwise false
// with *error set to a description that gives both figures.
bool RoomFor(std::uint64_t announced, std::uint64_t free_bytes, std::string* error);

// The refusal of a body without an announced length that passed the
// free_bytes the file system had when it began.
std::string OutgrewRoom(std::uint64_t free_bytes);

// The refusal of a body longer than bound bytes, the most its caller takes
// (announced: its announced length, or nothing when it passed the bound as
// it arrived).
std::string PastBound(std::uint64_t bound, std::optional<std::uint64_t> announced);

}  // namespace fetch

#endif  // FETCH_SPACE_HPP_
