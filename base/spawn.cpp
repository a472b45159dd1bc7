/*
 * Gathers the flags with the values they switch on and stores them last, since posix_spawn ignores
 * a set or mask whose flag is missing.
 */
#include "base/spawn.hpp"

namespace base {

bool SetStartSignals(SpawnAttributes* attributes, const sigset_t& defaults, const sigset_t* mask,
                     std::string* error) {
  short flags = POSIX_SPAWN_SETSIGDEF;
  int result = ::posix_spawnattr_setsigdefault(attributes->get(), &defaults);
  if (result == 0 && mask) {
    flags |= POSIX_SPAWN_SETSIGMASK;
    result = ::posix_spawnattr_setsigmask(attributes->get(), mask);
  }
  if (result == 0) result = ::posix_spawnattr_setflags(attributes->get(), flags);
  // These calls return the error number instead of setting errno.
  return result == 0 || ErrnoFailure(result, error);
}

}  // namespace base
