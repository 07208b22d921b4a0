// Level layout of a multiresolution hash grid and the addressing of its
// table rows. One layout function serves the trainer, the decoder, the weight
// export's size rule and the LibTorch network, so every consumer cuts the
// flat weight vector at the same places.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qorv::engine {

// Base-2 logarithm and power of two in single precision, correctly rounded:
// evaluated in double and rounded once (the C library's float versions are
// not correctly rounded everywhere, which would move level resolutions).
float f32_log2(float x);
float f32_exp2(float x);

// The hash primes; coordinate d of a corner is multiplied by kPrimes[d].
inline constexpr std::array<std::uint32_t, 7> kPrimes = {1u,          2654435761u, 805459861u, 3674653429u,
                                                        2097192037u, 1434869437u, 2165219737u};

struct GridLevel {
  std::int64_t resolution = 0;  // vertices per axis: ceil(raw_scale)
  double raw_scale = 0;         // float32 value B * 2^(l * log2 S), held exactly
  float scale = 0;              // raw_scale - 1, the position multiplier
  std::int64_t table_size = 0;  // rows: min(align8(resolution^dim), 2^log2_hash)
  bool hashed = false;          // table_size < resolution^dim
  std::int64_t offset = 0;      // first value of the level in the grid's table
};

struct GridLayout {
  int dim = 0;
  int n_levels = 0;
  int features = 0;  // per level
  int log2_hash = 0;
  std::vector<GridLevel> levels;
  std::int64_t total_params = 0;  // sum of table_size * features

  int output_dim() const { return n_levels * features; }
};

// Builds the layout. Resolutions come from the float32 chain
// r = exp2(float(l) * log2(S)) * float(B), every step rounded to float32.
// Sizes are not validated here (see model_config.hpp for the bounds); dense
// sizes saturate instead of overflowing.
GridLayout make_grid_layout(int dim, int n_levels, int features, int log2_hash, double base_resolution,
                            double per_level_scale);

// Row of a corner in its level: dense levels c0 + c1 R + c2 R^2 ... (floored
// remainder by the table size), hashed levels the XOR of c_d * kPrimes[d]
// wrapped to 32 bits, remainder by the table size.
std::int64_t corner_row(const GridLevel& level, int dim, const std::int64_t* corner);

}  // namespace qorv::engine
