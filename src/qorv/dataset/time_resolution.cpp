// Time selectors of a dataset: reading ISO-8601 texts, observed frames,
// dataset-normalised times and their routing frame, chunk-normalised times,
// the global time bounds and the time lists of multi-time operations.
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::dataset {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

// Seconds from a to b, as instants.
double seconds_between(const core::DateTime& a, const core::DateTime& b) {
  // Both times are taken in UTC before subtracting, so differing offsets do not distort the span.
  // The result is negative when b is earlier than a.
  return static_cast<double>((b.utc() - a.utc()).count()) / static_cast<double>(kMicrosPerSecond);
}

// The fixed "%Y-%m-%dT%H:%M:%S" reading, which also takes unpadded fields;
// a trailing "+HH:MM" or "-HH:MM" offset is applied, never dropped.
std::optional<core::DateTime> parse_fixed(const std::string& text) {
  // The offset is optional as a whole and so is its colon, hence the test of group 7 before groups
  // 8 and 9 are converted.
  static const std::regex re(R"(^(\d{4})-(\d{1,2})-(\d{1,2})T(\d{1,2}):(\d{1,2}):(\d{1,2})(?:([+-])(\d{2}):?(\d{2}))?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  const int y = std::stoi(m[1]);
  const int mo = std::stoi(m[2]), d = std::stoi(m[3]);
  const int hh = std::stoi(m[4]), mi = std::stoi(m[5]), ss = std::stoi(m[6]);
  // The month test has to come before days_in_month, which short-circuiting then calls with a
  // month from 1 to 12 only. Negative fields cannot occur, as the pattern admits only digits.
  if (mo < 1 || mo > 12 || d < 1 || d > core::days_in_month(y, static_cast<unsigned>(mo)) || hh > 23 || mi > 59 ||
      ss > 59) {
    return std::nullopt;
  }
  core::DateTime dt = core::DateTime::from_ymd(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), hh, mi, ss);
  std::chrono::minutes offset{0};
  if (m[7].matched) {
    const int oh = std::stoi(m[8]), om = std::stoi(m[9]);
    if (oh > 23 || om > 59) return std::nullopt;
    offset = std::chrono::minutes(oh * 60 + om);
    if (m[7] == "-") offset = -offset;
  }
  // The offset is set even when the text has none, which makes such a time UTC. "-05:30" gives 5 *
  // 60 + 30 = 330 minutes, negated to -330.
  dt.offset = offset;
  return dt;
}

// A time a caller names as text, held to the rule of every date given as
// text: a digit past the microsecond would name another instant.
core::DateTime selector_time(const std::string& text) {
  const core::DateTime t = _parse_iso(text);
  core::check_writable_date(text, t, "time");
  return t;
}

}  // namespace

// Tries the stored-date reading on the untouched text first, then the fixed pattern on a
// normalised copy. Either way the result carries an offset, with zero standing in for a missing
// one.
core::DateTime _parse_iso(const std::string& s) {
  if (auto dt = core::parse_stored_date(s)) {
    if (!dt->offset) dt->offset = std::chrono::minutes(0);
    return *dt;
  }
  std::string text = s;
  // Only the first blank becomes the separator, and only when no 'T' is present. "2024-05-01
  // 10:00:00 +02:00" keeps its second blank and is refused.
  if (text.find('T') == std::string::npos) {
    if (const auto blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
  }
  // The loop ends because the replacement text contains no 'Z' itself.
  for (std::size_t pos; (pos = text.find('Z')) != std::string::npos;) text.replace(pos, 1, "+00:00");
  if (auto dt = parse_fixed(text)) return *dt;
  throw core::ValueError(fmt::format("time data {} does not match format '%Y-%m-%dT%H:%M:%S'", core::repr_prefix(s)));
}

std::string time_repr(const TimeValue& t) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) return core::float_repr(v);
        else if constexpr (std::is_same_v<V, std::string>) return core::repr_str(v);
        else return core::repr_str(v.isoformat());
      },
      t);
}

const char* time_type_name(const TimeValue& t) {
  // The variant's index picks the name, so this list must stay in the order of TimeValue's
  // alternatives.
  static const char* names[] = {"int", "float", "str", "datetime"};
  return names[t.index()];
}

// Gives the frame index of a time that must have been observed. Unlike _resolve_time_to_norm, it
// refuses negative indices and refuses floating-point values, which that method takes as
// normalised times.
std::int64_t QORVDataset::_resolve_observed_time(const TimeValue& time) {
  const std::int64_t T = n_timestamps();
  if (const auto* i = std::get_if<std::int64_t>(&time)) {
    if (*i < 0 || *i >= T) throw core::IndexError(fmt::format("time index {} out of range [0, {})", *i, T));
    return *i;
  }
  if (std::holds_alternative<double>(time)) {
    throw core::TypeError(std::string("unsupported time type: ") + time_type_name(time));
  }
  const core::DateTime target = std::holds_alternative<std::string>(time) ? selector_time(std::get<std::string>(time))
                                                                           : std::get<core::DateTime>(time);
  const auto& stamps = timestamps();
  if (stamps.empty()) throw core::ValueError("dataset has no timestamps; pass an integer index");
  if (const auto k = utils::observed_frame_at(stamps, target)) return static_cast<std::int64_t>(*k);
  throw core::ValueError("time=" + time_repr(time) +
                         " does not exactly match any stored timestamp. Use interpolate() to synthesize an "
                         "unobserved time.");
}

double QORVDataset::_resolve_time_to_norm(const TimeValue& time) {
  // A floating-point value is already normalised and passes through without a range check.
  if (const auto* d = std::get_if<double>(&time)) return *d;
  core::DateTime instant;
  if (const auto* i = std::get_if<std::int64_t>(&time)) {
    const auto& stamps = timestamps();
    if (stamps.empty()) throw core::ValueError("no timestamps; cannot map int -> norm");
    const auto n = static_cast<std::int64_t>(stamps.size());
    // Negative indices count from the end: with 5 stamps, -1 becomes 4, while -6 becomes -1 and is
    // refused below.
    const std::int64_t k = *i < 0 ? *i + n : *i;
    if (k < 0 || k >= n) throw core::IndexError("list index out of range");
    instant = stamps[static_cast<std::size_t>(k)];
  } else if (const auto* s = std::get_if<std::string>(&time)) {
    instant = selector_time(*s);
  } else {
    instant = std::get<core::DateTime>(time);
  }
  const auto [start, end] = _ensure_global_time_bounds();
  return utils::normalize_time(instant, start, end);
}

// Finds the bounds once and caches them. Metadata counts only when both ends are present, not null
// and not an empty string; otherwise the first and last timestamps serve, which relies on the
// stamps being in time order.
std::pair<core::DateTime, core::DateTime> QORVDataset::_ensure_global_time_bounds() {
  if (t_global_start_ && t_global_end_) return {*t_global_start_, *t_global_end_};
  auto usable = [](const std::optional<core::Json>& v) {
    return v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty());
  };
  if (meta_.time && usable(meta_.time->global_start) && usable(meta_.time->global_end)) {
    // If parsing the end throws, the start stays set, but the cache test at the top needs both, so
    // the next call tries again.
    t_global_start_ = _parse_iso(core::to_text(*meta_.time->global_start));
    t_global_end_ = _parse_iso(core::to_text(*meta_.time->global_end));
  } else if (const auto& stamps = timestamps(); !stamps.empty()) {
    t_global_start_ = stamps.front();
    t_global_end_ = stamps.back();
  } else {
    throw core::ValueError("no time bounds; cannot normalize");
  }
  return {*t_global_start_, *t_global_end_};
}

// Maps by frame position, not by date. With 5 frames, 0.375 scales to 1.5 and rounds to frame 2,
// and 0.625 scales to 2.5 and also gives 2, as halves go to the even number.
std::int64_t QORVDataset::_tnorm_to_frame_index(double t_norm) const {
  const std::int64_t T = n_timestamps();
  if (T <= 1) return 0;
  if (!std::isfinite(t_norm)) {
    throw core::ValueError(fmt::format("cannot convert float {} to integer", core::float_repr(t_norm)));
  }
  const double x = core::round_half_even(t_norm * static_cast<double>(T - 1));
  // Clamping before the cast keeps huge values within the integer range. With 5 frames, 1.3 scales
  // to 5.2, rounds to 5 and ends at frame 4.
  return static_cast<std::int64_t>(std::clamp(x, 0.0, static_cast<double>(T - 1)));
}

// Converts through an instant. If the dataset spans 100 days and the chunk covers days 40 to 80,
// 0.5 means day 50, which is (50 - 40) / 40 = 0.25 in the chunk. The input comes back unchanged
// when the chunk names no dates or they cannot be read.
double QORVDataset::_global_norm_to_chunk_norm(double t_norm, const reader::QORVReader& chunk_reader) {
  const auto& dm = chunk_reader.dataset_meta();
  if (!dm) return t_norm;
  const core::Json* seg_start = core::find(*dm, "global_start_date");
  const core::Json* seg_end = core::find(*dm, "global_end_date");
  if (!seg_start || !seg_end || seg_start->is_null() || seg_end->is_null()) return t_norm;
  try {
    const auto [g_start, g_end] = _ensure_global_time_bounds();
    const core::DateTime s0 = _parse_iso(core::to_text(*seg_start));
    const core::DateTime s1 = _parse_iso(core::to_text(*seg_end));
    const double span_global = seconds_between(g_start, g_end);
    const double offset_us = std::nearbyint(t_norm * span_global * static_cast<double>(kMicrosPerSecond));
    // Tested before the cast below, since converting a non-finite or oversized double to an
    // integer is undefined.
    if (!std::isfinite(offset_us) || std::fabs(offset_us) > 9.0e15) return t_norm;
    const auto target = g_start.utc() + core::Micros(static_cast<std::int64_t>(offset_us));
    const double span_seg = seconds_between(s0, s1);
    // A chunk whose dates span no time would divide by zero, so it has the single local time 0.
    if (span_seg <= 0.0) return 0.0;
    const double local =
        static_cast<double>((target - s0.utc()).count()) / static_cast<double>(kMicrosPerSecond) / span_seg;
    return std::clamp(local, 0.0, 1.0);
  } catch (const std::exception&) {
    return t_norm;
  }
}

std::vector<TimeValue> QORVDataset::_resolve_query_times(const std::optional<TimeSelection>& time, bool interpolate) {
  const std::int64_t T = n_timestamps();
  std::vector<TimeValue> out;
  if (!time) {
    // Interpolation gets the stamps themselves as instants; without stamps it falls back to frame
    // indices like the observed case.
    if (interpolate && !timestamps().empty()) {
      for (const auto& ts : timestamps()) out.emplace_back(ts);
    } else {
      for (std::int64_t i = 0; i < T; ++i) out.emplace_back(i);
    }
    return out;
  }
  const auto& v = time->value();
  if (const auto* slice = std::get_if<TimeSlice>(&v)) {
    if (interpolate) throw core::ValueError("slice time selection requires observed timestamps");
    const std::int64_t start = slice->start ? _resolve_observed_time(*slice->start) : 0;
    // The stop is inclusive, hence the added one: start 2, stop 6 and step 2 give frames 2, 4 and
    // 6. This holds for integer stops as well as dates.
    const std::int64_t stop = slice->stop ? _resolve_observed_time(*slice->stop) + 1 : T;
    const std::int64_t step = slice->step ? static_cast<std::int64_t>(std::trunc(*slice->step)) : 1;
    if (step == 0) throw core::ValueError("slice step cannot be zero");
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.emplace_back(i);
    return out;
  }
  // A list is handed on as given, with its order and duplicates; its times are not resolved or
  // checked here.
  if (const auto* list = std::get_if<std::vector<TimeValue>>(&v)) return *list;
  out.push_back(std::get<TimeValue>(v));
  return out;
}

bool QORVDataset::_has_single_temporal_chunk() const {
  // A grid without a time axis is not divided in time, so it counts as one chunk.
  const auto* g = manifest_.chunk_grid.find("time");
  return g == nullptr || g->n <= 1;
}

}  // namespace qorv::dataset
