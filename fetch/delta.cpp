/*
 * Rebuilds a file from an older copy and a zstd delta, and accepts the result only when its length
 * and SHA-256 are the expected ones. ApplyDelta has CheckDeltaFile compare the delta with its
 * record entry; DecodeDelta then maps both inputs and streams the output through DecodeDeltaBytes
 * into out_fd. CheckFrame refuses a wrong declared length before any decoding. The result is
 * hashed by reading out_fd back, so the check covers what was written. A failure sets the cause
 * and returns false, and out_fd may then hold a partial result.
 */
#include "fetch/delta.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <utility>

#include "base/c_ptr.hpp"
#include "base/hex.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "fetch/sha256.hpp"

namespace fetch {
namespace {

using base::Failure;
using DecoderPtr = base::CPtr<ZSTD_DCtx, ZSTD_freeDCtx>;

// A read-only mapping of a whole file, unmapped when it goes. An empty file
// maps to an empty view (mmap refuses a length of 0).
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() {
    // An empty view means that nothing was mapped, either for an empty file or after a failed Map.
    if (!bytes_.empty()) ::munmap(const_cast<char*>(bytes_.data()), bytes_.size());
  }
  // A copy would unmap the same range a second time.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Maps the regular file open on fd (named what in a failure). Returns
  // false with *error set.
  bool Map(int fd, std::string_view what, std::string* error) {
    // Call this once per object: a second call would overwrite bytes_ and lose the first mapping.
    // bytes_ is set only after mmap succeeds, so a failure leaves the destructor nothing to undo.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::ErrnoFailure("Unable to read", what, errno, error);
    if (!S_ISREG(st.st_mode)) return Failure(std::string(what) + " is not a regular file", error);
    if (st.st_size == 0) return true;
    const auto length = static_cast<std::size_t>(st.st_size);
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return base::ErrnoFailure("Unable to map", what, errno, error);
    bytes_ = std::string_view(static_cast<const char*>(at), length);
    return true;
  }

  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
};

std::string Bytes(std::uint64_t count) { return std::to_string(count) + " bytes"; }

// The cause of a failed call of libzstd's decoder.
bool DecoderFailure(std::size_t code, std::string* cause) {
  // The limit is a base-2 logarithm, hence the shift in the message: a limit of 20 would read
  // 1048576 bytes.
  if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge)
    return Failure("the delta's frame asks for a window larger than " +
                       Bytes(std::uint64_t{1} << kDeltaWindowLogMax),
                   cause);
  return Failure(std::string("decoding failed: ") + ZSTD_getErrorName(code), cause);
}

// Checks that delta is one whole zstd frame declaring size as its decoded
// length. Returns false with *cause set.
bool CheckFrame(std::string_view delta, std::uint64_t size, std::string* cause) {
  if (delta.empty()) return Failure("the delta is empty", cause);
  // Finds where the first frame ends, and fails when the frame is cut short.
  const std::size_t frame = ZSTD_findFrameCompressedSize(delta.data(), delta.size());
  if (ZSTD_isError(frame))
    return Failure("the delta is not a zstd frame: " + std::string(ZSTD_getErrorName(frame)),
                   cause);
  // The frame cannot be longer than the input, so the subtraction does not wrap: a 900-byte frame
  // in a delta of 1000 bytes reports 100 bytes after it.
  if (frame != delta.size())
    return Failure("the delta holds " + Bytes(delta.size() - frame) + " after its frame", cause);
  const unsigned long long declared = ZSTD_getFrameContentSize(delta.data(), delta.size());
  // The two special results are very large values of the same unsigned type, so they are sorted
  // out before declared is treated as a length.
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Failure("the delta is not a zstd frame", cause);
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
    return Failure("the delta's frame does not declare its decoded length", cause);
  if (declared != size)
    return Failure("the delta's frame decodes to " + Bytes(declared) + ", not the record's " +
                       std::to_string(size),
                   cause);
  return true;
}

}  // namespace

std::string DeltaUrl(std::string_view build_url, std::string_view from_sha256) {
  return std::string(build_url) + ".delta-" + std::string(from_sha256);
}

std::optional<Delta> FindDelta(const ReleaseRecord& record, std::string_view copy_sha256) {
  // The first match wins. The digests are compared as text, so the case of their hex digits
  // matters.
  for (const Delta& delta : record.deltas)
    if (delta.from_sha256 == copy_sha256) return delta;
  return std::nullopt;
}

bool CheckDeltaFile(int delta_fd, const Delta& delta, std::string* cause) {
  struct stat st {};
  if (::fstat(delta_fd, &st) != 0)
    return base::ErrnoFailure("Unable to read the delta", errno, cause);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // The cheap size test comes first, so that a file of the wrong length is refused without being
  // hashed.
  if (length != delta.size)
    return Failure(
        "delta of " + Bytes(length) + " is not the record's " + std::to_string(delta.size), cause);
  Sha256Digest digest;
  std::uint64_t hashed = 0;
  std::string fault;
  if (!Sha256OfFile(delta_fd, &digest, &hashed, &fault))
    return Failure("the delta: " + fault, cause);
  const std::string text = base::HexText(digest.data(), digest.size());
  // The count of hashed bytes is tested again, as the file may have changed length since fstat.
  if (hashed != delta.size || text != delta.sha256)
    return Failure("the delta's SHA-256 " + text + " is not the record's " + delta.sha256, cause);
  return true;
}

// Hands the output to write in order, block by block. Each view points into a buffer that the next
// turn overwrites, so write must use or copy the bytes before it returns.
bool DecodeDeltaBytes(std::string_view prefix, std::string_view delta, std::uint64_t size,
                      const std::function<bool(std::string_view, std::string*)>& write,
                      std::string* cause) {
  if (!CheckFrame(delta, size, cause)) return false;
  DecoderPtr decoder(ZSTD_createDCtx());
  if (!decoder) return Failure("Unable to start the decoder: out of memory", cause);
  std::size_t code = ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, kDeltaWindowLogMax);
  // The decoder refers to the prefix without copying it, so those bytes must stay in place until
  // decoding ends. An empty prefix is skipped and the frame is decoded on its own.
  if (!ZSTD_isError(code) && !prefix.empty())
    code = ZSTD_DCtx_refPrefix(decoder.get(), prefix.data(), prefix.size());
  if (ZSTD_isError(code)) return DecoderFailure(code, cause);

  std::string block(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in = {delta.data(), delta.size(), 0};
  std::uint64_t written = 0;
  for (;;) {
    // The output starts at the front of block on each turn, while in keeps its position from one
    // turn to the next.
    ZSTD_outBuffer out = {block.data(), block.size(), 0};
    const std::size_t read_before = in.pos;
    const std::size_t left = ZSTD_decompressStream(decoder.get(), &out, &in);
    if (ZSTD_isError(left)) return DecoderFailure(left, cause);
    // Tested before writing, so write never receives more than size bytes in total. It also keeps
    // written at or below size, so the subtraction cannot wrap: with size 300000 and 262144
    // written, a block of 40000 exceeds the 37856 left and is refused.
    if (out.pos > size - written)
      return Failure("the delta would decode past the record's " + Bytes(size), cause);
    if (out.pos > 0 && !write(std::string_view(block.data(), out.pos), cause)) return false;
    written += out.pos;
    if (left == 0) break;  // the frame is decoded and every byte of it handed on
    // No input taken and no output given means that another turn would change nothing, so the loop
    // would never end.
    if (out.pos == 0 && in.pos == read_before)
      return Failure("decoding failed: the frame ends before its last block", cause);
  }
  // Too much output was refused in the loop, so only a short result can fail here.
  if (written != size)
    return Failure(
        "the delta decodes to " + Bytes(written) + ", not the record's " + std::to_string(size),
        cause);
  return true;
}

bool DecodeDelta(int copy_fd, int delta_fd, std::uint64_t size, std::string_view sha256, int out_fd,
                 std::string* cause) {
  Mapping copy;
  Mapping delta;
  if (!copy.Map(copy_fd, "the copy", cause) || !delta.Map(delta_fd, "the delta", cause))
    return false;
  // Old content longer than the result would otherwise stay as a tail: 500 old bytes under a
  // result of 400 would be hashed as 500.
  if (::ftruncate(out_fd, 0) != 0)
    return base::ErrnoFailure("Unable to empty the file of the result", errno, cause);
  off_t offset = 0;
  // Writes at an explicit offset, so the file position of out_fd does not matter. The offset
  // advances only after a full write.
  auto write = [out_fd, &offset](std::string_view bytes, std::string* error) {
    if (!base::WriteAllAt(out_fd, bytes, offset))
      return base::ErrnoFailure("Unable to write the result", errno, error);
    offset += static_cast<off_t>(bytes.size());
    return true;
  };
  if (!DecodeDeltaBytes(copy.bytes(), delta.bytes(), size, write, cause)) return false;

  Sha256Digest digest;
  std::uint64_t length = 0;
  std::string fault;
  if (!Sha256OfFile(out_fd, &digest, &length, &fault))
    return Failure("the result: " + fault, cause);
  const std::string text = base::HexText(digest.data(), digest.size());
  if (length != size)
    return Failure("the result is " + Bytes(length) + ", not the record's " + std::to_string(size),
                   cause);
  // Catches a delta that decodes to the right length from a copy other than the one it was made
  // for.
  if (text != sha256)
    return Failure("the result is not the record's build (SHA-256 " + text + ")", cause);
  return true;
}

bool ApplyDelta(int copy_fd, int delta_fd, const Delta& delta, const ReleaseRecord& record,
                int out_fd, std::string* cause) {
  // The order matters: decoding starts only once the delta's size and SHA-256 have matched its
  // entry in the record.
  return CheckDeltaFile(delta_fd, delta, cause) &&
         DecodeDelta(copy_fd, delta_fd, record.size, record.sha256, out_fd, cause);
}

}  // namespace fetch
