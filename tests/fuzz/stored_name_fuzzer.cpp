// The stored-name rule of file downloads: any address text gives a name that
// stays inside its folder, as the file system reads the joined path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fetch/fetch.hpp"
#include "tests/fuzz/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  std::string url(reinterpret_cast<const char*>(data), size);
  std::string name = fetch::StoredName(url);
  // The path goes to the system as a C string: what it sees ends at a NUL.
  std::string seen(name.c_str());
  Require(seen == name, "the name holds no NUL");
  Require(!seen.empty(), "the name is not empty");
  Require(seen.find('/') == std::string::npos, "the name holds no /");
  Require(seen != "." && seen != "..", "the name is neither . nor ..");
  Require(name == "download" || url.find(name) != std::string::npos,
          "the name is a piece of the address, or download");
  return 0;
}
