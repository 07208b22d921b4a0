// zstd and xz compression for the mask and residual sections.
#include "qorv/encoder/section_codecs.hpp"

#include <string>

#include <lzma.h>
#include <zstd.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

namespace {

// Compresses section bytes into zstd frames or xz streams. Both paths size the output for the
// worst case, encode in one call and trim the buffer to the bytes written. A codec failure
// surfaces as core::ValueError, a context that cannot be created as core::MemoryError.
void check_zstd(size_t rc) {
  if (ZSTD_isError(rc)) throw core::ValueError(std::string("zstd compress: ") + ZSTD_getErrorName(rc));
}

}  // namespace

ZstdFrameWriter::ZstdFrameWriter(int level) : ctx_(ZSTD_createCCtx()) {
  if (!ctx_) throw core::MemoryError("zstd: cannot create a compression context");
  // A destructor does not run for an object whose constructor threw, so a rejected parameter must
  // free the context here.
  try {
    check_zstd(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level));
    check_zstd(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_contentSizeFlag, 1));
    check_zstd(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 0));
  } catch (...) {
    ZSTD_freeCCtx(ctx_);
    throw;
  }
}

ZstdFrameWriter::~ZstdFrameWriter() { ZSTD_freeCCtx(ctx_); }

core::Bytes ZstdFrameWriter::compress(core::ByteView data) {
  core::Bytes out(ZSTD_compressBound(data.size()));
  // ZSTD_compress2 resets the session (parameters stay) and, knowing the
  // whole input, records its size in the frame header.
  const size_t n = ZSTD_compress2(ctx_, out.data(), out.size(), data.data(), data.size());
  // zstd returns sizes and error codes in the same size_t, so this check must precede the resize,
  // which would otherwise take an error code as a huge length.
  check_zstd(n);
  out.resize(n);
  return out;
}

core::Bytes xz_compress(core::ByteView data, std::uint32_t preset) {
  core::Bytes out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  const lzma_ret rc = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                              out.data(), &pos, out.size());
  if (rc != LZMA_OK) throw core::ValueError("xz compress failed (lzma error " + std::to_string(rc) + ")");
  out.resize(pos);
  return out;
}

}  // namespace qorv::encoder
