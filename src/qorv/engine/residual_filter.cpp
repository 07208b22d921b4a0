// One-pixel residual filter (see residual_filter.hpp).
#include "qorv/engine/residual_filter.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "qorv/core/errors.hpp"

namespace qorv::engine {

// Splits a batch of per-band differences in a single walk. Each finite value first adds to its
// band's model totals, then goes either to the residual totals or to the sparse outlier lists. The
// model totals thus describe the error before outliers are taken out, the residual totals what is
// left afterwards.
ResidualFilterResult native_residual_filter_1x1(std::span<const std::int64_t> indices,
                                                std::span<const float> differences,
                                                std::span<const float> thresholds) {
  const std::size_t bands = thresholds.size();
  const std::size_t n = indices.size();
  if (bands == 0 || differences.size() != n * bands) {
    throw core::ValueError("native_residual_filter_1x1: differences must have shape (" + std::to_string(n) + ", " +
                           std::to_string(bands) + ")");
  }
  ResidualFilterResult r;
  for (auto* v : {&r.model_sse, &r.model_sae, &r.model_max, &r.residual_sse, &r.residual_sae, &r.residual_max}) {
    v->assign(bands, 0.0);
  }
  const std::int64_t c_count = static_cast<std::int64_t>(bands);
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = differences.data() + i * bands;
    for (std::size_t c = 0; c < bands; ++c) {
      const float d = row[c];
      if (!std::isfinite(d)) continue;
      const double a = static_cast<double>(d);
      const double absolute = std::fabs(a), squared = a * a;
      r.model_sse[c] += squared;
      r.model_sae[c] += absolute;
      r.model_max[c] = std::max(r.model_max[c], absolute);
      // Written so that equality lands in the else branch: a difference of 0 under a threshold of
      // 0 is an outlier, as is every finite value under a NaN threshold.
      if (std::fabs(d) < thresholds[c]) {
        r.residual_sse[c] += squared;
        r.residual_sae[c] += absolute;
        r.residual_max[c] = std::max(r.residual_max[c], absolute);
      } else {
        // Pixel 7, band 2 of 3 becomes 7 * 3 + 2 = 23.
        r.batch_indices.push_back(indices[i] * c_count + static_cast<std::int64_t>(c));
        r.batch_values.push_back(d);
      }
    }
  }
  return r;
}

}  // namespace qorv::engine
