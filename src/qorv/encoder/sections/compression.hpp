// zstd compression of whole byte strings at the sections' level, on top of
// core's frame writer and reader.
#pragma once

#include <cstddef>

#include "qorv/core/bytes.hpp"
#include "qorv/core/zstd_frames.hpp"

namespace qorv::encoder {

using core::ZstdFrameReader;
using core::ZstdFrameWriter;

// One zstd frame of the whole input at level 3. A fresh context per call, so
// any thread may call it.
core::Bytes fast_compress(core::ByteView data);

// The inverse of fast_compress, with a fresh context: see ZstdFrameReader.
core::Bytes fast_decompress(core::ByteView frame, std::size_t max_size);

}  // namespace qorv::encoder
