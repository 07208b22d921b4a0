// The planner's cost models and solvers: parameter counts of a hash-grid
// encoding and of the decoder, the GPU-memory estimate, the residual
// threshold by value count, and the level/scale and hash-size solvers. All
// are pure functions of numbers.
#pragma once

#include <cstdint>
#include <utility>

#include "qorv/encoder/planner/plan.hpp"

namespace qorv::encoder {

// Trainable entries of one multiresolution hash grid: each level stores
// min(res^dims, 2^hash_size) x features, res = max(1, round(base * scale^l)).
// ValueError for a negative hash_size.
std::int64_t _count_hash_params(std::int64_t base_res, double scale, std::int64_t n_levels,
                                std::int64_t hash_size, std::int64_t features, std::int64_t dims);

// Weights and biases of the fully connected decoder.
std::int64_t _decoder_params(std::int64_t hidden, std::int64_t n_hidden_layers, std::int64_t input_dim,
                             std::int64_t output_dim);

// Training memory in GB: 24 bytes per parameter plus an activation buffer
// that grows with the decoder's output width (capped).
double _estimate_gpu_mem_gb(std::int64_t total_params, std::int64_t block_pixels = 1, std::int64_t n_bands = 3);

// Default residual threshold, stepped by the input's value count so the
// outlier track stays bounded on large inputs.
double _residual_threshold_for(std::int64_t total_values, double base = 0.005);

struct ScaleLevelOptions {
  double lo = 1.1;
  double hi = 2.0;
  std::int64_t l_min = 2;
  std::int64_t l_max = 16;
  double overshoot = 1.0;
};

// (per-level scale rounded up to 4 decimals, level count) that carries
// `base` to extent x overshoot within the scale band [lo, hi].
std::pair<double, std::int64_t> _solve_scale_levels(double extent, double base, std::int64_t n_levels_default,
                                                    const ScaleLevelOptions& options = {});

// Smallest log2 table size keeping the finest level's collision ratio at or
// below the bound, within [HASH_MIN, hard_cap]. ValueError
// "max_collision_ratio must be >= 1.0" below 1.
std::int64_t solve_hash_size_for_collision_ratio(double base_res, double scale, std::int64_t n_levels,
                                                 std::int64_t dims, double max_collision_ratio = 1.0,
                                                 std::int64_t hard_cap = HASH_MAX_XY);

struct SolveHashOptions {
  double frac_lo = 0.25;
  double frac_hi = 0.5;
  double target_frac = 0.4;
  std::int64_t hard_cap = HASH_MAX_XY;
};

// The planner's fill-based table size: about target_frac of the cells,
// kept within [frac_lo, frac_hi] of them, then bounded to [HASH_MIN, hard_cap].
std::int64_t _solve_hash(double n_cells, const SolveHashOptions& options = {});

}  // namespace qorv::encoder
