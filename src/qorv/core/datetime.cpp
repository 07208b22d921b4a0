/*
 * Splits microsecond counts into calendar and clock fields, and reads and writes ISO date-time
 * texts. Reading runs from parse_isoformat through read_digits and parse_time to from_ymd, after
 * which the offset is attached. The field accessors and isoformat work on the wall-clock reading
 * through split, while timestamp goes through utc(). The parsing helpers report bad text by their
 * return value; from_isoformat turns that into an exception.
 */
#include "qorv/core/datetime.hpp"

#include <charconv>
#include <cmath>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

namespace {

using namespace std::chrono;

struct Fields {
  date::year_month_day ymd;
  date::hh_mm_ss<Micros> hms;
};

// The floor rounds towards the past, which keeps the time of day non-negative before 1970: -1
// microsecond becomes 1969-12-31 and 23:59:59.999999.
Fields split(SysMicros t) {
  const auto day = floor<date::days>(t);
  return {date::year_month_day{day}, date::hh_mm_ss<Micros>{t - day}};
}

// Takes exactly n ASCII digits, with no sign or blank, and leaves `out` untouched on failure.
// Callers ask for at most six digits, so the int cannot overflow.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Time part "HH[:MM[:SS[.ffffff]]]" or basic "HHMMSS"; fills hour..us.
bool parse_time(std::string_view s, int& hh, int& mm, int& ss, int& us) {
  // Cleared first because the text may stop after any part: "07" means 07:00:00.
  hh = mm = ss = us = 0;
  std::size_t pos = 0;
  if (!read_digits(s, 0, 2, hh)) return false;
  pos = 2;
  // The character after the hour fixes the form for the rest, so mixtures such as "12:3045" and
  // "1230:45" are refused.
  const bool extended = pos < s.size() && s[pos] == ':';
  if (pos < s.size()) {
    if (extended) ++pos;
    if (!read_digits(s, pos, 2, mm)) return false;
    pos += 2;
  }
  if (pos < s.size()) {
    if (extended) {
      if (s[pos] != ':') return false;
      ++pos;
    }
    if (!read_digits(s, pos, 2, ss)) return false;
    pos += 2;
  }
  if (pos < s.size()) {
    if (s[pos] != '.' && s[pos] != ',') return false;
    ++pos;
    const std::size_t n = s.size() - pos;
    if (n == 0 || n > 9) return false;
    int frac = 0;
    // Digits after the sixth are checked but dropped, not rounded: ".1234567" gives 123456.
    const std::size_t take = std::min<std::size_t>(n, 6);
    if (!read_digits(s, pos, take, frac)) return false;
    for (std::size_t i = take; i < n; ++i) {
      if (s[pos + i] < '0' || s[pos + i] > '9') return false;
    }
    // Scales a short fraction to microseconds: ".5" is read as 5 and multiplied by ten five times,
    // giving 500000.
    for (std::size_t i = take; i < 6; ++i) frac *= 10;
    us = frac;
  }
  // The offset is parsed by this function too, so these limits also keep it below 24 hours.
  return hh < 24 && mm < 60 && ss < 60;
}

}  // namespace

bool is_leap_year(int year) { return date::year{year}.is_leap(); }

int days_in_month(int year, unsigned month) {
  return static_cast<int>(static_cast<unsigned>((date::year{year} / date::month{month} / date::last).day()));
}

// The time parts are added as durations without a range check, so an hour of 24 would carry into
// the next day; parse_isoformat checks its fields before calling.
DateTime DateTime::from_ymd(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t us) {
  const auto day = date::sys_days{date::year{y} / date::month{m} / date::day{d}};
  return DateTime{SysMicros{day} + hours{hh} + minutes{mm} + seconds{ss} + Micros{us}, std::nullopt};
}

int DateTime::year() const { return static_cast<int>(split(local).ymd.year()); }
unsigned DateTime::month() const { return static_cast<unsigned>(split(local).ymd.month()); }
unsigned DateTime::day() const { return static_cast<unsigned>(split(local).ymd.day()); }
int DateTime::hour() const { return static_cast<int>(split(local).hms.hours().count()); }
int DateTime::minute() const { return static_cast<int>(split(local).hms.minutes().count()); }
int DateTime::second() const { return static_cast<int>(split(local).hms.seconds().count()); }
int DateTime::microsecond() const { return static_cast<int>(split(local).hms.subseconds().count()); }

int DateTime::day_of_year() const {
  const auto f = split(local);
  const auto jan1 = date::sys_days{f.ymd.year() / date::January / 1};
  // The difference counts from zero, hence the 1: 1 February lies 31 days after 1 January and is
  // day 32.
  return static_cast<int>((date::sys_days{f.ymd} - jan1).count()) + 1;
}

double DateTime::timestamp() const {
  return static_cast<double>(utc().time_since_epoch().count()) / 1e6;
}

std::string DateTime::date_str() const {
  const auto f = split(local);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(f.ymd.year()), static_cast<unsigned>(f.ymd.month()),
                     static_cast<unsigned>(f.ymd.day()));
}

std::string DateTime::isoformat(char sep) const {
  const auto f = split(local);
  std::string out = date_str();
  out += sep;
  out += fmt::format("{:02d}:{:02d}:{:02d}", f.hms.hours().count(), f.hms.minutes().count(), f.hms.seconds().count());
  // A zero fraction is left out; any other is padded to six digits, so 42 prints as ".000042".
  if (const auto us = f.hms.subseconds().count(); us != 0) out += fmt::format(".{:06d}", us);
  if (offset) {
    const auto total = offset->count();
    // The sign is printed separately because division and remainder would each carry it: -90
    // minutes must give "-01:30", while -90 % 60 is -30.
    const auto a = std::abs(total);
    out += fmt::format("{}{:02d}:{:02d}", total < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

std::string DateTime::strftime(std::string_view fmt_text) const {
  std::ostringstream os;
  // Cut to whole seconds because the date library's %S prints decimals for finer durations.
  date::to_stream(os, std::string(fmt_text).c_str(), floor<seconds>(local));
  return os.str();
}

std::optional<DateTime> parse_isoformat(std::string_view text) {
  std::string_view s = text;
  int y = 0, m = 0, d = 0;
  std::size_t pos = 0;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!read_digits(s, 0, 4, y) || !read_digits(s, 5, 2, m) || !read_digits(s, 8, 2, d)) return std::nullopt;
    pos = 10;
  } else if (s.size() >= 8) {
    if (!read_digits(s, 0, 4, y) || !read_digits(s, 4, 2, m) || !read_digits(s, 6, 2, d)) return std::nullopt;
    pos = 8;
  } else {
    return std::nullopt;
  }
  // The order matters: days_in_month is reached only with a month from 1 to 12. Year 0 fits four
  // digits but is refused.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(m)) || y < 1) return std::nullopt;
  int hh = 0, mm = 0, ss = 0, us = 0;
  std::optional<minutes> offset;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ' && s[pos] != 't') return std::nullopt;
    std::string_view rest = s.substr(pos + 1);
    // Split off the offset.
    std::size_t tz = rest.find_first_of("Zz+-");
    // The time itself contains none of these characters, so the first one starts the offset.
    // Without one, tz is npos and substr takes the whole rest.
    std::string_view time_part = rest.substr(0, tz);
    if (!parse_time(time_part, hh, mm, ss, us)) return std::nullopt;
    if (tz != std::string_view::npos) {
      std::string_view off = rest.substr(tz);
      if (off == "Z" || off == "z") {
        offset = minutes{0};
      } else {
        const int sign = off[0] == '-' ? -1 : 1;
        off.remove_prefix(1);
        int oh = 0, om = 0, os = 0, ous = 0;
        // The offset is stored in whole minutes, so seconds are accepted only when zero:
        // "+05:30:00" gives 330.
        if (!parse_time(off, oh, om, os, ous) || os != 0 || ous != 0) return std::nullopt;
        offset = minutes{sign * (oh * 60 + om)};
      }
    }
  }
  // The offset is not applied to the reading: "2024-01-01T00:30+01:00" keeps 00:30, and utc() then
  // gives 23:30 on the day before.
  DateTime out = DateTime::from_ymd(y, static_cast<unsigned>(m), static_cast<unsigned>(d), hh, mm, ss, us);
  out.offset = offset;
  return out;
}

DateTime from_isoformat(std::string_view text) {
  if (auto dt = parse_isoformat(text)) return *dt;
  throw ValueError("Invalid isoformat string: " + repr_prefix(text));
}

}  // namespace qorv::core
