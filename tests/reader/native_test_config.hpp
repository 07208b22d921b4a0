// A small model configuration in the engine's profile, and coordinate
// batches, for the tests of the trainer and decoder bindings.
#pragma once

#include <cstdint>
#include <random>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::fixtures {

// The key set does not change with disable_temporal: the t_ entries stay in place and only the
// flag differs.
inline core::Json tiny_model_config(int bands = 2, bool disable_temporal = false) {
  return core::Json{{"type", "HashField"},
                    {"n_bands", bands},
                    {"xy_hash_size", 8},
                    {"xy_base_resolution", 4},
                    {"xy_n_levels", 3},
                    {"xy_per_level_scale", 1.5},
                    {"xy_features_per_level", 2},
                    {"t_hash_size", 9},
                    {"t_base_resolution", 3},
                    {"t_n_levels", 2},
                    {"t_per_level_scale", 1.5},
                    {"t_features_per_level", 2},
                    {"spatial_scale", 0.5},
                    {"decoder_hidden", 16},
                    {"n_hidden_layers", 1},
                    {"spatial_dims", 2},
                    {"disable_temporal", disable_temporal},
                    {"temporal_mode", "hash3d"}};
}

// Draws from [lo, hi) in storage order with a generator local to the call, so a seed repeats its
// values within one standard library. The distribution's algorithm is left to the implementation,
// so exact values should not be hard-coded in a test.
inline core::NdArray<float> random_array(core::Shape shape, std::uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
  core::NdArray<float> a(std::move(shape));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  for (float& v : a) v = u(rng);
  return a;
}

// Gives n rows of 3 values in [0, 1). Calls that share a seed start with the same rows, so pass
// another seed for independent batches.
inline core::NdArray<float> coords(std::int64_t n, std::uint32_t seed = 1) { return random_array({n, 3}, seed); }

}  // namespace qorv::fixtures
