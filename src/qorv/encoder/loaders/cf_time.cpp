// Decoding of numeric time coordinates.
#include "qorv/encoder/loaders/cf_time.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"

namespace qorv::encoder {

namespace {

// The cast to unsigned char matters: tolower is undefined for a negative char, which a non-ASCII
// byte can be. The length does not change, and parse_cf_time_units relies on that.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the caller's characters, so the text behind it must stay alive while the
// result is used.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Microseconds in one unit, so "hours" gives 3,600,000,000. The name must already be lower-case
// and trimmed. Months and years give nullopt, as they have no fixed length to multiply by.
std::optional<std::int64_t> unit_length(const std::string& unit) {
  constexpr std::int64_t us = 1, ms = 1000, s = 1000000;
  if (unit == "days" || unit == "day" || unit == "d") return 86400 * s;
  if (unit == "hours" || unit == "hour" || unit == "hrs" || unit == "hr" || unit == "h") return 3600 * s;
  if (unit == "minutes" || unit == "minute" || unit == "mins" || unit == "min") return 60 * s;
  if (unit == "seconds" || unit == "second" || unit == "secs" || unit == "sec" || unit == "s") return s;
  if (unit == "milliseconds" || unit == "millisecond" || unit == "msecs" || unit == "msec" || unit == "ms") return ms;
  if (unit == "microseconds" || unit == "microsecond" || unit == "usecs" || unit == "usec" || unit == "us") return us;
  return std::nullopt;
}

// Reads 1..max_digits decimal digits at `pos`.
bool read_int(std::string_view s, std::size_t& pos, std::size_t max_digits, int& out) {
  // The digit limit keeps the int from overflowing and makes overlong fields fail at the next
  // separator: in "12345-01-01" the year stops at 1234 and the 5 is not a dash. Without a digit,
  // pos stays where it was.
  std::size_t n = 0;
  int v = 0;
  while (pos < s.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  out = v;
  return n > 0;
}

[[noreturn]] void bad_reference(std::string_view units) {
  throw core::ValueError(fmt::format("unsupported time units '{}': expected '<unit> since <date>'", units));
}

// An empty calendar counts as the standard one, which is Julian before 1582-10-15 and Gregorian
// from then on; proleptic_gregorian is Gregorian throughout and gives false.
bool mixed_calendar(std::string_view calendar) {
  const std::string c = lower(trim(calendar));
  return c.empty() || c == "standard" || c == "gregorian";
}

// The proleptic Gregorian day of a Julian calendar date, by its Julian day
// number (1970-01-01 is day 2440588).
date::sys_days from_julian(int y, int m, int d) {
  // Counts the year from March, so the leap day falls at its end: January and February become
  // months 10 and 11 of the year before. 1582-10-04 gives Julian day 2299160, the day before
  // Gregorian 1582-10-15.
  const int a = (14 - m) / 12;
  const std::int64_t yy = std::int64_t{y} + 4800 - a, mm = m + 12 * a - 3;
  const std::int64_t jdn = d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - 32083;
  return date::sys_days{date::days{jdn - 2440588}};
}

// Reads the date, an optional time and an optional zone, and returns the instant in UTC. Hour,
// minute and second default to zero, and a time may stop after the hour or the minute.
core::DateTime parse_reference(std::string_view text, std::string_view units, bool mixed) {
  std::string_view s = trim(text);
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0;
  std::int64_t micros = 0;
  if (!read_int(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !read_int(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !read_int(s, pos, 2, d)) {
    bad_reference(units);
  }
  // Before the reform the standard calendar is Julian: every fourth year
  // has a 29 February.
  const bool julian = mixed && (y < 1582 || (y == 1582 && mo < 10));
  // 1500-02-29 passes in the standard calendar but not in the proleptic one. The clamp keeps the
  // month lookup within 1 to 12, since the month itself is only checked on the next line.
  const int last_day = julian && mo == 2 && y % 4 == 0 ? 29 : core::days_in_month(y, static_cast<unsigned>(std::clamp(mo, 1, 12)));
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > last_day) bad_reference(units);
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    const std::size_t save = pos;
    ++pos;
    if (read_int(s, pos, 2, hh)) {
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!read_int(s, pos, 2, mi)) bad_reference(units);
        if (pos < s.size() && s[pos] == ':') {
          ++pos;
          if (!read_int(s, pos, 2, ss)) bad_reference(units);
          if (pos < s.size() && s[pos] == '.') {
            ++pos;
            // The first digit is worth 100,000 microseconds, so ".25" adds 200,000 and 50,000.
            // After six digits the scale is 0 and further digits add nothing; check_date_fraction
            // gets the text to judge them.
            std::int64_t scale = 100000;
            std::size_t digits = 0;
            while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
              if (scale > 0) micros += (s[pos] - '0') * scale;
              scale /= 10;
              ++pos;
              ++digits;
            }
            if (digits == 0) bad_reference(units);
          }
        }
      }
    } else {
      // A separator without an hour after it belongs to the zone, as in "2000-01-01 UTC", so the
      // position goes back for the zone code to read it.
      pos = save;
    }
  }
  if (hh > 23 || mi > 59 || ss > 59) bad_reference(units);
  std::string_view rest = trim(s.substr(pos));
  std::chrono::minutes offset{0};
  const std::string zone = lower(rest);
  if (zone.empty() || zone == "z" || zone == "utc" || zone == "gmt") {
    // UTC.
  } else if (rest[0] == '+' || rest[0] == '-') {
    // The colon and the minutes are optional: "+0530" and "+5:30" both give 330 minutes, "-03"
    // gives -180.
    std::size_t p = 1;
    int oh = 0, om = 0;
    if (!read_int(rest, p, 2, oh)) bad_reference(units);
    if (p < rest.size() && rest[p] == ':') ++p;
    if (p < rest.size() && !read_int(rest, p, 2, om)) bad_reference(units);
    if (p != rest.size() || oh > 23 || om > 59) bad_reference(units);
    offset = std::chrono::minutes(oh * 60 + om);
    if (rest[0] == '-') offset = -offset;
  } else {
    bad_reference(units);
  }
  core::DateTime dt = core::DateTime::from_ymd(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), hh, mi, ss, micros);
  if (mixed) {
    // The calendar the reference is written in: Julian before the reform.
    const auto day = date::year_month_day{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                          date::day{static_cast<unsigned>(d)}};
    const auto reform = date::year{1582} / date::October / 15;
    if (day < reform && day >= date::year{1582} / date::October / 5) {
      throw core::ValueError(fmt::format("time units '{}': {:04d}-{:02d}-{:02d} is no date of the standard calendar, "
                                         "which goes from 1582-10-04 to 1582-10-15",
                                         units, y, mo, d));
    }
    // Only the day is replaced; the time of day is what remains after taking off the floored day,
    // and it is added back to the converted one.
    if (day < reform) dt.local = from_julian(y, mo, d) + (dt.local - std::chrono::floor<date::days>(dt.local));
  }
  // Comes after the calendar step, which works on the date as written. 00:00 at +02:00 becomes
  // 22:00 of the day before.
  dt.local -= offset;
  // Held to the rule of every date given as text: a digit past the
  // microsecond would move every time of the axis. The reference is only a
  // point to count from (Julian 0001-01-01 lies in year 0); the dates
  // counted from it are held to the range.
  core::check_date_fraction(s, dt, "time units reference");
  return dt;
}

}  // namespace

// The unit is matched in lower case, while the date is cut from the original text at the same
// offset, so its upper-case 'T' survives. In "hours since 1970-01-01" the match is at 5 and the
// date starts at 12.
CfTimeUnits parse_cf_time_units(std::string_view units, std::string_view calendar) {
  const std::string low = lower(units);
  const std::size_t since = low.find(" since ");
  if (since == std::string::npos) bad_reference(units);
  const auto length = unit_length(std::string(trim(std::string_view(low).substr(0, since))));
  if (!length) bad_reference(units);
  return {*length, parse_reference(units.substr(since + 7), units, mixed_calendar(calendar))};
}

// parse_cf_time_units refuses no calendar itself and would read a "360_day" reference as
// Gregorian, so this check has to be made separately.
void check_cf_calendar(std::string_view calendar) {
  const std::string c = lower(trim(calendar));
  if (c.empty() || c == "standard" || c == "gregorian" || c == "proleptic_gregorian") return;
  throw core::ValueError(fmt::format("unsupported time calendar '{}'", calendar));
}

core::DateTime decode_cf_time(double value, const CfTimeUnits& units) {
  if (!std::isfinite(value)) throw core::ValueError("time coordinate holds a missing value");
  // Ten thousand years in microseconds bounds every representable date.
  constexpr double kLimit = 10000.0 * 366.0 * 86400.0 * 1e6;
  const double micros = value * static_cast<double>(units.unit_micros);
  // The limit is about 3.2e17 microseconds, well inside 64 bits, so llround and the addition below
  // cannot overflow. The exact year range is checked on the result.
  if (!(std::fabs(micros) < kLimit)) throw core::ValueError(fmt::format("time value {} is out of range", value));
  core::DateTime dt = units.reference;
  dt.local += core::Micros(std::llround(micros));
  if (dt.year() < 1 || dt.year() > 9999) throw core::ValueError(fmt::format("time value {} is out of range", value));
  return dt;
}

// Integer times stay in integer arithmetic, because a double holds whole microseconds exactly only
// up to 2^53, about 285 years.
core::DateTime decode_cf_time(std::int64_t value, const CfTimeUnits& units) {
  std::int64_t micros = 0;
  std::int64_t at = 0;
  const std::int64_t from = units.reference.local.time_since_epoch().count();
  // Both steps are checked, as either can leave 64 bits: 1,000,000,000 days would be 8.64e19
  // microseconds. The sum is not taken when the product has already overflowed.
  if (__builtin_mul_overflow(value, units.unit_micros, &micros) || __builtin_add_overflow(from, micros, &at)) {
    throw core::ValueError(fmt::format("time value {} is out of range", value));
  }
  const auto dt = core::DateTime::from_utc(core::SysMicros{core::Micros{at}});
  if (core::date_range_problem(dt)) throw core::ValueError(fmt::format("time value {} is out of range", value));
  return dt;
}

}  // namespace qorv::encoder
