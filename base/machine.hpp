// The machine-name rule: which hardware names count as ARM, shared by the
// launcher (which build to fetch) and the library (arm_check).
#ifndef BASE_MACHINE_HPP_
#define BASE_MACHINE_HPP_

#include <string_view>

namespace base {

// True when a machine hardware name counts as ARM: it holds "arm" in lower
// case anywhere (armv7l is ARM; aarch64 and x86_64 are not).
bool IsArmMachineName(std::string_view machine);

// True when this machine's hardware name (uname) counts as ARM; false when
// uname fails.
bool IsArmMachine();

}  // namespace base

#endif  // BASE_MACHINE_HPP_
