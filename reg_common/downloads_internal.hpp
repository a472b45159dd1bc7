// The bundle extraction and the rules around it: which entries are taken
// and where, and what a shell's check of a login-message script means (all
// pure); and ExtractBundle, which reads an open archive and writes into an
// open folder.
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

// Why a new login-message script must not replace the old one, from what
// `/bin/sh -n` made of it: its status (exit status, or the ending signal
// negated) and what it wrote. Nothing when the status is 0; otherwise
// "The new script fails /bin/sh -n: " and the first line it wrote, control
// characters written as \xNN, or its status when that line is empty.
std::optional<std::string> ScriptSyntaxRefusal(int status, std::string_view output);

// Extracts yult into the folder open on folder_fd, and yult-router and
// yult-tunnel into its subfolders of those names where they exist, from the
// tar archive (plain, gzip, bzip2 or xz) open for reading on bundle_fd at
// its start. folder_path (ending in "/") and bundle_path name the two in
// messages. Each program is written under a temporary name in its folder
// with the entry's owner (as root), mode and times, and flushed to disk;
// only once the whole archive has been read are they renamed into place, in
// archive order. Writes the record "Extracting: %s" for each. A subfolder
// that is a symbolic link, or as root one that is not root-only, is
// refused; so is a target that is not a regular file, or that is the
// archive itself. Returns false with *error set; the temporary files are
// then gone and the programs already in place are as they were.
bool ExtractBundle(int bundle_fd, const std::string& bundle_path, int folder_fd,
                   const std::string& folder_path, std::string* error);

}  // namespace reg_common

#endif  // REG_COMMON_DOWNLOADS_INTERNAL_HPP_
