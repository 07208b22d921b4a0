// Whole-stream xz (and legacy lzma-alone) decoding with an output bound.
#pragma once

#include <cstddef>

#include "qorv/core/bytes.hpp"

namespace qorv::reader {

// Decodes one whole xz or lzma-alone stream (format detected). Output beyond
// `max_size` bytes, damaged or truncated data raise DecompressionError.
core::Bytes xz_decompress(core::ByteView data, std::size_t max_size);

}  // namespace qorv::reader
