// Whole-stream xz (and legacy lzma-alone) decoding with an output bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qorv/core/bytes.hpp"

namespace qorv::reader {

// Decodes one whole xz or lzma-alone stream (format detected). Output beyond
// `max_size` bytes, damaged or truncated data raise DecompressionError.
core::Bytes xz_decompress(core::ByteView data, std::size_t max_size);

// The first `size` bytes of a stream's output (fewer when the stream holds
// fewer), decoding no further: a value near the start of a long run costs
// only the bytes before it. Damaged data raises DecompressionError.
core::Bytes xz_decompress_prefix(core::ByteView data, std::size_t size);

// One block of an xz stream, as its index records it.
struct XzBlock {
  std::uint64_t header_offset = 0;  // of the block header, from the stream's start
  std::uint64_t unpadded_size = 0;  // header + compressed data + check
  std::uint64_t first = 0;          // offset of its output in the stream's output
  std::uint64_t size = 0;           // bytes of output
  std::uint32_t check = 0;          // the stream's check type
};

// The blocks of `data` when it is exactly one xz stream whose index is
// consistent with its length; nullopt otherwise (then only decoding from the
// start can read it). Reads the footer and the index alone.
std::optional<std::vector<XzBlock>> xz_blocks(core::ByteView data);

// The first `size` bytes of one block's output (at most the block's size),
// decoding that block alone. Damaged data raises DecompressionError.
core::Bytes xz_decompress_block(core::ByteView data, const XzBlock& block, std::size_t size);

}  // namespace qorv::reader
