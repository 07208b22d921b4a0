// Compressors of the chunk section writers: the zstd frame writer (from
// compression.hpp) and one-shot xz streams.
#pragma once

#include <cstdint>

#include "qorv/core/bytes.hpp"
#include "qorv/encoder/sections/compression.hpp"

namespace qorv::encoder {

// One xz stream (a single block, CRC64 check) of the whole input.
core::Bytes xz_compress(core::ByteView data, std::uint32_t preset = 6);

}  // namespace qorv::encoder
