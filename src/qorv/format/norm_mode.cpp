/*
 * Turns a stored JSON value into one of four coordinate modes: the record lookup feeds the
 * defaulting step, which converts strictly and then folds unlisted integers into one mode.
 */
#include "qorv/format/norm_mode.hpp"

#include <cmath>

#include "qorv/core/errors.hpp"

namespace qorv::format {

bool is_listed_norm_mode(const core::Json& value) {
  if (!value.is_number()) return false;  // a truth value is no number here
  const double v = value.get<double>();
  // Exact comparison refuses 2.5, which norm_mode_int would cut to 2.
  return v == 0.0 || v == 1.0 || v == 2.0 || v == 3.0;
}

std::int64_t norm_mode_int(const core::Json& stored) {
  if (stored.is_null()) {
    throw core::TypeError("int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
  }
  if (stored.is_number_float()) {
    const double v = stored.get<double>();
    if (std::isnan(v)) throw core::ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw core::ValueError("cannot convert float infinity to integer");
  }
  return core::to_int(stored);
}

std::int64_t norm_mode_of(const core::Json* stored) {
  if (stored == nullptr || stored->is_null()) return kPlanarMode;
  const std::int64_t mode = norm_mode_int(*stored);
  // A stored 7 or -1 raises nothing and falls through to the same mode as 0.
  if (mode == kLocalSphericalMode || mode == kPlanarMode || mode == kPixelMode) return mode;
  return kGlobalSphericalMode;
}

std::int64_t norm_mode_in(const core::Json& meta) {
  // A record that is not an object counts as having no entry, so it gives the planar mode.
  return norm_mode_of(meta.is_object() ? core::find(meta, "norm_mode") : nullptr);
}

}  // namespace qorv::format
