/*
 * Turns raw band values into the lower and upper limits of a contrast stretch. The sample is first
 * filtered pixel by pixel, then sorted as one pool over the bands, and the limits are read from it
 * as interpolated percentiles chosen by the mode's exact text.
 */
#include "qorv/viewer/interactive/render/stretch.hpp"

#include <algorithm>
#include <cmath>

#include "qorv/core/errors.hpp"

namespace qorv::viewer::interactive {

const std::vector<std::string>& stretch_modes() {
  static const std::vector<std::string> modes{"None",      "Linear",    "Linear 1%",
                                              "Linear 2%", "Linear 5%", "Optimized Linear"};
  return modes;
}

std::optional<double> stretch_pct(const std::string& mode) {
  if (mode == "Linear") return 0.0;
  if (mode == "Linear 1%") return 1.0;
  if (mode == "Linear 2%") return 2.0;
  if (mode == "Linear 5%") return 5.0;
  return std::nullopt;
}

// Pixels are kept or dropped whole, so the length stays a multiple of c: with c = 3, (0, 0, 5) is
// kept and (0, 0, 0) is not.
std::vector<float> stretch_sample(const float* pixels, std::int64_t n, int c) {
  std::vector<float> out;
  for (std::int64_t i = 0; i < n; ++i) {
    const float* p = pixels + i * c;
    bool finite = true;
    bool nonzero = false;
    for (int b = 0; b < c; ++b) {
      if (!std::isfinite(p[b])) finite = false;
      if (p[b] != 0.0f) nonzero = true;
    }
    if (finite && nonzero) out.insert(out.end(), p, p + c);
  }
  return out;
}

double percentile_sorted(const std::vector<double>& x, double q) {
  if (x.empty()) throw core::ValueError("cannot take a percentile of an empty sample");
  // For {10, 20, 30, 40} and q = 25, h is 0.75 and k is 0, which gives 10 + 0.75 * 10 = 17.5.
  const double h = q / 100.0 * static_cast<double>(x.size() - 1);
  const auto k = static_cast<std::size_t>(std::floor(h));
  if (k + 1 >= x.size()) return x.back();
  return x[k] + (h - static_cast<double>(k)) * (x[k + 1] - x[k]);
}

std::pair<double, double> compute_stretch_bounds(const std::vector<float>& sample, const std::string& mode) {
  std::vector<double> x(sample.begin(), sample.end());
  std::sort(x.begin(), x.end());
  if (mode == "Optimized Linear") {
    const double a = 0.025, b = 0.99;
    const double c = percentile_sorted(x, 100 * a);
    const double d = percentile_sorted(x, 100 * b);
    // Extends the line through the 2.5 and 99 percentiles to 0 and 100 %: c = 0.025 and d = 0.99
    // give s = 1 and the bounds (0, 1).
    const double s = (d - c) / (b - a);
    return {c - a * s, d + (1 - b) * s};
  }
  // "None" has no percentage either, so it also gets 2 here.
  const double p = stretch_pct(mode).value_or(2.0);
  return {percentile_sorted(x, p), percentile_sorted(x, 100 - p)};
}

}  // namespace qorv::viewer::interactive
