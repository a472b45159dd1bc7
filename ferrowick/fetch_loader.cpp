#include "ferrowick/fetch_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/messages.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/module_path.hpp"

namespace ferrowick {
namespace {

// The module's full path: FERROWICK_MODULE_PATH (relative) from the folder of
// the launcher's own file, symbolic links resolved, as in the build tree and
// the installation alike. Found this way rather than through a run path,
// which every start would search for the C library first. Returns false with
// *error set when the launcher's own path cannot be read.
bool ModulePath(std::string* path, std::string* error) {
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length <= 0 || length == static_cast<ssize_t>(sizeof self)) {
    int error_number = length < 0 ? errno : ENAMETOOLONG;
    *error = "Unable to find the launcher's own path: " + base::ErrnoText(error_number);
    return false;
  }
  std::string own(self, static_cast<size_t>(length));
  *path = own.substr(0, own.rfind('/') + 1) + FERROWICK_MODULE_PATH;
  return true;
}

}  // namespace

bool LoadFetchModule(ferrowick_fetch_fn* fetch, std::string* error, bool* refused) {
  *refused = false;
  std::string path;
  if (!ModulePath(&path, error)) return false;
  // Checked and loaded through one open file, so that what is checked is
  // what is loaded.
  base::ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    int error_number = errno;
    *error = "Unable to open " + path + ": " + base::ErrnoText(error_number);
    return false;
  }
  if (::geteuid() == 0 && !IsTrustedCopy(st)) {
    *refused = true;
    *error = path + " must be owned by root and not writable by group or others";
    return false;
  }
  // Never closed: the module's libraries register exit handlers of their own.
  std::string opened = "/proc/self/fd/" + std::to_string(file.get());
  void* module = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* reason = ::dlerror();
    *error = reason ? reason : "Unable to load " + path;
    return false;
  }
  *fetch = reinterpret_cast<ferrowick_fetch_fn>(::dlsym(module, FERROWICK_FETCH_SYMBOL));
  if (!*fetch) {
    *error = "Unable to find " FERROWICK_FETCH_SYMBOL " in " + path;
    return false;
  }
  return true;
}

bool FetchWithModule(ferrowick_fetch_fn fetch, const std::string& url, int fd,
                     std::string* error) {
  char description[512] = "";
  if (fetch(url.c_str(), fd, description, sizeof description) == 0) return true;
  *error = description;
  return false;
}

}  // namespace ferrowick
