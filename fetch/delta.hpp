// The delta reader: a build made from the copy a host already has and a
// delta that the release record names, on libzstd.
//
// What a delta is. `<address>.delta-<FROM_SHA256>` is one zstd frame whose
// prefix is the earlier build FROM (zstd --patch-from=OLD NEW --long=27 -19,
// or ZSTD_CCtx_refPrefix as ferrowick-publish makes it); the record's line
// "delta FROM_SHA256 SHA256 SIZE" gives the delta file's own SHA-256 and
// length, and the record's sha256 and size are the build's.
//
// How it is read. The delta's length and SHA-256 are checked against the
// record before a byte of it is decoded (CheckDeltaFile; ApplyDelta does
// both in that order). The frame must be the whole file (no second frame,
// no trailing bytes), declare its decoded length as the record's size, and
// ask for a window of at most 2^kDeltaWindowLogMax bytes; it is decoded
// with the copy as its prefix, read through a read-only mapping, into the
// output file, and the decoding stops before a byte past the record's size
// would be written. Only a result whose length and SHA-256 are the
// record's passes. Memory: the decoder's buffer is at most the declared
// length (the record's size) and a few hundred KiB of its own; the copy
// and the delta are mapped, not copied (docs/performance.md).
//
// Every failure returns false with a cause, a line for the refresh status's
// `delta` field (e.g. "delta of 1234 bytes is not the record's 2345").
// libzstd (target qv_delta) is for the download module and the publisher
// alone, never the launcher or the library.
#ifndef FETCH_DELTA_HPP_
#define FETCH_DELTA_HPP_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/release_record.hpp"

namespace fetch {

// The largest window a delta's frame may ask for, as a power of two: 2^27
// bytes (128 MiB), the window of `zstd --long=27` and of ferrowick-publish,
// which covers a 64 MiB copy and a 64 MiB build together. A frame asking for
// more would have the decoder reserve more than any build of ours needs.
inline constexpr int kDeltaWindowLogMax = 27;

// The address of the delta from the build whose SHA-256 is from_sha256 to
// the build at build_url: build_url followed by ".delta-" and from_sha256.
std::string DeltaUrl(std::string_view build_url, std::string_view from_sha256);

// The delta of record from the build whose SHA-256 is copy_sha256 (the
// first such line), or nullopt when the record names none.
std::optional<Delta> FindDelta(const ReleaseRecord& record, std::string_view copy_sha256);

// Checks the delta file open on delta_fd (read from its start) against the
// record's line delta: its length, then its SHA-256. Returns false with
// *cause set, e.g. "delta of 1234 bytes is not the record's 2345".
bool CheckDeltaFile(int delta_fd, const Delta& delta, std::string* cause);

// Decodes delta (the bytes of one zstd frame) with prefix as its prefix,
// handing the decoded bytes to write in order, at most size bytes in all:
// the frame must be all of delta, declare size as its decoded length and
// ask for a window of at most 2^kDeltaWindowLogMax bytes. Returns false
// with *cause set when it is not so, when the decoding fails or would pass
// size, or when write returns false (its *cause then stands). Checks
// neither hash: DecodeDelta and ApplyDelta do.
bool DecodeDeltaBytes(std::string_view prefix, std::string_view delta, std::uint64_t size,
                      const std::function<bool(std::string_view, std::string*)>& write,
                      std::string* cause);

// Decodes the delta file open on delta_fd (whose length and SHA-256 the
// caller has checked: CheckDeltaFile) against the copy open on copy_fd into
// the file open on out_fd (emptied first: a new temporary file), then
// checks that the result's length and SHA-256 are size and sha256 (the
// record's). Both inputs are read through read-only mappings and left
// unchanged. Returns false with *cause set: the frame's fault, "decoding
// failed: <zstd's error name>", "the result is not the record's build
// (SHA-256 <digest>)", or a read or write failure.
bool DecodeDelta(int copy_fd, int delta_fd, std::uint64_t size, std::string_view sha256, int out_fd,
                 std::string* cause);

// CheckDeltaFile, then DecodeDelta for record's build: the whole of a
// delta's use, in the order that decodes nothing unchecked.
bool ApplyDelta(int copy_fd, int delta_fd, const Delta& delta, const ReleaseRecord& record,
                int out_fd, std::string* cause);

}  // namespace fetch

#endif  // FETCH_DELTA_HPP_
