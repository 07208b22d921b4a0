// The one-pixel residual filter (`native_residual_filter_1x1`): outlier
// selection and per-band error sums of one batch in one pass.
#pragma once

#include <span>

#include "qorv/engine/engine.hpp"

namespace qorv::engine {

// `differences` holds n rows of C = thresholds.size() values (target minus
// prediction), `indices` the n flat pixel indices. A finite value escapes
// when not |d| < t_c (float32, strict); escaped values become outliers
// (indices[i] * C + c, d) in row-major order; non-finite values are neither
// counted nor outliers. Sums are double, accumulated in row order. ValueError
// when the sizes disagree.
ResidualFilterResult native_residual_filter_1x1(std::span<const std::int64_t> indices,
                                                std::span<const float> differences,
                                                std::span<const float> thresholds);

}  // namespace qorv::engine
