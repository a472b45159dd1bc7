/*
 * Compresses a build against an earlier one, so that content the two share becomes references into
 * the earlier build. A fresh zstd context takes its parameters, then the earlier build as prefix,
 * then compresses everything in one call.
 */
#include "publish/make_delta.hpp"

#include <zstd.h>

#include <utility>

#include "base/c_ptr.hpp"
#include "base/messages.hpp"
#include "fetch/delta.hpp"

namespace publish {
namespace {

using EncoderPtr = base::CPtr<ZSTD_CCtx, ZSTD_freeCCtx>;

bool EncoderFailure(std::size_t code, std::string* error) {
  return base::Failure(std::string("Unable to make the delta: ") + ZSTD_getErrorName(code), error);
}

}  // namespace

bool MakeDelta(std::string_view earlier, std::string_view build, std::string* delta,
               std::string* error) {
  EncoderPtr encoder(ZSTD_createCCtx());
  if (!encoder) return base::Failure("Unable to make the delta: out of memory", error);
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_compressionLevel, kDeltaLevel},
      {ZSTD_c_windowLog, fetch::kDeltaWindowLogMax},
      {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_checksumFlag, 1},
  };
  for (auto [parameter, value] : parameters) {
    std::size_t code = ZSTD_CCtx_setParameter(encoder.get(), parameter, value);
    if (ZSTD_isError(code)) return EncoderFailure(code, error);
  }
  // The prefix is referenced, not copied, and serves the next frame only, so earlier must stay
  // alive until ZSTD_compress2 returns. With an empty earlier build the frame is an ordinary one.
  if (!earlier.empty()) {
    std::size_t code = ZSTD_CCtx_refPrefix(encoder.get(), earlier.data(), earlier.size());
    if (ZSTD_isError(code)) return EncoderFailure(code, error);
  }
  // ZSTD_compressBound gives the worst-case length, so incompressible input still fits.
  std::string made(ZSTD_compressBound(build.size()), '\0');
  std::size_t length =
      ZSTD_compress2(encoder.get(), made.data(), made.size(), build.data(), build.size());
  if (ZSTD_isError(length)) return EncoderFailure(length, error);
  made.resize(length);
  *delta = std::move(made);
  return true;
}

}  // namespace publish
