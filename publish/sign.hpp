// ferrowick-publish's calls outside itself: the signature by Debian's
// minisign, and the random salt of a new rollout.
#ifndef PUBLISH_SIGN_HPP_
#define PUBLISH_SIGN_HPP_

#include <string>
#include <string_view>

namespace publish {

// Debian's minisign, the one program ferrowick-publish runs.
inline constexpr const char* kMinisign = "/usr/bin/minisign";

// Signs the file open on file_fd into the file open on signature_fd with the
// secret key at secret_key, by running kMinisign (posix_spawn, an argument
// list, no shell) with trusted_comment and untrusted_comment; minisign
// reads and writes the two files through /proc/self/fd, so that neither
// needs a name, and inherits standard input (a key with a password asks
// for it), output and error. Returns false with *error set when minisign
// cannot start or ends otherwise than with status 0.
bool SignWithMinisign(const std::string& secret_key, int file_fd, int signature_fd,
                      std::string_view trusted_comment, std::string_view untrusted_comment,
                      std::string* error);

// Sets *salt to 32 lower-case hexadecimal digits of 16 random bytes from
// the kernel. Returns false with *error set.
bool RandomSalt(std::string* salt, std::string* error);

}  // namespace publish

#endif  // PUBLISH_SIGN_HPP_
