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

}  // namespace qorv::encoder
