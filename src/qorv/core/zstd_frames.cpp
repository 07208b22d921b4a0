// Decompression trusts nothing in the frame: the declared content size is
// bounded by the caller and by what the frame's length can hold before the
// output is allocated, and the frame must fill exactly the input.
#include "qorv/core/zstd_frames.hpp"

#include <string>

#include <zstd.h>

#include "qorv/core/errors.hpp"

namespace qorv::core {

namespace {

void check(size_t rc, const char* what) {
  if (ZSTD_isError(rc)) {
    throw ValueError(std::string(what) + ": " + ZSTD_getErrorName(rc));
  }
}

}  // namespace

ZstdFrameWriter::ZstdFrameWriter(int level) : ctx_(ZSTD_createCCtx()) {
  if (!ctx_) throw MemoryError("zstd: cannot create a compression context");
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

Bytes ZstdFrameWriter::compress(ByteView data) {
  Bytes out(ZSTD_compressBound(data.size()));
  // ZSTD_compress2 resets the session (parameters stay) and, knowing the
  // whole input, records its size in the frame header, also for an empty one.
  const size_t n = ZSTD_compress2(ctx_, out.data(), out.size(), data.data(), data.size());
  check(n, "zstd compress");
  out.resize(n);
  return out;
}

ZstdFrameReader::ZstdFrameReader() : ctx_(ZSTD_createDCtx()) {
  if (!ctx_) throw MemoryError("zstd: cannot create a decompression context");
}

ZstdFrameReader::~ZstdFrameReader() { ZSTD_freeDCtx(ctx_); }

std::optional<std::size_t> declared_content_size(ByteView frame) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  return static_cast<std::size_t>(declared);
}

Bytes ZstdFrameReader::decompress(ByteView frame, std::size_t max_size) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    throw ValueError("zstd frame is damaged or not a zstd frame");
  }
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    throw ValueError("zstd frame does not declare its content size");
  }
  if (declared > max_size) {
    throw ValueError("zstd frame declares " + std::to_string(declared) +
                           " bytes, more than the allowed " + std::to_string(max_size));
  }
  const size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  check(frame_size, "zstd frame");
  if (frame_size != frame.size()) {
    throw ValueError("zstd frame is followed by " +
                           std::to_string(frame.size() - frame_size) + " trailing bytes");
  }
  // Every block that yields bytes takes a 3-byte header and at least one
  // byte, and yields at most ZSTD_BLOCKSIZE_MAX: a header that declares more
  // than that is a lie the allocation must not follow.
  const unsigned long long can_hold = static_cast<unsigned long long>(frame_size / 4) * ZSTD_BLOCKSIZE_MAX;
  if (declared > can_hold) {
    throw ValueError("zstd frame declares " + std::to_string(declared) + " bytes, more than its " +
                     std::to_string(frame_size) + " bytes can hold");
  }
  Bytes out(static_cast<size_t>(declared));
  const size_t n = ZSTD_decompressDCtx(ctx_, out.data(), out.size(), frame.data(), frame_size);
  check(n, "zstd decompress");
  if (n != declared) {
    throw ValueError("zstd frame holds " + std::to_string(n) + " bytes but declares " +
                           std::to_string(declared));
  }
  return out;
}

}  // namespace qorv::core
