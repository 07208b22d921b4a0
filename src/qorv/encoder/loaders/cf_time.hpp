// Time coordinates stored as numbers with climate-convention units
// ("days since 1950-01-01", "hours since 2000-01-01 00:00:00", ...), as
// Zarr and netCDF stores keep them, decoded to date-times.
#pragma once

#include <cstdint>
#include <string_view>

#include "qorv/core/datetime.hpp"

namespace qorv::encoder {

struct CfTimeUnits {
  std::int64_t unit_micros = 0;  // length of one unit in microseconds
  core::DateTime reference;      // offset-free (UTC) reference instant
};

// "<unit> since <reference>": unit one of days, hours, minutes, seconds,
// milliseconds, microseconds (singular and short forms, any case);
// reference "Y-M-D" with an optional "T" or " " time "H:M[:S[.f]]" and an
// optional "Z", "UTC" or "+HH[:MM]" offset, which is folded into UTC, held
// to the rule of every date given as text (core::check_writable_date).
// Under `calendar` "standard" (or "gregorian", or none: CF's default) a
// reference before 1582-10-15 is a Julian date, placed at its instant on
// the proleptic Gregorian axis the stored dates use; the ten days the
// reform skipped are no date there. ValueError for anything else.
CfTimeUnits parse_cf_time_units(std::string_view units, std::string_view calendar = "proleptic_gregorian");

// Empty, "standard", "gregorian" or "proleptic_gregorian" pass; any other
// calendar (noleap, 360_day, ...) is a ValueError, since its dates cannot
// be placed on the Gregorian axis the fields are trained on.
void check_cf_calendar(std::string_view calendar);

// reference + value units, to the nearest microsecond. ValueError for a
// missing (NaN or infinite) value or a result outside years 1 to 9999.
core::DateTime decode_cf_time(double value, const CfTimeUnits& units);
// The same for a count stored as an integer, exactly: the product is
// checked at 64 bits, so no count wraps to another date.
core::DateTime decode_cf_time(std::int64_t value, const CfTimeUnits& units);

}  // namespace qorv::encoder
