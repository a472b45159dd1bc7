/*
 * Works on addresses as plain text: takes the last path segment as a file name, slips a suffix in
 * at the end of the path, and builds encoded query strings. The first two share one set of
 * characters that end the path, so both agree on where it stops. Query building encodes names and
 * values byte by byte and keeps the given address in front as it is.
 */
#include "fetch/naming.hpp"

#include <algorithm>
#include <cstdio>

namespace fetch {
namespace {

// Where libcurl's address stops for the path: its query, its fragment, or
// a NUL, which ends the C string libcurl is given.
constexpr std::string_view kPathEnds("?#\0", 3);

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string StoredName(const std::string& url) {
  std::string rest = url.substr(0, url.find_first_of(kPathEnds));
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    rest.erase(0, scheme + 3);
    size_t path_start = rest.find('/');
    rest = path_start == std::string::npos ? std::string() : rest.substr(path_start);
  }
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: all of rest is the name.
  std::string name = rest.substr(rest.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::string SignatureUrl(std::string_view url) {
  // Held to the size, as substr below would throw on npos.
  size_t end = std::min(url.find_first_of(kPathEnds), url.size());
  std::string signature(url.substr(0, end));
  signature += ".minisig";
  signature += url.substr(end);
  return signature;
}

std::string QueryEncoded(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    char escaped[4] = {c, '\0'};
    // The cast stops a negative char from widening with its sign: byte 0xE9 gives "%E9".
    if (!IsUnreserved(c))
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
    encoded += escaped;
  }
  return encoded;
}

std::string WithQuery(const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  std::string full_url = url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    full_url += separator;
    full_url += QueryEncoded(name);
    full_url += '=';
    full_url += QueryEncoded(value);
    separator = '&';
  }
  return full_url;
}

}  // namespace fetch
