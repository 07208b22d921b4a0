#include "qorv/encoder/quality/decoded_error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qorv/reader/decoded_values.hpp"

namespace qorv::encoder {

double decoded_error(double reference, float field, float correction, float slack) {
  const float decoded = reader::corrected(field, correction);
  if (!std::isfinite(decoded) || !std::isfinite(reference)) return std::numeric_limits<double>::infinity();
  return std::fabs(reference - static_cast<double>(decoded)) + static_cast<double>(slack);
}

double half_step(double x, int mantissa_bits) {
  if (!std::isfinite(x)) return std::numeric_limits<double>::infinity();
  if (x == 0.0) return 0.0;
  int e = 0;
  std::frexp(std::fabs(x), &e);  // |x| = f * 2^e, 0.5 <= f < 1
  // Smallest normal exponent: -125 for float32 (24 bits), -13 for float16.
  const int min_e = mantissa_bits == 11 ? -13 : -125;
  return std::ldexp(1.0, std::max(e, min_e) - mantissa_bits - 1);
}

}  // namespace qorv::encoder
