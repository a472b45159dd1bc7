/*
 * Computes SHA-256 digests of data that arrives in pieces of any size. Update counts the bytes and
 * cuts them into blocks, keeping an unfinished one in buffer_, and Block mixes each full block
 * into state_. Final pads through Update itself and reads the digest out of state_, so an object
 * serves one message and is spent afterwards.
 */
#include "base/sha256.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"

namespace base {
namespace {

constexpr std::array<uint32_t, 64> kRounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, as a shift by 32 is undefined.
constexpr uint32_t Rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// How much of a file Sha256OfFile reads at a time.
constexpr size_t kReadSize = 64 * 1024;

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Block(const uint8_t* block) {
  std::array<uint32_t, 64> w;
  // Words are read with the highest byte first, whatever the machine's byte order. The casts come
  // before the shifts because a byte promoted to int could overflow when shifted by 24.
  for (size_t i = 0; i < 16; ++i)
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 |
           static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | static_cast<uint32_t>(block[4 * i + 3]);
  for (size_t i = 16; i < 64; ++i) {
    uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::array<uint32_t, 8> v = state_;
  for (size_t i = 0; i < 64; ++i) {
    uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
    uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint32_t t1 = v[7] + s1 + choice + kRounds[i] + w[i];
    uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
    uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    uint32_t t2 = s0 + majority;
    // The whole list is computed from the old values before the assignment, so no entry sees a new
    // one.
    v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  for (size_t i = 0; i < 8; ++i) state_[i] += v[i];
}

void Sha256::Update(std::string_view bytes) {
  length_ += bytes.size();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t size = bytes.size();
  while (size > 0) {
    // Input may bypass the buffer only while the buffer is empty; otherwise this block would be
    // hashed ahead of earlier bytes.
    if (buffered_ == 0 && size >= buffer_.size()) {
      Block(data);
      data += buffer_.size();
      size -= buffer_.size();
      continue;
    }
    const size_t taken = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, data, taken);
    buffered_ += taken;
    data += taken;
    size -= taken;
    // Emptied as soon as it is full, so there is room for at least one byte whenever Update
    // returns.
    if (buffered_ == buffer_.size()) {
      Block(buffer_.data());
      buffered_ = 0;
    }
  }
}

std::array<uint8_t, 32> Sha256::Final() {
  // Taken before the padding, since Update adds the padding bytes to length_ too.
  const uint64_t bits = length_ * 8;
  // A 3-byte message becomes 4 bytes here, then 52 zeros bring it to 56 and the length fills the
  // block to 64. With 60 bytes, the zeros finish this block and run on to 56 in the next.
  Update(std::string_view("\x80", 1));
  while (buffered_ != 56) Update(std::string_view("\0", 1));
  // Highest byte first; the eighth byte completes the block, so Update runs Block on it and
  // nothing stays buffered.
  for (int shift = 56; shift >= 0; shift -= 8) {
    const char byte = static_cast<char>(static_cast<uint8_t>(bits >> shift));
    Update(std::string_view(&byte, 1));
  }
  std::array<uint8_t, 32> digest;
  for (size_t i = 0; i < 8; ++i)
    for (size_t j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  return digest;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  const std::array<uint8_t, 32> digest = sha.Final();
  return HexText(digest.data(), digest.size());
}

bool Sha256OfFile(int fd, std::string* hex, std::string* error) {
  Sha256 sha;
  std::string chunk(kReadSize, '\0');
  // Reads by offset from the start of the file, wherever the descriptor stands, and leaves its
  // position alone.
  for (off_t at = 0;;) {
    ssize_t n = ReadFullAt(fd, chunk.data(), chunk.size(), at);
    if (n < 0) return ErrnoFailure(errno, error);
    // An empty file ends here at once and gets the digest of no bytes.
    if (n == 0) break;
    sha.Update(std::string_view(chunk.data(), static_cast<size_t>(n)));
    at += n;
  }
  const std::array<uint8_t, 32> digest = sha.Final();
  *hex = HexText(digest.data(), digest.size());
  return true;
}

}  // namespace base
