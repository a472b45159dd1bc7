#include "ferrowick/fetch_loader.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/messages.hpp"
#include "ferrowick/module.hpp"
#include "ferrowick/module_path.hpp"

namespace ferrowick {
namespace {

// The module's full path: FERROWICK_MODULE_PATH (relative) from the folder of
// the launcher's own file, symbolic links resolved, as in the build tree and
// the installation alike. Found this way rather than through a run path,
// which every start would search for the C library first. Returns "" with
// *error set when the launcher's own path cannot be read.
std::string ModulePath(std::string* error) {
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length <= 0 || length == static_cast<ssize_t>(sizeof self)) {
    *error = "Unable to find the launcher's own path: " +
             base::ErrnoText(length < 0 ? errno : ENAMETOOLONG);
    return "";
  }
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + FERROWICK_MODULE_PATH;
}

}  // namespace

bool FetchWithModule(const std::string& url, int fd, std::string* error) {
  std::string path = ModulePath(error);
  if (path.empty()) return false;
  // Never closed: the module's libraries register exit handlers of their own.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* reason = ::dlerror();
    *error = reason ? reason : "Unable to load " + path;
    return false;
  }
  auto fetch = reinterpret_cast<ferrowick_fetch_fn>(::dlsym(module, FERROWICK_FETCH_SYMBOL));
  if (!fetch) {
    *error = "Unable to find " FERROWICK_FETCH_SYMBOL " in " + path;
    return false;
  }
  char description[512] = "";
  if (fetch(url.c_str(), fd, description, sizeof description) == 0) return true;
  *error = description;
  return false;
}

}  // namespace ferrowick
