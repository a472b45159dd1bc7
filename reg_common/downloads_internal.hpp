// Pure parts of the bundle extraction: which entries are taken, and where.
#ifndef REG_COMMON_DOWNLOADS_INTERNAL_HPP_
#define REG_COMMON_DOWNLOADS_INTERNAL_HPP_

#include <optional>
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

}  // namespace reg_common

#endif  // REG_COMMON_DOWNLOADS_INTERNAL_HPP_
