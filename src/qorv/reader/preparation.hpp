// Off-thread chunk preparation: parses a chunk blob, decompresses its weights
// section and turns it into the weights the reader hands to its decoder
// (float32, or encoded with their upload recipe), when a conservative
// estimate of the host buffers fits a byte budget. Host buffers only: no
// engine object is created here; decoders are made on the consuming thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "qorv/core/bytes.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/reader/engine_binding.hpp"

namespace qorv::reader {

// Host buffers only; native decoders are created on the consumer thread.
struct PreparedChunk {
  format::ChunkSections sections;
  // The decompressed weights section (shared with `weights` when packed).
  std::shared_ptr<const core::Bytes> weights_raw;
  // Float32 weights, or PackedWeights when prepared for quantised upload.
  DecoderWeights weights;
  std::int64_t payload_bytes = 0;         // length of the blob
  std::int64_t estimated_peak_bytes = 0;  // the estimate that admitted it
};

struct PrepareOptions {
  // Keep the encoded weights for dequantisation on the GPU instead of
  // converting them to float32 on the host.
  bool quantized = false;
};

// The prepared chunk, or nullopt when the blob is left to the ordinary
// loading path: it does not fit `budget`, its weights frame declares no
// size, or (quantized) the weights cannot be packed. Errors of a malformed
// blob, of decompression and of the float32 decoding propagate. Stateless;
// any thread may call it.
std::optional<PreparedChunk> prepare_chunk(core::ByteView blob, std::int64_t budget,
                                           const PrepareOptions& options = {});

}  // namespace qorv::reader
