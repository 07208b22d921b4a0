// Compressors of the chunk section writers: a reusable zstd context that
// writes one self-describing frame per call, and one-shot xz streams.
#pragma once

#include <cstdint>

#include "qorv/core/bytes.hpp"

struct ZSTD_CCtx_s;

namespace qorv::encoder {

// One zstd context reused for every frame of one section. Each call yields a
// complete frame at the context's level whose header records the content
// size (no checksum), so a reader can decompress any one frame on its own.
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

// One xz stream (a single block, CRC64 check) of the whole input.
core::Bytes xz_compress(core::ByteView data, std::uint32_t preset = 6);

}  // namespace qorv::encoder
