// The file test behind the platform checks, apart from the checks' fatal
// ends.
#ifndef REG_COMMON_PLATFORM_INTERNAL_HPP_
#define REG_COMMON_PLATFORM_INTERNAL_HPP_

namespace reg_common {

// True when path names a regular file, symbolic links followed.
bool IsRegularFile(const char* path);

}  // namespace reg_common

#endif  // REG_COMMON_PLATFORM_INTERNAL_HPP_
