// Whole-stream xz (and legacy lzma-alone) decoding with an output bound.
#pragma once

#include <cstddef>

#include "qorv/core/bytes.hpp"

namespace qorv::reader {

// Decodes one whole xz or lzma-alone stream (format detected). Output beyond
// `max_size` bytes, damaged or truncated data raise DecompressionError.
core::Bytes xz_decompress(core::ByteView data, std::size_t max_size);

// The first `size` bytes of a stream's output (fewer when the stream holds
// fewer), decoding no further: a value near the start of a long run costs
// only the bytes before it. Damaged data raises DecompressionError.
core::Bytes xz_decompress_prefix(core::ByteView data, std::size_t size);

}  // namespace qorv::reader
