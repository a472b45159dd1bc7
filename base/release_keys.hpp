// The release keys a program is built with, as data: each build
// configuration has one generated source that defines them, linked as an
// object of its own (qv_release_keys in base/CMakeLists.txt), so that a
// program with other keys links the same objects and another keys object.
#ifndef BASE_RELEASE_KEYS_HPP_
#define BASE_RELEASE_KEYS_HPP_

namespace base {

// The minisign public keys that sign releases: the base64 line of each key,
// ";" between them; empty when releases are not signed. The configure step
// lets through only keys of that form.
extern const char kReleasePublicKeys[];

// The minisign public keys that sign release records (fwick.release, see
// fetch/release_record.hpp), in the same form; empty when the build has
// none. Online keys: they never sign a build, and the configure step lets
// them through only beside release keys, none of them a release key too.
extern const char kChannelPublicKeys[];

}  // namespace base

#endif  // BASE_RELEASE_KEYS_HPP_
