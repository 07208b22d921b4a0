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
// The frame a slider value shows, of frames whose slider stops are `stops`
// (one per frame, in frame order): the frame `shown` when the value is its
// stop, so a step to the second of two frames stored at one instant stays
// on it; else the frame whose stop lies nearest, the first of equals.
std::int64_t frame_at_value(const std::vector<double>& stops, double value, std::optional<std::int64_t> shown);

// The frame `step` frames away from the shown frame `from` (clipped to the
// ends) and its stop, or none when the slider already stands on that stop
// showing that frame. Frames are stepped by their position, so frames that
// share an instant are each one step.
struct TimeStep {
  std::size_t index = 0;
  double target = 0;
};
std::optional<TimeStep> step_target(const std::vector<double>& stops, std::int64_t from, double value, int step);

// How the viewer names frame `k` of `n_frames`, the first of which carry
// the time values `obs`: its day "YYYY-MM-DD", in UTC as every day of a
// frame is named (utils::frame_day); where that day holds another frame,
// with its UTC time of day ("YYYY-MM-DD HH:MM:SS[.ffffff] UTC"); where its
// instant holds another frame, followed by " (frame k)". A frame past the
// time values is "Frame k".
std::string frame_name(const std::vector<core::DateTime>& obs, std::int64_t n_frames, std::int64_t k);
// The date label under the view for frame `shown` and the slider's date
// `at` (none on a slider of frame positions): "Date: " and the frame's name
// when the slider stands on the frame's instant, else the slider's day,
// with its time of day where that day holds several frames; "Frame k" for
// a frame past the time values.
std::string date_label(const std::vector<core::DateTime>& obs, std::int64_t n_frames, std::int64_t shown,
                       const std::optional<core::DateTime>& at);

// Slider value for a press `x` pixels from the left of a `width`-pixel slider.
std::optional<double> jump_value(double x, double width, double lo, double hi);

}  // namespace qorv::viewer::interactive
