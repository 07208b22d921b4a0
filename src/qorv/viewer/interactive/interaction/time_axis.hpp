// The viewer's time axis: stored timestamp texts to date-times, and those
// to the slider's real seconds and back. A stored offset is kept, so a
// reading names its instant and two frames an hour apart across a
// daylight-saving change stay an hour apart; zone-less readings are UTC,
// as everywhere in the system. The axis therefore has no gaps or repeats,
// and a slider value taken from a frame turns back into that frame's date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"

namespace qorv::viewer::interactive {

// Stored timestamp text to the date-time it names, by the one rule for
// stored dates (a blank for "T", "Z" or an offset kept with the reading).
// ValueError for an unreadable text.
core::DateTime _stored_iso(std::string_view s);
// The same for a JSON value; TypeError when it is not a text.
core::DateTime _stored_iso_json(const core::Json& v);

// Seconds since 1970-01-01T00:00:00 UTC of the instant `dt` names.
double to_seconds(const core::DateTime& dt);
// The instant `seconds` (to the microsecond), read with the UTC offset
// `offset` (none: a zone-less UTC reading).
core::DateTime from_seconds(double seconds, std::optional<std::chrono::minutes> offset = std::nullopt);
// The instant `seconds` read as the observation nearest to it is written
// (its offset), so its day is the day that observation's day is counted in;
// on an observation's own value it is that observation's date-time.
core::DateTime date_at(double seconds, const std::vector<core::DateTime>& obs);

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
