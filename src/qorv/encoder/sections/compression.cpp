// zstd one-shot compression of chunk sections.
#include "qorv/encoder/sections/compression.hpp"

namespace qorv::encoder {

namespace {

constexpr int kLevel = 3;

}  // namespace

core::Bytes fast_compress(core::ByteView data) { return ZstdFrameWriter(kLevel).compress(data); }

core::Bytes fast_decompress(core::ByteView frame, std::size_t max_size) {
  return ZstdFrameReader().decompress(frame, max_size);
}

}  // namespace qorv::encoder
