// Chunk preparation. The cheapest tests come first: the payload gate uses
// only the blob length, the size test only the weights frame header, and
// nothing is decompressed or decoded before the estimate is known to fit.
#include "qorv/reader/preparation.hpp"

#include <zstd.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/zstd_frames.hpp"
#include "qorv/reader/compact_weights.hpp"
#include "qorv/reader/model_checks.hpp"
#include "qorv/reader/weight_decoding.hpp"

namespace qorv::reader {

std::optional<PreparedChunk> prepare_chunk(core::ByteView blob, std::int64_t budget, const PrepareOptions& options) {
  using Wide = __int128;
  const Wide payload = static_cast<Wide>(blob.size());
  if (2 * payload > budget) return std::nullopt;

  format::ChunkSections sections = format::read_chunk_bytes(blob);
  const auto& frame = sections.weights_bytes;
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;

  core::Json q_info = sections.chunk_meta.quantization_info.to_dict();
  // A payload that does not fit the model is left to the ordinary load,
  // which refuses it by name.
  try {
    const auto expected = expected_weight_payload(sections.chunk_meta.model_config, q_info, std::nullopt);
    if (expected && *expected != declared) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const core::Json* mode_value = core::find(q_info, "mode");
  const std::string mode = mode_value ? core::to_text(*mode_value) : std::string();
  // Bytes of float32 per stored byte: int8 values widen fourfold, 16-bit ones
  // twofold.
  const Wide factor = mode.starts_with("int8") ? 4 : 2;
  const Wide multiplier = options.quantized ? 1 : factor + 2;
  const Wide estimate = 2 * payload + static_cast<Wide>(declared) * multiplier;
  if (estimate > budget) return std::nullopt;

  auto raw = std::make_shared<const core::Bytes>(core::ZstdFrameReader().decompress(frame, static_cast<std::size_t>(declared)));
  DecoderWeights weights;
  if (options.quantized) {
    try {
      weights = packed_weights(raw, q_info);
    } catch (const core::ValueError&) {
      return std::nullopt;
    }
  } else {
    weights = decode_weights_from_raw(*raw, q_info);
  }
  return PreparedChunk{std::move(sections), std::move(raw), std::move(weights), static_cast<std::int64_t>(blob.size()),
                       static_cast<std::int64_t>(estimate)};
}

}  // namespace qorv::reader
