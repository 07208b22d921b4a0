// Per-output loss weights of the band-wise relative-error loss "MSE_RRMSE":
// each output's squared error is measured against the mean square of its
// band's physical values over the counted samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

struct RrmseLossWeights {
  std::vector<float> weights;      // K values, mean 1
  std::vector<double> band_power;  // K values, never below 1e-4
  double relative_scale = 0.0;     // mean of the raw weights
};

// `values` (N, K) normalised targets; `valid_positions` the counted rows;
// `data_range` one [low, high] row per band (K a multiple of the rows), or a
// single pair for all outputs. Targets that are not finite are left out of
// their output's power. ValueError with use_log, with a K that does not
// match the ranges, and when the weights would not be finite (every range
// empty, or a range that is not finite).
RrmseLossWeights native_rrmse_loss_weights(const ValueArray& values, std::span<const std::int64_t> valid_positions,
                                           const core::Json& data_range, bool use_log = false);

}  // namespace qorv::encoder
