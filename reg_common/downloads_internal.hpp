// The bundle extraction apart from the download: which entries are taken and
// where (pure), and the extraction from an open archive, which writes into
// the fixed folders under /opt/quorvane/yult/.
#ifndef REG_COMMON_DOWNLOADS_INTERNAL_HPP_
#define REG_COMMON_DOWNLOADS_INTERNAL_HPP_

#include <optional>
#include <string>
#include <string_view>

namespace reg_common {

// The last component of an entry's path name: the text after its last "/",
// the whole name when it has none.
std::string_view LastComponent(std::string_view path_name);

// The folder into which a regular-file entry known by `name` is extracted,
// given whether the router and tunnel folders exist; nothing when it is not
// extracted.
std::optional<std::string_view> TargetFolder(std::string_view name, bool router_folder,
                                             bool tunnel_folder);

// Reads the tar archive (plain, gzip, bzip2 or xz) open on fd from its
// current offset, called bundle in descriptions, and extracts each entry
// that TargetFolder places, in archive order. Returns false with *error set
// to what failed; the entries extracted before stay.
bool ExtractBundle(int fd, const std::string& bundle, std::string* error);

}  // namespace reg_common

#endif  // REG_COMMON_DOWNLOADS_INTERNAL_HPP_
