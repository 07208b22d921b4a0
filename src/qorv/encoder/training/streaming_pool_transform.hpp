// Turns frames read from a streaming cube source into training targets:
// float32 in the model's value space (linear [0, 1] as the source delivers
// it, or its log1p counterpart) laid out in pixel blocks of the model's
// block size. The pool loader, the streaming residuals and the streaming
// metrics all go through here, so the block-slot order is defined once.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

struct StreamingPoolLayout {
  bool use_log = false;
  // The source's (vmin, vmax); needed only with use_log (TypeError without).
  std::optional<std::pair<double, double>> valid_range;
  std::int64_t block_height = 1;
  std::int64_t block_width = 1;
};

// Block size from a model configuration's "block_size" (two integers; [1, 1]
// when the configuration or the key is absent). ValueError unless exactly
// two values.
std::pair<std::int64_t, std::int64_t> config_block_size(const std::optional<core::Json>& config);

// (T, H, W, C) frames in [0, 1] (or NaN) -> float32 targets. Block size
// (1, 1): the input's own shape (and, without the log step, the input array
// itself when it already is float32). Otherwise (T, Hp/bh, Wp/bw, bh*bw*C)
// with zero padding to whole blocks; inside a block the row varies slowest,
// then the column, then the band. The input may be overwritten.
core::NdArray<float> transform_streaming_pool(ValueArray pool, const StreamingPoolLayout& layout);

}  // namespace qorv::encoder
