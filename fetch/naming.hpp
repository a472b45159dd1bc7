// The rules of addresses and names (pure): the file name a download is
// stored under, where an artifact's signature file lives, and a query put on
// an address. Each takes the address as libcurl does, ending at a NUL.
#ifndef FETCH_NAMING_HPP_
#define FETCH_NAMING_HPP_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fetch {

// The file name a download of url is stored under: the last segment of the
// address's path, query and fragment dropped (and anything from a NUL on,
// where the address ends for libcurl), taken as it stands. "download" when
// that segment is empty, "." or "..", so the name never leaves its folder.
std::string StoredName(const std::string& url);

// The address of the signature file of the artifact at url, the one rule
// for it: ".minisig" put on the path, before the query or fragment (or a
// NUL, where libcurl ends the address), which stay as they are after it:
// "https://h/b.tar.gz?token=x" gives "https://h/b.tar.gz.minisig?token=x".
std::string SignatureUrl(std::string_view url);

// text URL-encoded for a query: every byte but the letters, the digits and
// "-._~" written as "%" and two upper-case hexadecimal digits.
std::string QueryEncoded(std::string_view text);

// url with the query parameters (name, value) encoded (QueryEncoded) and
// appended: after "?", or after "&" when url holds a "?" already.
std::string WithQuery(const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace fetch

#endif  // FETCH_NAMING_HPP_
