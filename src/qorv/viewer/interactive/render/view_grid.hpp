// Where one render samples the frame: the window (selected region or full
// extent), at most `max_dim` rows and columns spread evenly over it, the
// overview image's matching samples and the observation nearest in time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "qorv/core/ndarray.hpp"

namespace qorv::viewer::interactive {

// (left, top, right, bottom) in full-frame pixels, right and bottom exclusive.
using Region = std::array<std::int64_t, 4>;

// n values evenly spaced from `start` to `stop` (both included), rounded
// half to even.
std::vector<std::int64_t> linspace_indices(double start, double stop, std::int64_t n);

struct RenderPlan {
  Region extent{};           // _render_extent
  std::int64_t render_w = 1;  // _render_dims
  std::int64_t render_h = 1;
  std::vector<std::int64_t> rows;
  std::vector<std::int64_t> cols;
};

RenderPlan plan_render(std::int64_t W, std::int64_t H, const std::optional<Region>& region, std::int64_t max_dim);

// Index of the value nearest to t (lowest index on a tie); 0 when empty.
std::int64_t nearest_index(const std::vector<double>& times, double t);

// The overview (rows, cols, bands) sampled on an rh x rw grid spread over it.
core::NdArray<float> sample_overview(const core::NdArray<float>& overview, std::int64_t rh, std::int64_t rw);

}  // namespace qorv::viewer::interactive
