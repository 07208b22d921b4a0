// zstd one-shot compression of chunk sections. Decompression trusts nothing in
// the frame: the declared content size is bounded by the caller before the
// output is allocated, and the frame must fill exactly the input.
#include "qorv/encoder/compression.hpp"

#include <string>

#include <zstd.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

namespace {

constexpr int kLevel = 3;

void check(size_t rc, const char* what) {
  if (ZSTD_isError(rc)) {
    throw core::ValueError(std::string(what) + ": " + ZSTD_getErrorName(rc));
  }
}

}  // namespace

ZstdFrameWriter::ZstdFrameWriter(int level) : ctx_(ZSTD_createCCtx()) {
  if (!ctx_) throw core::MemoryError("zstd: cannot create a compression context");
  try {
    check(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level), "zstd compress");
    check(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_contentSizeFlag, 1), "zstd compress");
    check(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 0), "zstd compress");
  } catch (...) {
    ZSTD_freeCCtx(ctx_);
    throw;
  }
}

ZstdFrameWriter::~ZstdFrameWriter() { ZSTD_freeCCtx(ctx_); }

core::Bytes ZstdFrameWriter::compress(core::ByteView data) {
  core::Bytes out(ZSTD_compressBound(data.size()));
  // ZSTD_compress2 resets the session (parameters stay) and, knowing the
  // whole input, records its size in the frame header, also for an empty one.
  const size_t n = ZSTD_compress2(ctx_, out.data(), out.size(), data.data(), data.size());
  check(n, "zstd compress");
  out.resize(n);
  return out;
}

ZstdFrameReader::ZstdFrameReader() : ctx_(ZSTD_createDCtx()) {
  if (!ctx_) throw core::MemoryError("zstd: cannot create a decompression context");
}

ZstdFrameReader::~ZstdFrameReader() { ZSTD_freeDCtx(ctx_); }

core::Bytes ZstdFrameReader::decompress(core::ByteView frame, std::size_t max_size) {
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
  core::Bytes out(static_cast<size_t>(declared));
  const size_t n = ZSTD_decompressDCtx(ctx_, out.data(), out.size(), frame.data(), frame_size);
  check(n, "zstd decompress");
  if (n != declared) {
    throw core::ValueError("zstd frame holds " + std::to_string(n) + " bytes but declares " +
                           std::to_string(declared));
  }
  return out;
}

core::Bytes fast_compress(core::ByteView data) { return ZstdFrameWriter(kLevel).compress(data); }

core::Bytes fast_decompress(core::ByteView frame, std::size_t max_size) {
  return ZstdFrameReader().decompress(frame, max_size);
}

}  // namespace qorv::encoder
