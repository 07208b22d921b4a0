// The settings checks of a run.
#include "qorv/encoder/planner/plan_settings.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::encoder {

namespace {

bool positive_finite(const core::Json& v) {
  if (!v.is_number() || v.is_boolean()) return false;
  const double x = v.get<double>();
  return std::isfinite(x) && x > 0.0;
}

}  // namespace

void check_data_scale(const core::Json& scale, std::optional<std::int64_t> n_bands, std::string_view name) {
  if (!scale.is_array()) {
    if (!positive_finite(scale)) {
      throw core::ValueError(fmt::format("{} must be a finite number above 0, not {}", name, core::repr(scale)));
    }
    return;
  }
  if (scale.empty()) throw core::ValueError(fmt::format("{} must hold one number or one per band, not []", name));
  for (std::size_t b = 0; b < scale.size(); ++b) {
    if (!positive_finite(scale[b])) {
      throw core::ValueError(
          fmt::format("{} must be finite numbers above 0, not {} (band {})", name, core::repr(scale[b]), b + 1));
    }
  }
  if (n_bands && scale.size() != 1 && static_cast<std::int64_t>(scale.size()) != *n_bands) {
    throw core::ValueError(fmt::format("{} has {} values for {} bands", name, scale.size(), *n_bands));
  }
}

void check_valid_range(double low, double high, std::string_view name) {
  if (!(std::isfinite(low) && std::isfinite(high) && low < high)) {
    throw core::ValueError(fmt::format("{} must be two finite numbers [low, high] with low below high, not [{}, {}]",
                                       name, core::float_repr(low), core::float_repr(high)));
  }
}

void check_mask_mode(std::string_view mode, std::string_view name) {
  if (std::find(std::begin(MASK_MODES), std::end(MASK_MODES), mode) != std::end(MASK_MODES)) return;
  throw core::ValueError(fmt::format("{} must be one of {}, not {}", name, fmt::join(MASK_MODES, ", "),
                                     core::repr_str(mode)));
}

void check_date_window(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& end,
                       std::string_view start_name, std::string_view end_name) {
  if (start && end && *end < *start) {
    throw core::ValueError(fmt::format("{} {} is before {} {}: the date window runs backwards", end_name,
                                       end->isoformat(), start_name, start->isoformat()));
  }
}

void check_block_outputs(std::int64_t bh, std::int64_t bw, std::int64_t n_bands, std::string_view name) {
  constexpr std::int64_t limit = engine::ConfigLimits::kMaxOutputs;
  // Sides are checked first (at most the engine's block side), so the
  // product cannot overflow.
  if (bh > 0 && bw > 0 && n_bands > 0 && n_bands * bh * bw > limit) {
    throw core::ValueError(fmt::format("{} ({}, {}) with {} bands asks the decoder for {} values per query; the "
                                       "engine takes at most {}",
                                       name, bh, bw, n_bands, n_bands * bh * bw, limit));
  }
}

}  // namespace qorv::encoder
