// Quantised chunk weights kept in their stored form for a compact GPU upload:
// the encoded payload plus a validated recipe that tells the engine how to
// expand it, and the float32 decode for every consumer that cannot take it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::reader {

// Encoded host weights; float32 values are made only by decode(), for a CPU
// fallback or an engine without compact upload. Not changed after creation,
// so several threads may read one record.
struct PackedWeights {
  // The decompressed weights section, shared with whoever passed it in.
  std::shared_ptr<const core::Bytes> raw;
  // A copy of the quantisation description taken at packing time.
  core::Json info;
  // Five words per segment: byte offset, value index, value count, kind
  // (0 int8, 1 int16 LE, 2 float16 LE), float32 bits of the multiplier.
  std::vector<std::uint32_t> recipe;
  // Number of float32 values the weights expand to.
  std::int64_t count = 0;

  // Float32 device footprint, not the encoded host byte count.
  std::int64_t nbytes() const { return count * 4; }
  // The float32 weights, decoded afresh at every call.
  core::NdArray<float> decode() const;

  bool operator==(const PackedWeights& other) const;
};

// Validates the quantisation description `info` against `raw` and builds the
// recipe. Modes "float16" (also when "mode" is absent), "int8", "int16",
// "int8_per_tensor", "int16_per_tensor", "int8_per_tensor_f16dec",
// "int16_per_tensor_f16dec". ValueError when the payload cannot be uploaded
// as stored (the reader then decodes to float32); KeyError for a missing
// "sizes", "scales" or "decoder_size"; TypeError for a null `raw` or an
// `info` that is not a dictionary.
PackedWeights packed_weights(std::shared_ptr<const core::Bytes> raw, const core::Json& info);

namespace detail {
// The final recipe test: ValueError "Quantized recipe does not match the
// payload" unless the segments cover exactly `payload_bytes`, the payload and
// the value count fit 32-bit recipe words (payloads of 4 GiB or more are
// refused) and there are at most 64 segments.
void check_recipe_totals(std::uint64_t payload_bytes, __int128 covered_bytes, __int128 values, std::size_t words);
}  // namespace detail

}  // namespace qorv::reader
