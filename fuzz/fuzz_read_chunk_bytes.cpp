// Fuzzes splitting chunk blobs: any byte string either splits or raises one
// of the library's errors, and a blob that splits is rebuilt byte for byte
// from its parts when its metadata text is in the writer's own form.
#include <cstddef>
#include <cstdint>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/chunk_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorv;
  const core::ByteView blob(data, size);
  format::ChunkSections s;
  try {
    s = format::read_chunk_bytes(blob);
  } catch (const core::Error&) {
    return 0;
  }
  const core::Bytes again =
      format::write_chunk_bytes(s.chunk_meta, s.weights_bytes, s.mask_bytes, s.residual_bytes);
  const format::ChunkSections back = format::read_chunk_bytes(again);
  if (!(back.weights_bytes == s.weights_bytes && back.mask_bytes == s.mask_bytes &&
        back.residual_bytes == s.residual_bytes)) {
    __builtin_trap();
  }
  if (core::dumps(back.chunk_meta.to_dict()) != core::dumps(s.chunk_meta.to_dict())) __builtin_trap();
  // The writer's output is a fixed point.
  if (format::write_chunk_bytes(back.chunk_meta, back.weights_bytes, back.mask_bytes, back.residual_bytes) != again) {
    __builtin_trap();
  }
  return 0;
}
