#include "qorv/format/norm_mode.hpp"

namespace qorv::format {

bool is_listed_norm_mode(const core::Json& value) {
  if (!value.is_number()) return false;  // a truth value is no number here
  const double v = value.get<double>();
  return v == 0.0 || v == 1.0 || v == 2.0 || v == 3.0;
}

std::int64_t norm_mode_of(const core::Json* stored) {
  if (stored == nullptr || stored->is_null()) return kPlanarMode;
  if (!is_listed_norm_mode(*stored)) return kGlobalSphericalMode;
  return static_cast<std::int64_t>(stored->get<double>());
}

std::int64_t norm_mode_in(const core::Json& meta) {
  return norm_mode_of(meta.is_object() ? core::find(meta, "norm_mode") : nullptr);
}

}  // namespace qorv::format
