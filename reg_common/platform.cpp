#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "messages.hpp"
#include "platform.hpp"
#include "reg_common.hpp"

namespace reg_common {

bool IsArmMachineName(std::string_view machine) {
  return machine.find("arm") != std::string_view::npos;
}

bool IsRegularFile(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool arm_check() {
  struct utsname name;
  if (::uname(&name) != 0) return false;
  return IsArmMachineName(name.machine);
}

void root_check() {
  if (::geteuid() != 0)
    Fatal("Error: This script must be run with root privileges, please use sudo or run as root");
}

void systemd_check() {
  if (IsRegularFile("/usr/lib/systemd/systemd")) return;
  if (IsRegularFile("/bin/systemd")) return;
  FatalError("Systemd is required");
}

void ufw_check() {
  if (!IsRegularFile("/usr/sbin/ufw")) FatalError("UFW is required");
}

}  // namespace reg_common
