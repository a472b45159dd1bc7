// Pure parts of the platform checks, apart from the system calls around them.
#ifndef REG_COMMON_PLATFORM_HPP_
#define REG_COMMON_PLATFORM_HPP_

#include <string_view>

namespace reg_common {

// True when a machine hardware name counts as ARM: it holds "arm" in lower
// case anywhere.
bool IsArmMachineName(std::string_view machine);

// True when path names a regular file, symbolic links followed.
bool IsRegularFile(const char* path);

}  // namespace reg_common

#endif  // REG_COMMON_PLATFORM_HPP_
