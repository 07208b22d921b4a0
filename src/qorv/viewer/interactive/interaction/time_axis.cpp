/*
 * Converts timestamps to and from seconds, chooses the frame for a value or a step along a list of
 * stops, and words frame and date labels. Instants are compared in UTC, so differing offsets do
 * not matter. The labels treat only frames that have a time value as dated and fall back to the
 * frame number for the others.
 */
#include "qorv/viewer/interactive/interaction/time_axis.hpp"

#include <algorithm>
#include <cmath>

#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/utils/time_axis.hpp"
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

// `seconds` counts in UTC; the offset is added because DateTime holds local wall time beside it.
// Zero seconds with an offset of 120 minutes reads 02:00.
core::DateTime from_seconds(double seconds, std::optional<std::chrono::minutes> offset) {
  const core::SysMicros utc{core::Micros(std::llround(seconds * 1e6))};
  return core::DateTime{offset ? utc + *offset : utc, offset};
}

std::int64_t frame_at_value(const std::vector<double>& stops, double value, std::optional<std::int64_t> shown) {
  if (stops.empty()) return 0;
  // Several frames can share one stop. With stops {5, 5, 8}, value 5 and frame 1 shown, frame 1 is
  // kept, not swapped for its twin.
  if (shown && *shown >= 0 && *shown < static_cast<std::int64_t>(stops.size()) &&
      stops[static_cast<std::size_t>(*shown)] == value) {
    return *shown;
  }
  return nearest_index(stops, value);
}

std::optional<TimeStep> step_target(const std::vector<double>& stops, std::int64_t from, double value, int step) {
  if (stops.empty()) return std::nullopt;
  const auto last = static_cast<std::int64_t>(stops.size()) - 1;
  const std::int64_t i = std::clamp<std::int64_t>(from, 0, last);
  const auto j = std::clamp<std::int64_t>(i + step, 0, last);
  // At either end a step still yields a target if the value is off the stop: stops {0, 10}, from
  // 1, value 12 and step 1 return to 10.
  if (j == i && stops[static_cast<std::size_t>(j)] == value) return std::nullopt;
  return TimeStep{static_cast<std::size_t>(j), stops[static_cast<std::size_t>(j)]};
}

namespace {

// The dated frames of n_frames: a container may hold fewer time values than
// frames, never more that count.
std::size_t dated_count(const std::vector<core::DateTime>& obs, std::int64_t n_frames) {
  // A negative count is raised to 0 first, as the cast would turn it into a huge one.
  return std::min<std::size_t>(obs.size(), static_cast<std::size_t>(std::max<std::int64_t>(n_frames, 0)));
}

std::size_t frames_of_day(const std::vector<core::DateTime>& obs, std::size_t dated, const std::string& day) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < dated; ++k) n += utils::frame_day(obs[k]) == day ? 1 : 0;
  return n;
}

std::size_t frames_of_instant(const std::vector<core::DateTime>& obs, std::size_t dated, const core::DateTime& at) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < dated; ++k) n += obs[k].utc() == at.utc() ? 1 : 0;
  return n;
}

// The day of `at`, with its UTC time of day where the day holds several frames.
std::string day_name(const std::vector<core::DateTime>& obs, std::size_t dated, const core::DateTime& at) {
  const std::string day = utils::frame_day(at);
  if (frames_of_day(obs, dated, day) < 2) return day;
  return utils::utc_reading(at).isoformat(' ') + " UTC";
}

}  // namespace

std::string frame_name(const std::vector<core::DateTime>& obs, std::int64_t n_frames, std::int64_t k) {
  const std::size_t dated = dated_count(obs, n_frames);
  if (k < 0 || static_cast<std::size_t>(k) >= dated) return "Frame " + std::to_string(k);
  const core::DateTime& at = obs[static_cast<std::size_t>(k)];
  std::string name = day_name(obs, dated, at);
  // Frames of the same instant share a time of day too, so only the number tells them apart.
  if (frames_of_instant(obs, dated, at) > 1) name += " (frame " + std::to_string(k) + ")";
  return name;
}

std::string date_label(const std::vector<core::DateTime>& obs, std::int64_t n_frames, std::int64_t shown,
                       const std::optional<core::DateTime>& at) {
  const std::size_t dated = dated_count(obs, n_frames);
  if (shown < 0 || static_cast<std::size_t>(shown) >= dated) return "Frame " + std::to_string(shown);
  // Any other time belongs to no shown frame, so it is named without a frame number.
  if (!at || at->utc() == obs[static_cast<std::size_t>(shown)].utc()) {
    return "Date: " + frame_name(obs, n_frames, shown);
  }
  return "Date: " + day_name(obs, dated, *at);
}

std::optional<double> jump_value(double x, double width, double lo, double hi) {
  // No width means no position to divide by. Otherwise x=150 of 200 between 0 and 10 gives 7.5,
  // and points outside stop at the ends.
  if (width == 0) return std::nullopt;
  return lo + std::clamp(x / width, 0.0, 1.0) * (hi - lo);
}

}  // namespace qorv::viewer::interactive
