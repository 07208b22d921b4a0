// zstd frames of whole byte strings: one self-describing frame per call
// (content size in the header, no checksum), and its bounded inverse. Every
// module that stores or reads zstd data goes through these two classes.
#pragma once

#include <cstddef>
#include <optional>

#include "qorv/core/bytes.hpp"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace qorv::core {

// A compression context kept for many frames (a section writes one frame per
// time step). Each call yields one complete frame at the context's level.
class ZstdFrameWriter {
 public:
  explicit ZstdFrameWriter(int level = 3);
  ~ZstdFrameWriter();
  ZstdFrameWriter(const ZstdFrameWriter&) = delete;
  ZstdFrameWriter& operator=(const ZstdFrameWriter&) = delete;
  Bytes compress(ByteView data);

 private:
  ZSTD_CCtx_s* ctx_;
};

// A decompression context kept for many frames. decompress() takes exactly
// one zstd frame and returns exactly its bytes. The frame must declare its
// content size, and that size must exceed neither `max_size` nor what the
// frame's blocks can yield (checked before anything is allocated). ValueError for a frame without content size, an
// oversize or damaged frame, a frame whose output differs from its declared
// size, and bytes after the frame.
class ZstdFrameReader {
 public:
  ZstdFrameReader();
  ~ZstdFrameReader();
  ZstdFrameReader(const ZstdFrameReader&) = delete;
  ZstdFrameReader& operator=(const ZstdFrameReader&) = delete;
  Bytes decompress(ByteView frame, std::size_t max_size);

 private:
  ZSTD_DCtx_s* ctx_;
};

// The content size a frame declares in its header, or nullopt when it
// declares none or is no zstd frame; nothing is decompressed.
std::optional<std::size_t> declared_content_size(ByteView frame);

}  // namespace qorv::core
