// Date-times with microseconds and an optional UTC offset, on Howard
// Hinnant's date library. An offset-free value means UTC wherever instants
// are compared or converted; the offset (or its absence) is kept only so the
// value prints back the way it was read (Python's isoformat()).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::core {

// The years a date-time text holds (four digits, proleptic Gregorian).
inline constexpr int kMinYear = 1;
inline constexpr int kMaxYear = 9999;

using Micros = std::chrono::microseconds;
using SysMicros = std::chrono::sys_time<Micros>;

struct DateTime {
  // Wall-clock reading as written (local to `offset` when set).
  SysMicros local{};
  // UTC offset when the value carries one ("Z" is +00:00).
  std::optional<std::chrono::minutes> offset;

  // The instant, offset-free values taken as UTC.
  SysMicros utc() const { return offset ? local - *offset : local; }
  bool has_offset() const { return offset.has_value(); }

  static DateTime from_utc(SysMicros t) { return DateTime{t, std::nullopt}; }
  static DateTime from_ymd(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                           std::int64_t us = 0);

  int year() const;
  unsigned month() const;
  unsigned day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;
  // Day of the year, 1 = 1 January.
  int day_of_year() const;

  // Seconds since 1970-01-01T00:00:00 UTC (Python's timestamp() for aware
  // values; offset-free values are UTC here).
  double timestamp() const;

  // Python isoformat(): "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]".
  std::string isoformat(char sep = 'T') const;
  // "YYYY-MM-DD".
  std::string date_str() const;
  // strftime-style formatting of the wall-clock reading.
  std::string strftime(std::string_view fmt) const;

  // Same instant (offsets compared through UTC).
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.utc() == b.utc(); }
  friend auto operator<=>(const DateTime& a, const DateTime& b) { return a.utc() <=> b.utc(); }
};

// Python datetime.fromisoformat (3.11 rules): "YYYY-MM-DD", optional
// "T"/" " + "HH[:MM[:SS[.f{1,6}]]]", optional "Z" or "+HH:MM[:SS]"; also the
// basic forms "YYYYMMDD" and "YYYYMMDDTHHMMSS". Returns nullopt when the text
// is not such a date.
std::optional<DateTime> parse_isoformat(std::string_view text);
// As parse_isoformat, ValueError "Invalid isoformat string: '<text>'" on failure.
DateTime from_isoformat(std::string_view text);

// Days in a month of a year, proleptic Gregorian.
int days_in_month(int year, unsigned month);
bool is_leap_year(int year);

}  // namespace qorv::core
