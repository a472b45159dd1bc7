#include "ferrowick/host_id.hpp"

#include <fcntl.h>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/text.hpp"
#include "ferrowick/launcher.hpp"

namespace ferrowick {
namespace {

// Readable by root alone: nothing else on the host needs it.
constexpr mode_t kHostIdMode = 0600;
// More than the 33 bytes of an id; a larger file is none.
constexpr size_t kMaxIdFileSize = 64;

// The id in /etc/machine-id, when it holds one.
std::optional<base::HostId> MachineId() {
  base::ScopedFd file(base::OpenAt(AT_FDCWD, kMachineIdPath, O_RDONLY | O_NONBLOCK));
  std::string text;
  if (!file.valid() || !base::ReadAtMost(file.get(), kMaxIdFileSize, &text)) return std::nullopt;
  return base::ParseHostId(text);
}

// A new random id (not all zeros), or nothing when the kernel gives no
// random bytes.
std::optional<base::HostId> NewHostId() {
  base::HostId id{};
  for (;;) {
    if (!base::FillRandom(id.data(), id.size())) return std::nullopt;
    std::optional<base::HostId> valid = base::ParseHostId(base::HostIdText(id));
    if (valid) return valid;
  }
}

}  // namespace

std::optional<base::HostId> ReadHostId() {
  if (std::optional<base::HostId> machine = MachineId()) return machine;
  if (std::optional<std::string> kept = ReadRootOnlyFile(kHostIdPath, kMaxIdFileSize))
    if (std::optional<base::HostId> id = base::ParseHostId(*kept)) return id;
  std::optional<base::HostId> id = NewHostId();
  if (!id) return std::nullopt;
  std::string error;
  if (!ReplaceInFolder(kHostIdTempPrefix, kHostIdName, kHostIdPath, kHostIdMode,
                       base::HostIdText(*id), &error))
    base::StderrLine("ferrowick: " + base::EscapeControls(error) +
                     "; the host id made for this refresh is not kept");
  return id;
}

}  // namespace ferrowick
