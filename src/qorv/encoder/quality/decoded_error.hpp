// How far a value as a reader decodes it lies from the value the compressor
// was given: the one measure behind the bound a chunk records.
#pragma once

namespace qorv::encoder {

// |reference - decoded| + slack, where `decoded` is the field's physical
// value plus the stored correction (0 where none is stored) in the reader's
// own float32 arithmetic, and `slack` is how far the reference itself may
// lie from the source value. +inf when the decoded value is not finite.
double decoded_error(double reference, float field, float correction, float slack);

// Half a step of a binary floating-point type with `mantissa_bits` bits (24
// for float32, 11 for float16) at magnitude |x|: what rounding x to that
// type may move it by. Subnormal steps are taken at the smallest normal one.
double half_step(double x, int mantissa_bits);

}  // namespace qorv::encoder
