#include "qorv/viewer/interactive/interaction/time_axis.hpp"

#include <algorithm>
#include <cmath>

#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/viewer/interactive/render/view_grid.hpp"

namespace qorv::viewer::interactive {

core::DateTime _stored_iso(std::string_view text) { return core::from_stored_date(text); }

core::DateTime _stored_iso_json(const core::Json& v) {
  if (!v.is_string()) throw core::TypeError("timestamp must be a text, not " + std::string(v.type_name()));
  return _stored_iso(v.get<std::string>());
}

double to_seconds(const core::DateTime& dt) {
  return static_cast<double>(dt.utc().time_since_epoch().count()) / 1e6;
}

core::DateTime from_seconds(double seconds, std::optional<std::chrono::minutes> offset) {
  const core::SysMicros utc{core::Micros(std::llround(seconds * 1e6))};
  return core::DateTime{offset ? utc + *offset : utc, offset};
}

core::DateTime date_at(double seconds, const std::vector<core::DateTime>& obs) {
  if (obs.empty()) return from_seconds(seconds);
  std::vector<double> values;
  values.reserve(obs.size());
  for (const auto& d : obs) values.push_back(to_seconds(d));
  return from_seconds(seconds, obs[static_cast<std::size_t>(nearest_index(values, seconds))].offset);
}

std::optional<TimeStep> step_target(const std::vector<double>& obs, double current, int step) {
  if (obs.empty()) return std::nullopt;
  const auto i = nearest_index(obs, current);
  const auto j = std::clamp<std::int64_t>(i + step, 0, static_cast<std::int64_t>(obs.size()) - 1);
  if (obs[j] == current) return std::nullopt;
  return TimeStep{static_cast<std::size_t>(j), obs[j]};
}

std::optional<double> jump_value(double x, double width, double lo, double hi) {
  if (width == 0) return std::nullopt;
  return lo + std::clamp(x / width, 0.0, 1.0) * (hi - lo);
}

}  // namespace qorv::viewer::interactive
