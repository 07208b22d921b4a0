// The arithmetic a reader decodes a value with, in one place: the field's
// normalised output scaled back to physical units and a stored correction
// added to it. Writers that promise a bound on the decoded values compute
// them with these same functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qorv::reader {

// One band's de-normalisation: value * span + lo in float32, the product
// rounded before the sum (no fused multiply-add).
inline float denormalised(float value, float span, float lo) {
  const float scaled = value * span;
  return scaled + lo;
}

// Log mode stores log1p of the physical values.
inline float log_restored(float value) { return std::expm1(value); }

// The root mean square of `count` errors of decoded values from their sum of
// squares and sum of magnitudes, as every figure reports it. It is never
// below their mean magnitude: squares of errors under 1e-154 vanish in
// double, and the figure then is that mean, which it bounds from above.
inline double root_mean_square(double sum_sq, double sum_abs, double count) {
  if (!(count > 0)) return 0.0;
  return std::max(std::sqrt(sum_sq / count), sum_abs / count);
}

// How far a dataset's blend of `shares` chunk values, none larger than
// `magnitude`, may move their weighted mean: the blend forms each weight
// times value, their sum, the weights' sum and the quotient in float32, and
// each of those 2 * shares roundings moves the result by at most one unit
// roundoff (2^-24) of the magnitude. 0 for a single share, which is copied.
inline double blend_rounding(double magnitude, std::int64_t shares) {
  if (shares <= 1) return 0.0;
  return 2.0 * static_cast<double>(shares) * std::ldexp(std::fabs(magnitude), -24) * (1.0 + 1e-6);
}

// A stored correction: its integer times its step, in float32.
inline float correction_value(std::int32_t q, float step) { return static_cast<float>(q) * step; }

// The decoded value: the field's physical value plus its correction (0 where
// none is stored), in float32.
inline float corrected(float field, float correction) { return field + correction; }

}  // namespace qorv::reader
