// The publisher's side of deltas (fetch/delta.hpp reads them): one zstd
// frame of a build with an earlier build as its prefix, made as
// `zstd --patch-from=OLD NEW --long=27 -19` makes it, so that either's
// output is the other's.
#ifndef PUBLISH_MAKE_DELTA_HPP_
#define PUBLISH_MAKE_DELTA_HPP_

#include <string>
#include <string_view>

namespace publish {

// The compression level of a delta: zstd's highest but the --ultra ones,
// as `zstd -19`. A delta is made once and fetched by every host.
inline constexpr int kDeltaLevel = 19;

// Sets *delta to one zstd frame of build with earlier as its prefix: level
// kDeltaLevel, long matching over a window of 2^fetch::kDeltaWindowLogMax
// bytes, the decoded length and a checksum of it in the frame. Returns
// false with *error set when libzstd fails.
bool MakeDelta(std::string_view earlier, std::string_view build, std::string* delta,
               std::string* error);

}  // namespace publish

#endif  // PUBLISH_MAKE_DELTA_HPP_
