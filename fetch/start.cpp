#include "fetch/start.hpp"

#include <curl/curl.h>

#include <string_view>
#include <vector>

#include "fetch/openssl.hpp"

extern char** environ;

namespace fetch {
namespace {

// While it lives, the environment holds no entry of the variable name: the
// entries are taken out of environ and put back in their places when it
// goes, so that the environment is then as it was, order included. Nothing
// may change the environment meanwhile.
class HiddenVariable {
 public:
  explicit HiddenVariable(std::string_view name) {
    if (!environ) return;
    for (char** entry = environ; *entry; ++entry) all_.push_back(*entry);
    size_t kept = 0;
    for (char* entry : all_) {
      std::string_view text(entry);
      bool hidden = text.size() > name.size() && text.substr(0, name.size()) == name &&
                    text[name.size()] == '=';
      if (!hidden) environ[kept++] = entry;
    }
    environ[kept] = nullptr;
  }
  ~HiddenVariable() {
    if (all_.empty()) return;
    for (size_t i = 0; i < all_.size(); ++i) environ[i] = all_[i];
    environ[all_.size()] = nullptr;
  }
  HiddenVariable(const HiddenVariable&) = delete;
  HiddenVariable& operator=(const HiddenVariable&) = delete;

 private:
  std::vector<char*> all_;
};

bool StartLibraries() {
  if (!StartOpenSsl()) return false;
  HiddenVariable key_log("SSLKEYLOGFILE");
  return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

}  // namespace

bool LibrariesStarted() {
  static const bool started = StartLibraries();
  return started;
}

}  // namespace fetch
