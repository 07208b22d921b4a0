// The compressor's training cube seen as the inputs of the field evaluation
// passes (residuals and quality metrics): in memory or streamed.
#pragma once

#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "qorv/encoder/quality/field_evaluation.hpp"
#include "qorv/engine/engine.hpp"

namespace qorv::encoder::detail {

// The returned function keeps a reference to the compressor, so the compressor has to outlive
// every field that carries it. Each call goes through model_forward, so the override or model in
// place at evaluation time is the one used.
inline ForwardFn compressor_forward(QORVCompressor& c) {
  return [&c](const core::NdArray<float>& coords) { return c.model_forward(coords); };
}

// Unrounded reference_values win over cpu_values when preparation kept them, so errors are
// measured against float32 targets rather than their half-precision copies. source_values is
// passed as a pointer into the compressor, or null when empty.
inline InMemoryField in_memory_field(QORVCompressor& c) {
  return InMemoryField{.meta_info = c.meta_info.json(),
                       .block_size = block_size_of(c.config),
                       .cpu_values = c.reference_values ? c.reference_values : c.cpu_values,
                       .cpu_mask = c.cpu_mask,
                       .pixel_mask = c.native_pixel_mask,
                       .xyz_cache = c.xyz_cache,
                       .time_lut = c.time_lut,
                       .forward = compressor_forward(c),
                       .engine = &engine::native_module(),
                       .load_units = c.target_load_units,
                       .source_values = c.source_values ? &c.source_values : nullptr};
}

// The source is dereferenced without a test, so callers check streaming_source first. read_frames
// refers to that same source object, which must stay alive while the field is in use.
inline StreamingField streaming_field(QORVCompressor& c) {
  const ZarrStreamingSource& source = *c.streaming_source;
  return StreamingField{
      .meta_info = c.meta_info.json(),
      .block_size = block_size_of(c.config),
      .n_bands = source.n_bands(),
      .n_timesteps = source.n_timesteps(),
      .read_frames =
          [&c, &source](const std::vector<std::int64_t>& frames) {
            // Frames read here take the same log and block transform as any other streaming pool,
            // so they line up with the model's output.
            return c.transform_native_streaming_pool(source.read_timesteps(std::span<const std::int64_t>(frames)));
          },
      .chunk_size = c.streaming_chunk_size.value_or(24),
      .pixel_mask = c.native_pixel_mask,
      .xyz_cache = c.xyz_cache,
      .time_lut = c.time_lut,
      .forward = compressor_forward(c)};
}

}  // namespace qorv::encoder::detail
