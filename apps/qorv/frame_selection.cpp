// Resolving `--time` selectors. Dates and timestamps are compared in UTC,
// the same calendar the exported file names use, so `--time 2017-09-14`
// writes the file named Frame_2017-09-14.tif.
#include "frame_selection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::apps {

namespace {

using core::DateTime;
using core::SysMicros;

// Turns selector text into frame indices in three tries: an integer is an index, text shaped like
// a date stands for a day, and the rest is read as a timestamp. frames_of makes that choice for
// both public functions and either returns at least one frame or throws, which its callers rely
// on. The day and timestamp paths need stamps, so frames_of refuses an empty list before taking
// them. When they match nothing, nearest picks the frame their error suggests.
bool is_date(const std::string& s) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}$)");
  return std::regex_match(s, re);
}

DateTime in_utc(const DateTime& t) { return utils::utc_reading(t); }

// Negative indices are refused, so -1 does not count from the end. An empty axis gets its own
// message, as the range would otherwise read "0 to -1".
std::int64_t checked_index(const std::string& selector, std::int64_t i, std::int64_t n_frames) {
  if (i >= 0 && i < n_frames) return i;
  if (n_frames == 0) throw core::ValueError(fmt::format("--time {}: the container holds no frames", selector));
  throw core::ValueError(fmt::format("--time {}: frame index outside the container's {} frame{} (0 to {})", selector,
                                     n_frames, n_frames == 1 ? "" : "s", n_frames - 1));
}

// The frame whose stamp lies closest to [from, to).
std::size_t nearest(const std::vector<DateTime>& stamps, SysMicros from, SysMicros to) {
  // Distance is zero inside the range and otherwise runs to the closer edge. For the day
  // 2017-09-14, a stamp at 09-12T10:00 is 38 hours off and one at 09-15T06:00 is 6, so the second
  // wins. The strict comparison below keeps the lowest index on a tie. The list must not be empty,
  // since callers index it with the result.
  const auto distance = [&](const DateTime& s) {
    const SysMicros t = s.utc();
    return t < from ? from - t : t >= to ? t - to : SysMicros::duration::zero();
  };
  std::size_t best = 0;
  for (std::size_t k = 1; k < stamps.size(); ++k) {
    if (distance(stamps[k]) < distance(stamps[best])) best = k;
  }
  return best;
}

std::vector<std::int64_t> as_indices(const std::vector<std::size_t>& frames) {
  return {frames.begin(), frames.end()};
}

std::vector<std::int64_t> frames_on_day(const std::string& selector, const std::vector<DateTime>& stamps) {
  const auto day = core::parse_isoformat(selector);
  // The pattern in is_date checks digits only, so a day such as 2017-02-30 gets this far.
  if (!day) throw core::ValueError(fmt::format("--time {}: no such date", selector));
  const std::vector<std::int64_t> frames = as_indices(utils::frames_on_day(stamps, *day));
  if (frames.empty()) {
    const std::size_t k = nearest(stamps, day->local, day->local + std::chrono::days(1));
    throw core::ValueError(fmt::format("--time {}: no frame on that day; the nearest is frame {} on {}", selector, k,
                                       in_utc(stamps[k]).date_str()));
  }
  return frames;
}

// The frames whose stored instant the timestamp names, to the microsecond:
// frames a fraction of a second apart are told apart, frames of one instant
// (two granules of one acquisition) are all named, and a timestamp finer
// than the stored dates is refused by the rule of every date given as text.
std::vector<std::int64_t> frames_at(const std::string& selector, const std::vector<DateTime>& stamps) {
  const auto at = core::parse_isoformat(selector);
  if (!at) {
    throw core::ValueError(fmt::format(
        "--time {}: not a frame index, a date (YYYY-MM-DD) or a timestamp (YYYY-MM-DDTHH:MM:SS)", selector));
  }
  core::check_writable_date(selector, *at, "--time");
  if (const auto frames = as_indices(utils::frames_at_instant(stamps, *at)); !frames.empty()) return frames;
  // The range is half-open, so one microsecond is the narrowest that still holds the instant
  // itself.
  const std::size_t k = nearest(stamps, at->utc(), at->utc() + std::chrono::microseconds(1));
  throw core::ValueError(fmt::format("--time {}: no frame at that time; the nearest is frame {} at {}", selector, k,
                                     in_utc(stamps[k]).isoformat()));
}

std::vector<std::int64_t> frames_of(const std::string& selector, std::int64_t n_frames,
                                    const std::vector<DateTime>& stamps) {
  // Integers come first because an index also works on an axis without timestamps.
  if (const auto i = core::parse_py_int(selector)) return {checked_index(selector, *i, n_frames)};
  if (stamps.empty()) {
    throw core::ValueError(fmt::format("--time {}: the container has no timestamps; give a frame index", selector));
  }
  if (is_date(selector)) return frames_on_day(selector, stamps);
  return frames_at(selector, stamps);
}

}  // namespace

std::vector<std::int64_t> select_frames(const std::vector<std::string>& selectors, std::int64_t n_frames,
                                        const std::vector<DateTime>& stamps) {
  std::vector<std::int64_t> frames;
  for (const auto& s : selectors) {
    for (std::int64_t f : frames_of(s, n_frames, stamps)) {
      // A frame keeps the place of its first mention: selectors 3, 1, 3 give 3, 1.
      if (std::find(frames.begin(), frames.end(), f) == frames.end()) frames.push_back(f);
    }
  }
  return frames;
}

std::int64_t select_frame(const std::string& selector, std::int64_t n_frames, const std::vector<DateTime>& stamps) {
  const std::vector<std::int64_t> frames = frames_of(selector, n_frames, stamps);
  if (frames.size() > 1) {
    // A day can be narrowed by a timestamp, but frames sharing one instant can only be told apart
    // by index.
    if (is_date(selector)) {
      throw core::ValueError(fmt::format("--time {}: frames {} fall on that day; give one by index or timestamp",
                                         selector, fmt::join(frames, ", ")));
    }
    throw core::ValueError(fmt::format("--time {}: frames {} are stored at that time; give one by index", selector,
                                       fmt::join(frames, ", ")));
  }
  return frames.front();
}

}  // namespace qorv::apps
