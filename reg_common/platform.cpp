/*
 * Tells whether the machine is ARM, and ends the process through base's fatal functions when root
 * rights, systemd or ufw are missing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "base/machine.hpp"
#include "base/messages.hpp"
#include "reg_common.hpp"
#include "reg_common/platform_internal.hpp"

namespace reg_common {

using base::Fatal;
using base::FatalError;

bool IsRegularFile(const char* path) {
  struct stat st;
  // A failed stat, such as for a missing path or a folder that cannot be searched, counts as no
  // regular file.
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool arm_check() { return base::IsArmMachine(); }

void root_check() {
  // Exact on purpose: "Error:", plain; the launcher's own check says "ERROR:".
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
