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

namespace {

// The float32 value nearest `x` on the side of `toward` (x itself when it
// is one); x when that value lies past `limit`, so the window's own edge
// bounds the distance.
double float_edge(double x, double toward, double limit) {
  float f = static_cast<float>(x);
  if (!std::isfinite(f)) return x;
  const float dir = static_cast<float>(toward > x ? std::numeric_limits<float>::infinity()
                                                  : -std::numeric_limits<float>::infinity());
  if ((toward > x && static_cast<double>(f) < x) || (toward < x && static_cast<double>(f) > x)) {
    f = std::nextafter(f, dir);
  }
  const double v = static_cast<double>(f);
  return (toward > x ? v > limit : v < limit) ? x : v;
}

}  // namespace

double least_decoded_error(double reference, float field, float correction, float slack) {
  const float decoded = reader::corrected(field, correction);
  if (!std::isfinite(decoded) || !std::isfinite(reference)) return std::numeric_limits<double>::infinity();
  const double d = static_cast<double>(decoded);
  const double s = std::isfinite(slack) ? std::fabs(static_cast<double>(slack)) : 0.0;
  const double lo = reference - s, hi = reference + s;
  if (d < lo) return float_edge(lo, hi, hi) - d;
  if (d > hi) return d - float_edge(hi, lo, lo);
  return 0.0;
}

}  // namespace qorv::encoder
