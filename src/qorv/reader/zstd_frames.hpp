// One-shot decompression of single zstd frames with one decompression
// context per thread, shared by every reader used on that thread.
#pragma once

#include <cstddef>

#include "qorv/core/bytes.hpp"

namespace qorv::reader {

// The whole content of one zstd frame. The frame must declare its content
// size and that size must not exceed `max_size` (checked before anything is
// allocated); DecompressionError otherwise or when the data is damaged.
core::Bytes decompress_frame(core::ByteView frame, std::size_t max_size);

// Identity of the calling thread's context (for tests: same thread, same
// context; two threads, two contexts).
const void* thread_dctx_id();

}  // namespace qorv::reader
