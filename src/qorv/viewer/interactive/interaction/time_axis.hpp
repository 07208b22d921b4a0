// The viewer's time axis: stored timestamp texts to zone-less date-times,
// and those to the slider's real seconds and back. Zone-less readings map
// to seconds as if they were UTC, so the axis has no daylight-saving gaps
// or repeats and a slider value turns back into the same reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"

namespace qorv::viewer::interactive {

// Stored timestamp text to a date-time without zone: a blank between date
// and time becomes "T"; a trailing "Z" or a "+"/"-" offset after the time is
// cut off without shifting the time. ValueError for an unreadable text.
core::DateTime _naive_iso(std::string_view s);
// The same for a JSON value; TypeError when it is not a text.
core::DateTime _naive_iso_json(const core::Json& v);

double to_seconds(const core::DateTime& dt);
core::DateTime from_seconds(double seconds);

// The observation value `step` observations away from the one nearest to
// `current` (clipped to the ends), or none when that equals `current`.
struct TimeStep {
  std::size_t index = 0;
  double target = 0;
};
std::optional<TimeStep> step_target(const std::vector<double>& obs_seconds, double current, int step);

// Slider value for a press `x` pixels from the left of a `width`-pixel slider.
std::optional<double> jump_value(double x, double width, double lo, double hi);

}  // namespace qorv::viewer::interactive
