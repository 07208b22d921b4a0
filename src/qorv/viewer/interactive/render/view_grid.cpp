/*
 * Chooses which frame rows, columns and time a render reads. The render plan and the overview
 * sampling both take their indices from the same even spacing with the same rounding, so each
 * starts on the first and, with two or more samples, ends on the last row and column of its own
 * source.
 */
#include "qorv/viewer/interactive/render/view_grid.hpp"

#include <algorithm>
#include <cmath>

#include "qorv/core/pyformat.hpp"

namespace qorv::viewer::interactive {

// From 0 to 9 in 5 values the step is 2.25, and 0, 2.25, 4.5, 6.75, 9 round to 0, 2, 4, 7, 9. A
// single value is `start`, not the middle.
std::vector<std::int64_t> linspace_indices(double start, double stop, std::int64_t n) {
  std::vector<std::int64_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  if (n == 1) {
    out.push_back(static_cast<std::int64_t>(core::round_half_even(start)));
    return out;
  }
  const double step = (stop - start) / static_cast<double>(n - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = i == n - 1 ? stop : start + static_cast<double>(i) * step;
    out.push_back(static_cast<std::int64_t>(core::round_half_even(v)));
  }
  return out;
}

RenderPlan plan_render(std::int64_t W, std::int64_t H, const std::optional<Region>& region, std::int64_t max_dim) {
  RenderPlan p;
  p.extent = region ? *region : Region{0, 0, W, H};
  const auto [left, top, right, bottom] = p.extent;
  // Never more samples than the window has rows, and at least one, so an empty window still yields
  // a 1 x 1 plan.
  p.render_h = std::max<std::int64_t>(1, std::min(bottom - top, max_dim));
  p.render_w = std::max<std::int64_t>(1, std::min(right - left, max_dim));
  p.rows = linspace_indices(static_cast<double>(top), static_cast<double>(bottom - 1), p.render_h);
  p.cols = linspace_indices(static_cast<double>(left), static_cast<double>(right - 1), p.render_w);
  return p;
}

std::int64_t nearest_index(const std::vector<double>& times, double t) {
  std::int64_t best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double d = std::fabs(times[i] - t);
    // The strict comparison keeps the first of equal distances; a NaN distance never wins.
    if (d < best_d) best_d = d, best = static_cast<std::int64_t>(i);
  }
  return best;
}

// Copies nearest samples without blending, so a grid larger than the overview repeats pixels. A
// two-dimensional overview counts as one band, and the result has three axes either way.
core::NdArray<float> sample_overview(const core::NdArray<float>& ov, std::int64_t rh, std::int64_t rw) {
  const std::int64_t oh = ov.shape(0), ow = ov.shape(1), c = ov.ndim() > 2 ? ov.shape(2) : 1;
  const auto ri = linspace_indices(0, static_cast<double>(oh - 1), rh);
  const auto ci = linspace_indices(0, static_cast<double>(ow - 1), rw);
  core::NdArray<float> out({rh, rw, c});
  for (std::int64_t i = 0; i < rh; ++i)
    for (std::int64_t j = 0; j < rw; ++j)
      std::copy_n(ov.data() + (ri[i] * ow + ci[j]) * c, c, out.data() + (i * rw + j) * c);
  return out;
}

}  // namespace qorv::viewer::interactive
