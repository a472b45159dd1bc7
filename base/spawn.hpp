// Owners of posix_spawn's two argument objects, and the signal state a
// started program begins with. The C and C++ runtimes only.
#ifndef BASE_SPAWN_HPP_
#define BASE_SPAWN_HPP_

#include <signal.h>
#include <spawn.h>

#include <string>

#include "base/messages.hpp"

namespace base {

// Owns one posix_spawn argument object: Init runs init_function and, once it
// has succeeded, destroy_function runs when the owner goes.
template <typename T, auto init_function, auto destroy_function>
class SpawnObject {
 public:
  SpawnObject() = default;
  ~SpawnObject() {
    if (initialised_) destroy_function(&value_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;

  // Initialises the object; call it once, before get(). Returns false with
  // *error set to the reason.
  bool Init(std::string* error) {
    int result = init_function(&value_);
    if (result != 0) return ErrnoFailure(result, error);
    initialised_ = true;
    return true;
  }
  T* get() { return &value_; }

 private:
  T value_;
  bool initialised_ = false;
};

using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                     posix_spawn_file_actions_destroy>;

// Makes the program that attributes start begin with the signals of defaults
// at their default action and, when mask is given, with that signal mask.
// Returns false with *error set to the reason.
bool SetStartSignals(SpawnAttributes* attributes, const sigset_t& defaults, const sigset_t* mask,
                     std::string* error);

}  // namespace base

#endif  // BASE_SPAWN_HPP_
