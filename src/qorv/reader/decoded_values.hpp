// The arithmetic a reader decodes a value with, in one place: the field's
// normalised output scaled back to physical units and a stored correction
// added to it. Writers that promise a bound on the decoded values compute
// them with these same functions.
#pragma once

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

// A stored correction: its integer times its step, in float32.
inline float correction_value(std::int32_t q, float step) { return static_cast<float>(q) * step; }

// The decoded value: the field's physical value plus its correction (0 where
// none is stored), in float32.
inline float corrected(float field, float correction) { return field + correction; }

}  // namespace qorv::reader
