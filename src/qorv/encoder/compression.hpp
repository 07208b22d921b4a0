// One-call zstd compression of a whole byte string and its bounded inverse.
#pragma once

#include <cstddef>

#include "qorv/core/bytes.hpp"

namespace qorv::encoder {

// One zstd frame of the whole input at level 3, with the content size in the
// frame header and no checksum. A fresh context per call, so any thread may
// call it.
core::Bytes fast_compress(core::ByteView data);

// The inverse of fast_compress: exactly one zstd frame in, exactly its bytes
// out. The frame must declare its content size, and that size must not exceed
// `max_size` (checked before anything is allocated). ValueError for a frame
// without content size, an oversize or damaged frame, a frame whose output
// differs from its declared size, and bytes after the frame.
core::Bytes fast_decompress(core::ByteView frame, std::size_t max_size);

}  // namespace qorv::encoder
