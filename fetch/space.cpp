#include "fetch/space.hpp"

#include <limits>

#include "base/messages.hpp"

namespace fetch {

std::uint64_t FreeBytes(const struct statvfs& st, bool root) {
  const std::uint64_t blocks = root ? st.f_bfree : st.f_bavail;
  const std::uint64_t block_size = st.f_frsize;
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * block_size;
}

bool RoomFor(std::uint64_t announced, std::uint64_t free_bytes, std::string* error) {
  if (announced <= free_bytes) return true;
  return base::Failure("Not enough free space for the download: the answer announces " +
                           std::to_string(announced) + " bytes, the file system has " +
                           std::to_string(free_bytes) + " bytes free",
                       error);
}

}  // namespace fetch
