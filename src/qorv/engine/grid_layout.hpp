// Level layout of a multiresolution hash grid and the addressing of its
// table rows. One layout function serves the trainer, the decoder, the weight
// export's size rule and the LibTorch network, so every consumer cuts the
// flat weight vector at the same places.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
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

// The cell of a coordinate on one axis of a level: position p = x * scale
// + 0.5 (product and sum each rounded to float32), lower vertex floor(p)
// converted to int64 and fraction p - floor(p). The conversion is the one
// the tensor library's int64 conversion performs on x86-64: exact below
// 2^63 in magnitude, INT64_MIN beyond that and for an infinite or NaN
// position (whose fraction is NaN). So a far-out point, as a large
// `spatial_scale` makes it, lands on the same vertex in every engine.
struct AxisCell {
  std::int64_t vertex = 0;
  float fraction = 0;
};

// floor() of a float32, exact, without a library call.
inline float floor_f32(float p) {
  if (!(p > -0x1p23f && p < 0x1p23f)) return p;  // integral already, or infinite or NaN
  const float t = static_cast<float>(static_cast<std::int32_t>(p));
  return t > p ? t - 1.0f : t;
}

inline std::int64_t vertex_of_floor(float floored) {
  if (floored >= -0x1p63f && floored < 0x1p63f) return static_cast<std::int64_t>(floored);
  return std::numeric_limits<std::int64_t>::min();
}

inline AxisCell axis_cell(float x, float scale) {
  const float p = x * scale + 0.5f;
  const float f = floor_f32(p);
  return {vertex_of_floor(f), p - f};
}

// Row of a corner in its level, in 0 .. table_size - 1. Dense levels:
// c0 + c1 R + c2 R^2 ... in int64 arithmetic that wraps modulo 2^64 (as the
// tensor library's does), then the remainder with the sign of the table
// size. Hashed levels: the XOR of c_d * kPrimes[d] wrapped to 32 bits
// (the low 32 bits of the int64 product), remainder by the table size.
inline std::int64_t corner_row(bool hashed, std::int64_t resolution, std::int64_t table_size, int dim,
                               const std::int64_t* corner) {
  if (hashed) {
    std::uint32_t h = 0;
    for (int d = 0; d < dim; ++d) h ^= static_cast<std::uint32_t>(corner[d]) * kPrimes[static_cast<std::size_t>(d)];
    const auto t = static_cast<std::uint64_t>(table_size);
    return static_cast<std::int64_t>((t & (t - 1)) == 0 ? h & (t - 1) : h % t);  // a mask where it is the remainder
  }
  std::uint64_t index = 0, stride = 1;
  for (int d = 0; d < dim; ++d) {
    index += static_cast<std::uint64_t>(corner[d]) * stride;
    stride *= static_cast<std::uint64_t>(resolution);
  }
  const std::int64_t row = static_cast<std::int64_t>(index) % table_size;
  return row < 0 ? row + table_size : row;
}

inline std::int64_t corner_row(const GridLevel& level, int dim, const std::int64_t* corner) {
  return corner_row(level.hashed, level.resolution, level.table_size, dim, corner);
}

}  // namespace qorv::engine
