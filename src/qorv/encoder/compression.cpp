// zstd one-shot compression of chunk sections. Decompression trusts nothing in
// the frame: the declared content size is bounded by the caller before the
// output is allocated, and the frame must fill exactly the input.
#include "qorv/encoder/compression.hpp"

#include <memory>
#include <string>

#include <zstd.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

namespace {

constexpr int kLevel = 3;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

void check(size_t rc, const char* what) {
  if (ZSTD_isError(rc)) {
    throw core::ValueError(std::string(what) + ": " + ZSTD_getErrorName(rc));
  }
}

}  // namespace

core::Bytes fast_compress(core::ByteView data) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) throw core::MemoryError("zstd: cannot create a compression context");
  check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel), "zstd compress");
  check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1), "zstd compress");
  check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0), "zstd compress");
  core::Bytes out(ZSTD_compressBound(data.size()));
  // ZSTD_compress2 writes one frame for the whole input and records its size
  // (the input size is known up front), also for an empty input.
  const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  check(n, "zstd compress");
  out.resize(n);
  return out;
}

core::Bytes fast_decompress(core::ByteView frame, std::size_t max_size) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    throw core::ValueError("zstd frame is damaged or not a zstd frame");
  }
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    throw core::ValueError("zstd frame does not declare its content size");
  }
  if (declared > max_size) {
    throw core::ValueError("zstd frame declares " + std::to_string(declared) +
                           " bytes, more than the allowed " + std::to_string(max_size));
  }
  const size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  check(frame_size, "zstd frame");
  if (frame_size != frame.size()) {
    throw core::ValueError("zstd frame is followed by " +
                           std::to_string(frame.size() - frame_size) + " trailing bytes");
  }
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) throw core::MemoryError("zstd: cannot create a decompression context");
  core::Bytes out(static_cast<size_t>(declared));
  const size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), frame.data(), frame_size);
  check(n, "zstd decompress");
  if (n != declared) {
    throw core::ValueError("zstd frame holds " + std::to_string(n) + " bytes but declares " +
                           std::to_string(declared));
  }
  return out;
}

}  // namespace qorv::encoder
