// Compressors of the chunk section writers: the zstd frame writer (from
// compression.hpp) and one-shot xz streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorv/core/bytes.hpp"
#include "qorv/encoder/sections/compression.hpp"

namespace qorv::encoder {

// One xz stream (a single block, CRC64 check) of the whole input.
core::Bytes xz_compress(core::ByteView data, std::uint32_t preset = 6);

// One xz stream cut into blocks of `block_bytes` of input (the last one
// shorter), each encoded on its own at `preset` with a CRC64 check, and the
// stream's index at its end, so a reader can decode the block that holds a
// given byte without the ones before it. Any xz decoder reads it whole.
// Input of at most one block is exactly xz_compress(data, preset).
core::Bytes xz_compress_blocks(core::ByteView data, std::size_t block_bytes, std::uint32_t preset = 6);

}  // namespace qorv::encoder
