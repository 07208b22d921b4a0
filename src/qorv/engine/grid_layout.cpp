// Level layout of the hash grids (see grid_layout.hpp).
#include "qorv/engine/grid_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qorv::engine {

float f32_log2(float x) { return static_cast<float>(std::log2(static_cast<double>(x))); }
float f32_exp2(float x) { return static_cast<float>(std::exp2(static_cast<double>(x))); }

namespace {

// resolution^dim, saturating at INT64_MAX (only compared with table sizes).
std::int64_t dense_size(std::int64_t resolution, int dim) {
  std::int64_t n = 1;
  for (int d = 0; d < dim; ++d) {
    // Testing by division before multiplying keeps the product from overflowing; the zero check
    // guards that division, and a resolution of 0 yields 0.
    if (resolution != 0 && n > std::numeric_limits<std::int64_t>::max() / resolution) {
      return std::numeric_limits<std::int64_t>::max();
    }
    n *= resolution;
  }
  return n;
}

std::int64_t align8(std::int64_t x) {
  // Adding 7 would overflow here, so a saturated size from dense_size passes through unrounded.
  if (x > std::numeric_limits<std::int64_t>::max() - 7) return x;
  return (x + 7) / 8 * 8;
}

}  // namespace

GridLayout make_grid_layout(int dim, int n_levels, int features, int log2_hash, double base_resolution,
                            double per_level_scale) {
  GridLayout g;
  g.dim = dim;
  g.n_levels = n_levels < 0 ? 0 : n_levels;
  g.features = features;
  g.log2_hash = log2_hash;
  const std::int64_t max_table = log2_hash >= 62 ? std::numeric_limits<std::int64_t>::max()
                                                 : (std::int64_t{1} << log2_hash);
  const float log2_scale = f32_log2(static_cast<float>(per_level_scale));
  const float base = static_cast<float>(base_resolution);
  std::int64_t offset = 0;
  for (int l = 0; l < g.n_levels; ++l) {
    // Each product is rounded to float32 on its own (no contraction).
    const float x = static_cast<float>(l) * log2_scale;
    // Level 0 has x = 0 and e = 1, so its resolution comes from the base alone.
    const float e = f32_exp2(x);
    const float r = e * base;
    GridLevel lv;
    lv.raw_scale = static_cast<double>(r);
    lv.resolution = static_cast<std::int64_t>(std::ceil(lv.raw_scale));
    lv.scale = static_cast<float>(lv.raw_scale - 1.0);
    const std::int64_t dense = dense_size(lv.resolution, dim);
    // Rounding up never drops below dense, so only the cap can make a level hashed, and its table
    // then has exactly 2^log2_hash rows. With resolution 5 in 3-D, dense is 125 and aligns to 128:
    // log2_hash 7 keeps it dense, 6 cuts it to 64 hashed rows.
    lv.table_size = std::min(align8(dense), max_table);
    lv.hashed = lv.table_size < dense;
    lv.offset = offset;
    // Offsets count floats, not rows, so levels lie back to back and the final offset is the
    // total.
    offset += lv.table_size * features;
    g.levels.push_back(lv);
  }
  g.total_params = offset;
  return g;
}

}  // namespace qorv::engine
