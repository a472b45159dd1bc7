// The data the benchmarks move: a large tool, gzip bundles, and the HTTPS
// routes that serve them from their files.
#ifndef BENCH_DATA_HPP_
#define BENCH_DATA_HPP_

#include <httplib.h>

#include <cstddef>
#include <string>

namespace bench {

// Writes a copy of /bin/true padded with pseudo-random bytes to size bytes:
// a large tool that still runs. Exits with a message on failure.
void WriteTool(const std::string& path, size_t size);

// Writes a tar.gz bundle of about size bytes: a large incompressible other
// file first, then yult, yult-router and yult-tunnel (compressible data).
// The same bytes every run. Exits with a message on failure.
void WriteBundle(const std::string& path, size_t size);

// SHA-256 of the file at path, in lower-case hex.
std::string FileSha256(const std::string& path);

// Size of the file at path in bytes.
size_t FileSize(const std::string& path);

// Serves the file at path on route, read in blocks at each request (no copy
// held in memory). The answer carries X-Checksum-Sha256: sha256 unless
// sha256 is empty, and ETag: etag unless etag is empty; a request whose
// If-None-Match is etag is then answered with a 304.
void ServeFile(httplib::Server& server, const std::string& route, const std::string& path,
               const std::string& sha256, const std::string& etag = "");

}  // namespace bench

#endif  // BENCH_DATA_HPP_
