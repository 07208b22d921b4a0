// Contrast stretch of the RGB composite: the six modes, the pixel filter
// that builds the pooled sample, and the bounds each mode derives from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorv::viewer::interactive {

// "None", "Linear", "Linear 1%", "Linear 2%", "Linear 5%", "Optimized Linear".
const std::vector<std::string>& stretch_modes();
// Clip percentage of a linear mode; none for "None" and "Optimized Linear".
std::optional<double> stretch_pct(const std::string& mode);

// Band values of every pixel (n pixels of c values, row-major) whose values
// are all finite and not all zero (the nodata signature), pooled in order.
std::vector<float> stretch_sample(const float* pixels, std::int64_t n, int c);

// Linear-interpolation percentile (0..100) of an ascending sample.
double percentile_sorted(const std::vector<double>& sorted, double q);

// (vmin, vmax) of `mode` for a non-empty sample; texts outside the table
// take the "Linear 2%" bounds. ValueError on an empty sample.
std::pair<double, double> compute_stretch_bounds(const std::vector<float>& sample, const std::string& mode);

// [0, 1] to a byte: NaN 0, clipped, times 255, truncated.
inline std::uint8_t unit_to_byte(double v) {
  if (!(v > 0.0)) return 0;  // NaN and v <= 0
  if (v >= 1.0) return 255;
  return static_cast<std::uint8_t>(v * 255.0);
}

}  // namespace qorv::viewer::interactive
