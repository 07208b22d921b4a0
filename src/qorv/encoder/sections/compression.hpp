// zstd compression of whole byte strings: one self-describing frame per call
// (content size in the header, no checksum), and its bounded inverse.
#pragma once

#include <cstddef>

#include "qorv/core/bytes.hpp"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace qorv::encoder {

// A compression context kept for many frames (a section writes one frame per
// time step). Each call yields one complete frame at the context's level.
class ZstdFrameWriter {
 public:
  explicit ZstdFrameWriter(int level = 3);
  ~ZstdFrameWriter();
  ZstdFrameWriter(const ZstdFrameWriter&) = delete;
  ZstdFrameWriter& operator=(const ZstdFrameWriter&) = delete;
  core::Bytes compress(core::ByteView data);

 private:
  ZSTD_CCtx_s* ctx_;
};

// A decompression context kept for many frames. decompress() takes exactly
// one zstd frame and returns exactly its bytes. The frame must declare its
// content size, and that size must not exceed `max_size` (checked before
// anything is allocated). ValueError for a frame without content size, an
// oversize or damaged frame, a frame whose output differs from its declared
// size, and bytes after the frame.
class ZstdFrameReader {
 public:
  ZstdFrameReader();
  ~ZstdFrameReader();
  ZstdFrameReader(const ZstdFrameReader&) = delete;
  ZstdFrameReader& operator=(const ZstdFrameReader&) = delete;
  core::Bytes decompress(core::ByteView frame, std::size_t max_size);

 private:
  ZSTD_DCtx_s* ctx_;
};

// One zstd frame of the whole input at level 3. A fresh context per call, so
// any thread may call it.
core::Bytes fast_compress(core::ByteView data);

// The inverse of fast_compress, with a fresh context: see ZstdFrameReader.
core::Bytes fast_decompress(core::ByteView frame, std::size_t max_size);

}  // namespace qorv::encoder
