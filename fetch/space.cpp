/*
 * Works out how many bytes a file system can still take, compares an announced length with that
 * figure, and words the refusals for downloads that exceed either the free space or the caller's
 * bound.
 */
#include "fetch/space.hpp"

#include <limits>

#include "base/messages.hpp"

namespace fetch {

std::uint64_t FreeBytes(const struct statvfs& st) {
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t block_size = st.f_frsize;
  // Dividing first finds an overflow without causing one, and the zero test keeps the division
  // defined; a block size of 0 gives 0 bytes free.
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * block_size;
}

bool RoomFor(std::uint64_t announced, std::uint64_t free_bytes, std::string* error) {
  // A body that fills the space exactly still fits, and *error is then left untouched.
  if (announced <= free_bytes) return true;
  return base::Failure("Not enough free space for the download: the answer announces " +
                           std::to_string(announced) + " bytes, the file system has " +
                           std::to_string(free_bytes) + " bytes free",
                       error);
}

std::string OutgrewRoom(std::uint64_t free_bytes) {
  return "Not enough free space for the download: the answer, whose length was not announced, "
         "passed the " +
         std::to_string(free_bytes) + " bytes the file system had free";
}

std::string PastBound(std::uint64_t bound, std::optional<std::uint64_t> announced) {
  const std::string most = std::to_string(bound) + " bytes, the most the download may have";
  if (announced)
    return "The answer announces " + std::to_string(*announced) + " bytes, more than " + most;
  return "The answer is longer than " + most;
}

}  // namespace fetch
