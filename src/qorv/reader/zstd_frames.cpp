#include "qorv/reader/zstd_frames.hpp"

#include <memory>

#include <fmt/format.h>
#include <zstd.h>

#include "qorv/core/errors.hpp"

namespace qorv::reader {

namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) throw core::MemoryError("cannot create a zstd decompression context");
  return dctx.get();
}

}  // namespace

const void* thread_dctx_id() { return thread_dctx(); }

core::Bytes decompress_frame(core::ByteView frame, std::size_t max_size) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    throw core::DecompressionError("zstd: data is not a zstd frame");
  }
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    throw core::DecompressionError("zstd: frame does not declare its content size");
  }
  if (declared > max_size) {
    throw core::DecompressionError(
        fmt::format("zstd: frame declares {} bytes, more than the {} allowed", declared, max_size));
  }
  core::Bytes out(static_cast<std::size_t>(declared));
  const std::size_t n = ZSTD_decompressDCtx(thread_dctx(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) {
    throw core::DecompressionError(std::string("zstd: ") + ZSTD_getErrorName(n));
  }
  if (n != out.size()) throw core::DecompressionError("zstd: frame content is shorter than declared");
  return out;
}

}  // namespace qorv::reader
