// Acquisition dates from file names and the normalised time axis.
#include "qorv/utils/time_axis.hpp"

#include <cstdio>
#include <regex>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::utils {
namespace {

using core::DateTime;

// Both ends of the default range and every date read without a time of day
// sit at 10:30, so a date-only acquisition on 2024-01-01 normalises to 0.
constexpr int kDefaultHour = 10;
constexpr int kDefaultMinute = 30;
constexpr double kSecondsPerYear = 31557600.0;  // 365.25 days
constexpr double kYearBase = 2000.0;

// Does no checking of its own: the caller must guarantee that s holds n decimal digits from pos
// on.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

// Fixed-width fields "YYYYMMDD[HHMMSS]" (the patterns deliver exactly these
// digits); the fields must form a real date and time.
DateTime parse_fields(std::string_view compact, std::string_view shown, std::string_view format) {
  const int y = digits(compact, 0, 4);
  const int m = digits(compact, 4, 2);
  const int d = digits(compact, 6, 2);
  // Length alone tells the two layouts apart: 14 digits carry a time, while 8 digits take the
  // default 10:30:00.
  const bool has_time = compact.size() == 14;
  const int hh = has_time ? digits(compact, 8, 2) : kDefaultHour;
  const int mi = has_time ? digits(compact, 10, 2) : kDefaultMinute;
  const int ss = has_time ? digits(compact, 12, 2) : 0;
  // The order matters: the year and month are validated before days_in_month is called with them.
  // 20230229 fails here, as does a seconds field of 60.
  const bool valid = y >= 1 && m >= 1 && m <= 12 && d >= 1 &&
                     d <= core::days_in_month(y, static_cast<unsigned>(m)) && hh < 24 && mi < 60 &&
                     ss < 60;
  if (!valid) {
    throw core::ValueError("time data " + core::repr_prefix(shown) + " does not match format " +
                           core::repr_str(format));
  }
  return DateTime::from_ymd(y, static_cast<unsigned>(m), static_cast<unsigned>(d), hh, mi, ss);
}

// Subtracts the UTC instants, so stamps with different offsets compare correctly; the result is
// negative when `to` is earlier.
double seconds_between(const DateTime& from, const DateTime& to) {
  return static_cast<double>((to.utc() - from.utc()).count()) / 1e6;
}

const DateTime& default_start() {
  static const DateTime t = DateTime::from_ymd(2024, 1, 1, kDefaultHour, kDefaultMinute);
  return t;
}

const DateTime& default_end() {
  static const DateTime t = DateTime::from_ymd(2025, 1, 1, kDefaultHour, kDefaultMinute);
  return t;
}

}  // namespace

// Patterns are tried from the most specific to the loosest, and the first that matches decides. If
// its digits do not form a real date, parse_fields throws and no later pattern is tried.
// "a_D20240105T093000_b.tif" gives 2024-01-05 09:30:00; tried first, the compact pattern would
// have found only the date.
std::optional<core::DateTime> extract_date_from_filename(std::string_view filename) {
  static const std::regex kStampWithTime(R"(_D(\d{8})T(\d{6})_)");
  static const std::regex kStamp(R"(_D(\d{8})_)");
  static const std::regex kDashed(R"((\d{4})-(\d{2})-(\d{2}))");
  static const std::regex kCompact(R"((\d{4})(\d{2})(\d{2}))");

  const std::string name(filename);
  std::smatch m;
  if (std::regex_search(name, m, kStampWithTime)) {
    const std::string compact = m.str(1) + m.str(2);
    return parse_fields(compact, compact, "%Y%m%d%H%M%S");
  }
  if (std::regex_search(name, m, kStamp)) return parse_fields(m.str(1), m.str(1), "%Y%m%d");
  if (std::regex_search(name, m, kDashed)) {
    return parse_fields(m.str(1) + m.str(2) + m.str(3), m.str(0), "%Y-%m-%d");
  }
  // Takes the first eight digits in a row anywhere in the name, so "tile_12345678.tif" throws for
  // month 56 rather than counting as undated.
  if (std::regex_search(name, m, kCompact)) return parse_fields(m.str(0), m.str(0), "%Y%m%d");
  return std::nullopt;
}

std::optional<core::DateTime> file_date(const std::filesystem::path& file) {
  try {
    // Only the last path component is searched, so digits in folder names have no effect. The
    // catch below adds the full path, which the parser never sees, to the error.
    return extract_date_from_filename(file.filename().string());
  } catch (const core::ValueError& e) {
    throw core::ValueError(file.string() + ": " + e.what());
  }
}

std::optional<std::size_t> frame_at_instant(const std::vector<core::DateTime>& stamps, const core::DateTime& t) {
  const std::vector<std::size_t> frames = frames_at_instant(stamps, t);
  if (frames.empty()) return std::nullopt;
  // Indices come back in ascending order, so with duplicate stamps this is the earliest position
  // in the list.
  return frames.front();
}

std::vector<std::size_t> frames_at_instant(const std::vector<core::DateTime>& stamps, const core::DateTime& t) {
  std::vector<std::size_t> frames;
  for (std::size_t k = 0; k < stamps.size(); ++k) {
    // Compares instants, not clock readings: 12:00 at +02:00 equals 10:00 UTC. Duplicates are all
    // kept.
    if (stamps[k].utc() == t.utc()) frames.push_back(k);
  }
  return frames;
}

core::DateTime utc_reading(const core::DateTime& t) { return DateTime::from_utc(t.utc()); }

// The day is the UTC one: a stamp of 2024-01-02 01:00 at +02:00 belongs to 2024-01-01.
std::string frame_day(const core::DateTime& t) { return utc_reading(t).date_str(); }

std::vector<std::size_t> frames_on_day(const std::vector<core::DateTime>& stamps, const core::DateTime& day) {
  // `day` is taken by its own calendar date, while the stamps are converted to UTC before the
  // comparison.
  const std::string wanted = day.date_str();
  std::vector<std::size_t> frames;
  for (std::size_t k = 0; k < stamps.size(); ++k) {
    if (frame_day(stamps[k]) == wanted) frames.push_back(k);
  }
  return frames;
}

std::optional<std::size_t> observed_frame_at(const std::vector<core::DateTime>& stamps, const core::DateTime& t) {
  // An exact match is sought over the whole list first, so a near miss earlier in the list cannot
  // win over it.
  if (const auto k = frame_at_instant(stamps, t)) return k;
  constexpr auto kOneSecond = std::chrono::seconds(1);
  for (std::size_t k = 0; k < stamps.size(); ++k) {
    const auto diff = stamps[k].utc() - t.utc();
    // Testing both signs accepts a stamp on either side of t, strictly less than one second away.
    // The first such frame is returned, not the closest.
    if (diff < kOneSecond && -diff < kOneSecond) return k;
  }
  return std::nullopt;
}

double normalize_time(const core::DateTime& dt, const std::optional<core::DateTime>& global_start_date,
                      const std::optional<core::DateTime>& global_end_date) {
  // Each bound falls back on its own, so a caller may give just one of them.
  const DateTime& start = global_start_date ? *global_start_date : default_start();
  const DateTime& end = global_end_date ? *global_end_date : default_end();
  if (dt < start || dt > end) {
    // One write per line, so warnings from several threads never interleave.
    const std::string line = "Warning: Date " + dt.isoformat(' ') + " is out of global bounds. Clamping.\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  const double offset = seconds_between(start, dt);
  const double span = seconds_between(start, end);
  // Equal bounds leave nothing to divide by, so every date maps to 0.
  if (span == 0.0) return 0.0;
  // With the default bounds the span is the 366 days of 2024, so 2024-07-02 at 10:30 gives 183 /
  // 366 = 0.5. Dates outside the bounds are pulled to 0 or 1 below.
  double t = offset / span;
  if (t >= 1.0) t = 1.0;
  if (t <= 0.0) t = 0.0;  // also turns -0.0 into 0.0
  return t;
}

double denormalize_time_to_year_fraction(double t_val, const core::DateTime& global_start_date,
                                         const core::DateTime& global_end_date) {
  const double span = seconds_between(global_start_date, global_end_date);
  return (t_val * span) / kSecondsPerYear + kYearBase;
}

}  // namespace qorv::utils
