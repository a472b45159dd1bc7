#include "tests/delta_support.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "base/c_ptr.hpp"

namespace delta_support {
namespace {

using EncoderPtr = base::CPtr<ZSTD_CCtx, ZSTD_freeCCtx>;

// Sets the 4 bytes at at of frame to value, little-endian.
void Patch32(std::string* frame, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    (*frame)[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

}  // namespace

std::string Noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return bytes;
}

std::string Changed(std::string build, std::uint32_t seed) {
  const std::string run = Noise(64, seed);
  for (std::size_t at = 1000; at + run.size() < build.size(); at += 6400)
    build.replace(at, run.size(), run);
  build.insert(build.size() / 2, Noise(512, seed + 1));
  return build;
}

std::string Frame(const std::string& earlier, const std::string& build, int window_log,
                  bool declare_length) {
  EncoderPtr encoder(ZSTD_createCCtx());
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, window_log)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(encoder.get(), earlier.data(), earlier.size())));
  std::string frame(ZSTD_compressBound(build.size()) + 64, '\0');
  if (declare_length) {
    std::size_t made =
        ZSTD_compress2(encoder.get(), frame.data(), frame.size(), build.data(), build.size());
    EXPECT_FALSE(ZSTD_isError(made)) << ZSTD_getErrorName(made);
    frame.resize(made);
    return frame;
  }
  ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
  ZSTD_inBuffer in = {build.data(), build.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(encoder.get(), &out, &in, ZSTD_e_continue)));
  EXPECT_EQ(ZSTD_compressStream2(encoder.get(), &out, &in, ZSTD_e_end), 0u);
  frame.resize(out.pos);
  return frame;
}

// A window of 2^17 bytes, less than the content, so that the header holds a
// window descriptor (byte 5) and a 4-byte length (bytes 6 to 9).
std::string BombFrame(const std::string& copy, const std::string& build) {
  const std::string twice = build + Changed(build, 3);
  std::string bomb = Frame(copy, twice, 17, true);
  EXPECT_EQ(static_cast<unsigned char>(bomb[4]) & 0xe0, 0x80) << "4-byte length, windowed";
  Patch32(&bomb, 6, static_cast<std::uint32_t>(build.size()));
  return bomb;
}

std::string WideFrame(const std::string& copy, const std::string& build) {
  std::string wide = Frame(copy, build, 17, true);
  EXPECT_EQ(static_cast<unsigned char>(wide[4]) & 0xe0, 0x80) << "4-byte length, windowed";
  wide[5] = static_cast<char>((28 - 10) << 3);
  return wide;
}

}  // namespace delta_support
