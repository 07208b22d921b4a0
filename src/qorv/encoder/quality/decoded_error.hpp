// How far a value as a reader decodes it lies from the value the compressor
// was given: the one measure behind the bound a chunk records.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qorv::encoder {

// |reference - decoded| + slack, where `decoded` is the field's physical
// value plus the stored correction (0 where none is stored) in the reader's
// own float32 arithmetic, and `slack` is how far the reference itself may
// lie from the source value. +inf when the decoded value is not finite.
double decoded_error(double reference, float field, float correction, float slack);

// The least error the decoded value can have when only the prepared target
// is known: the source lies within `slack` of `reference` and, taken to lie
// on a float32 value, its nearest such candidate to the decoded value is
// measured. A source wider than float32 (int32 near 2e9, float64) breaks
// that premise; a pass that holds the source's own values measures against
// them instead (decoded_error without slack). Where that window holds
// a single float32 value (a large magnitude, whose float32 steps dwarf the
// reference's uncertainty), this is the error exactly; it never exceeds the
// error a reader meets, so a value it puts past a threshold is past it.
// +inf when the decoded value is not finite.
double least_decoded_error(double reference, float field, float correction, float slack);

// How far the float32 value nearest `source` lies from it: the least error
// a value decoded in single precision has there, whatever the field and its
// correction (up to 64 near 2e9, where float32 steps by 128). +inf beyond
// float32.
inline double single_precision_error(double source) {
  const float f = static_cast<float>(source);
  if (!std::isfinite(f)) return std::numeric_limits<double>::infinity();
  return std::fabs(source - static_cast<double>(f));
}

// Half a step of a binary floating-point type with `mantissa_bits` bits (24
// for float32, 11 for float16) at magnitude |x|: what rounding x to that
// type may move it by. Subnormal steps are taken at the smallest normal one.
// Inline and read off the bits: the residual pass takes it several times per
// value.
inline double half_step(double x, int mantissa_bits) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63);
  const int biased = static_cast<int>(bits >> 52);
  if (biased == 0x7ff) return std::numeric_limits<double>::infinity();  // inf or NaN
  if (bits == 0) return 0.0;
  // |x| = f * 2^e with 0.5 <= f < 1; a subnormal double lies far below
  // either type's smallest normal exponent, which then stands for it.
  const int e = biased == 0 ? -1074 : biased - 1022;
  // Smallest normal exponent: -125 for float32 (24 bits), -13 for float16.
  const int min_e = mantissa_bits == 11 ? -13 : -125;
  const int k = std::max(e, min_e) - mantissa_bits - 1;  // within a double's normal exponents
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

}  // namespace qorv::encoder
