/*
 * Folds weighted shares into two running sums per cell, one of weighted values and one of weights,
 * and divides the first by the second when asked for the result. Dividing leaves both sums
 * untouched.
 */
#include "qorv/dataset/seam_blend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qorv/core/errors.hpp"

namespace qorv::dataset {

float seam_weight(double wy, double wx, double wt) {
  return static_cast<float>(wy * wx) * static_cast<float>(wt);
}

SeamBlend::SeamBlend(std::int64_t cells, std::int64_t bands, NonFiniteShare non_finite)
    : bands_(bands), non_finite_(non_finite), acc_({cells, bands}, 0.0f), wsum_({cells}, 0.0f) {}

void SeamBlend::add(std::int64_t cell, const float* values, float w) {
  float* a = acc_.data() + cell * bands_;
  if (non_finite_ == NonFiniteShare::kAddedIn) {
    for (std::int64_t b = 0; b < bands_; ++b) a[b] += w * values[b];
    wsum_.data()[cell] += w;
    return;
  }
  // One NaN or infinite band zeroes the weight of the whole share, its finite bands included.
  for (std::int64_t b = 0; b < bands_; ++b)
    if (!std::isfinite(values[b])) w = 0.0f;
  // Zero times infinity or NaN is NaN, so values are made finite before weighting; with w at 0
  // each product is then 0.
  constexpr float kMax = std::numeric_limits<float>::max();
  for (std::int64_t b = 0; b < bands_; ++b) {
    const float finite = std::isnan(values[b]) ? 0.0f : std::clamp(values[b], -kMax, kMax);
    a[b] += w * finite;
  }
  wsum_.data()[cell] += w;
}

void SeamBlend::finish_into(core::NdArray<float>& out) const {
  if (out.size() != acc_.size()) throw core::ValueError("blend output does not match its cells and bands");
  const std::int64_t cells = wsum_.size();
  for (std::int64_t p = 0; p < cells; ++p) {
    const float ws = wsum_.data()[p];
    if (ws > 0.0f)
      for (std::int64_t b = 0; b < bands_; ++b) out.data()[p * bands_ + b] = acc_.data()[p * bands_ + b] / ws;
  }
}

}  // namespace qorv::dataset
