// The delta benchmark's program (bench/delta.sh runs it): the size of a
// delta against the whole build, the time to make it (the publisher's
// libzstd calls) and to decode it as a host does (fetch::ApplyDelta:
// checks, decoding against the mapped copy, the result's SHA-256).
//
//   bench_delta synthetic DIR          writes DIR/old and DIR/new: 64 MiB of
//                                      noise, and the same with 1 % changed
//   bench_delta pair OLD NEW DELTA     makes DELTA, prints sizes and times
//   bench_delta apply OLD DELTA SIZE SHA256
//                                      one decoding of DELTA against OLD into
//                                      an unnamed file, checked against the
//                                      build's SIZE and SHA256 (for
//                                      /usr/bin/time and massif)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/io.hpp"
#include "fetch/delta.hpp"
#include "fetch/sha256.hpp"
#include "publish/make_delta.hpp"

namespace {

// The synthetic build: 64 MiB, as bench/data.cpp's tool.
constexpr std::size_t kSyntheticSize = 64 * 1024 * 1024;
constexpr int kDecodeRuns = 5;

std::string ReadWhole(const std::string& path) {
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!fd.valid() || !base::ReadAtMost(fd.get(), std::size_t{1} << 32, &bytes)) {
    std::fprintf(stderr, "bench_delta: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return bytes;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  base::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || !base::WriteAll(fd.get(), bytes)) {
    std::fprintf(stderr, "bench_delta: cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

std::string Sha256Text(const std::string& bytes) {
  fetch::Sha256Digest digest;
  std::string error;
  if (!fetch::Sha256Of(bytes, &digest, &error)) std::exit(2);
  return base::HexText(digest.data(), digest.size());
}

// Noise, then 1 % of it changed: a 64-byte run in every 6400 bytes, and
// 64 KiB inserted in the middle, as code that grew.
int Synthetic(const std::string& folder) {
  std::string build(kSyntheticSize, '\0');
  std::uint64_t x = 88172645463325252u;
  for (char& c : build) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  WriteWhole(folder + "/old", build);
  for (std::size_t at = 3000; at + 64 < build.size(); at += 6400)
    for (std::size_t i = 0; i < 64; ++i) build[at + i] = static_cast<char>(build[at + i] ^ 0x5a);
  build.insert(build.size() / 2, build.substr(1000, 64 * 1024));
  WriteWhole(folder + "/new", build);
  return 0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One ApplyDelta of delta_path to old_path for a build of size bytes and
// SHA-256 sha256, holding nothing of either in memory but what the reader
// does. Returns the seconds it took, or -1 with the cause shown.
double ApplyOnce(const std::string& old_path, const std::string& delta_path, std::uint64_t size,
                 const std::string& sha256) {
  fetch::ReleaseRecord record;
  record.sha256 = sha256;
  record.size = size;
  base::ScopedFd copy(::open(old_path.c_str(), O_RDONLY | O_CLOEXEC));
  base::ScopedFd delta_fd(::open(delta_path.c_str(), O_RDONLY | O_CLOEXEC));
  base::ScopedFd out(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  fetch::Sha256Digest digest;
  fetch::Delta line;
  std::string cause;
  if (!copy.valid() || !delta_fd.valid() || !out.valid() ||
      !fetch::Sha256OfFile(delta_fd.get(), &digest, &line.size, &cause)) {
    std::fprintf(stderr, "bench_delta: cannot open the files %s\n", cause.c_str());
    return -1;
  }
  line.sha256 = base::HexText(digest.data(), digest.size());
  auto start = std::chrono::steady_clock::now();
  if (!fetch::ApplyDelta(copy.get(), delta_fd.get(), line, record, out.get(), &cause)) {
    std::fprintf(stderr, "bench_delta: the delta was not used: %s\n", cause.c_str());
    return -1;
  }
  return Seconds(start);
}

int Pair(const std::string& old_path, const std::string& new_path, const std::string& delta_path) {
  const std::string old_bytes = ReadWhole(old_path);
  const std::string new_bytes = ReadWhole(new_path);
  std::string delta, error;
  auto start = std::chrono::steady_clock::now();
  if (!publish::MakeDelta(old_bytes, new_bytes, &delta, &error)) {
    std::fprintf(stderr, "bench_delta: %s\n", error.c_str());
    return 1;
  }
  const double made = Seconds(start);
  const std::string sha256 = Sha256Text(new_bytes);
  WriteWhole(delta_path, delta);
  std::vector<double> times;
  for (int i = 0; i < kDecodeRuns; ++i) {
    double t = ApplyOnce(old_path, delta_path, new_bytes.size(), sha256);
    if (t < 0) return 1;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "build %zu bytes, delta %zu bytes (%.3f %% of the build); made in %.2f s; "
      "decoded and checked in %.1f ms (median of %d)\n",
      new_bytes.size(), delta.size(),
      100.0 * static_cast<double>(delta.size()) / static_cast<double>(new_bytes.size()), made,
      times[times.size() / 2] * 1000, kDecodeRuns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "synthetic") return Synthetic(args[1]);
  if (args.size() == 4 && args[0] == "pair") return Pair(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "apply")
    return ApplyOnce(args[1], args[2], std::stoull(args[3]), args[4]) < 0 ? 1 : 0;
  std::fprintf(
      stderr,
      "usage: bench_delta synthetic DIR | pair OLD NEW DELTA | apply OLD DELTA SIZE SHA256\n");
  return 2;
}
