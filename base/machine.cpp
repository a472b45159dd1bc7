/*
 * Keeps the substring test apart from the uname call, whose buffer is read only on success.
 */
#include "base/machine.hpp"

#include <sys/utsname.h>

namespace base {

bool IsArmMachineName(std::string_view machine) {
  return machine.find("arm") != std::string_view::npos;
}

bool IsArmMachine() {
  struct utsname name;
  if (::uname(&name) != 0) return false;
  return IsArmMachineName(name.machine);
}

}  // namespace base
