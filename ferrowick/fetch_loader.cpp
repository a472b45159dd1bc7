#include "fetch_loader.hpp"

#include <dlfcn.h>

#include "module.hpp"

namespace ferrowick {

bool FetchWithModule(const std::string& url, int fd, std::string* error) {
  // Never closed: the module's libraries register exit handlers of their own.
  void* module = ::dlopen(FERROWICK_FETCH_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* reason = ::dlerror();
    *error = reason ? reason : "Unable to load " FERROWICK_FETCH_MODULE;
    return false;
  }
  auto fetch = reinterpret_cast<ferrowick_fetch_fn>(::dlsym(module, FERROWICK_FETCH_SYMBOL));
  if (!fetch) {
    *error = "Unable to find " FERROWICK_FETCH_SYMBOL " in " FERROWICK_FETCH_MODULE;
    return false;
  }
  char description[512] = "";
  if (fetch(url.c_str(), fd, description, sizeof description) == 0) return true;
  *error = description;
  return false;
}

}  // namespace ferrowick
