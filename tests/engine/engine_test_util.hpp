// Helpers of the engine tests: small model configurations, random batches
// and a plain double-precision reference of the field.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/engine/grid_layout.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::engine::testing {

// A test edits the fields first and then calls text(): the string is built from their values at
// that moment, so later edits do not reach it. The xy_log2 and t_log2 fields are exponents, 10
// standing for 1024.
struct SmallNet {
  int bands = 2, bh = 1, bw = 1;
  int xy_levels = 4, xy_features = 2, xy_log2 = 10, xy_base = 4;
  double xy_scale = 1.7;
  int t_levels = 3, t_features = 2, t_log2 = 11, t_base = 3;
  double t_scale = 1.6;
  double spatial_scale = 0.5;
  int hidden = 16, layers = 2;
  bool disable_temporal = false;

  core::Json json() const {
    core::Json j = core::Json::object();
    j["type"] = "HashField";
    j["n_bands"] = bands;
    j["xy_hash_size"] = xy_log2;
    j["xy_base_resolution"] = xy_base;
    j["xy_n_levels"] = xy_levels;
    j["xy_per_level_scale"] = xy_scale;
    j["xy_features_per_level"] = xy_features;
    j["t_hash_size"] = t_log2;
    j["t_base_resolution"] = t_base;
    j["t_n_levels"] = t_levels;
    j["t_per_level_scale"] = t_scale;
    j["t_features_per_level"] = t_features;
    j["spatial_scale"] = spatial_scale;
    j["decoder_hidden"] = hidden;
    j["n_hidden_layers"] = layers;
    // This key and temporal_mode are fixed here and cannot be varied through a field.
    j["spatial_dims"] = 2;
    j["disable_temporal"] = disable_temporal;
    j["block_size"] = core::Json::array({bh, bw});
    j["temporal_mode"] = "hash3d";
    return j;
  }
  std::string text() const { return core::dumps(json()); }
};

// Returns n triples drawn from [lo, hi). A seed repeats its values within one build, but the
// standard leaves the distribution's algorithm open, so tests should not hard-code the numbers.
inline std::vector<float> random_coords(std::size_t n, std::uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> c(3 * n);
  for (float& v : c) v = u(rng);
  return c;
}

inline std::vector<float> random_values(std::size_t n, std::uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> c(n);
  for (float& v : c) v = u(rng);
  return c;
}

// The field evaluated straight from its definition, in double.
inline std::vector<double> reference_forward(const NetworkLayout& L, const std::vector<float>& w,
                                             const std::vector<float>& coords) {
  const std::size_t n = coords.size() / 3;
  std::vector<double> out(n * static_cast<std::size_t>(L.output_dim));
  // Appends the multilinear interpolation of each level to feat. Cells and rows come from the
  // engine's own axis_cell and corner_row, whose golden values are checked in
  // grid_layout_test.cpp; the blending is done independently here.
  auto encode = [&](const GridLayout& g, std::int64_t base, const float* pos, std::vector<double>& feat) {
    for (const GridLevel& lv : g.levels) {
      std::int64_t v[3];
      float t[3];
      for (int d = 0; d < g.dim; ++d) {
        const AxisCell cell = axis_cell(pos[d], lv.scale);
        v[d] = cell.vertex;
        t[d] = cell.fraction;
      }
      std::vector<double> acc(static_cast<std::size_t>(g.features), 0.0);
      // Bit d of k selects the upper vertex on axis d. In two dimensions k = 2 means lower x and
      // upper y, with weight (1 - t[0]) * t[1]. The weights of all corners add up to 1.
      for (int k = 0; k < (1 << g.dim); ++k) {
        double weight = 1.0;
        std::int64_t c[3];
        for (int d = 0; d < g.dim; ++d) {
          const bool up = (k >> d) & 1;
          weight *= up ? t[d] : 1.0 - t[d];
          c[d] = v[d] + (up ? 1 : 0);
        }
        const std::int64_t row = corner_row(lv, g.dim, c);
        for (int f = 0; f < g.features; ++f) acc[f] += weight * w[base + lv.offset + row * g.features + f];
      }
      feat.insert(feat.end(), acc.begin(), acc.end());
    }
  };
  for (std::size_t p = 0; p < n; ++p) {
    const float* c = &coords[3 * p];
    std::vector<double> x;
    encode(L.spatial, L.spatial_offset, c, x);
    const float ss = L.config.spatial_scale;
    // Only x and y are scaled; time goes in as it is.
    const float pos3[3] = {c[0] * ss, c[1] * ss, c[2]};
    encode(L.temporal, L.temporal_offset, pos3, x);
    // Entries past the encoded features are set to 1, so the weights of those columns act as a
    // bias in the first layer.
    x.resize(static_cast<std::size_t>(L.padded_in_dim), 1.0);
    for (std::size_t li = 0; li < L.layers.size(); ++li) {
      const LayerShape& s = L.layers[li];
      std::vector<double> y(static_cast<std::size_t>(s.out), 0.0);
      for (int o = 0; o < s.out; ++o) {
        // Rows are s.cols apart although only s.in entries are read, so stepping by s.in would
        // misread any padded row.
        for (int i = 0; i < s.in; ++i) y[o] += w[s.offset + std::int64_t{o} * s.cols + i] * x[i];
        // ReLU follows every layer but the last, so outputs may be negative.
        if (li + 1 < L.layers.size()) y[o] = std::max(0.0, y[o]);
      }
      x = y;
    }
    for (int o = 0; o < L.output_dim; ++o) out[p * L.output_dim + o] = x[o];
  }
  return out;
}

}  // namespace qorv::engine::testing
