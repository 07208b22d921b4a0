/*
 * Checks how date text becomes a DateTime and how a DateTime becomes text again, mostly through
 * tables of input and expected output run in one loop per test. Text goes through the plain ISO
 * parser, the stored-date parser or the stricter check for dates to be written, and the result is
 * compared by its printed form or by the instant it names. Later tests take dates to the edges of
 * years 1 to 9999, by offset and by adding days. The error texts are compared whole in many cases,
 * so rewording a message in the library breaks these tests.
 */
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"
#include "support/test_helpers.hpp"

using namespace qorv::core;

// Printing fills in what the input left out: "10:30" gains its seconds, ".5" becomes six digits,
// and Z turns into +00:00. A date given without an offset prints without one, so the two spellings
// stay distinguishable.
TEST(DateTime, ParsesAndPrintsIsoForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-01", "2024-01-01T00:00:00"},
      {"2024-01-01T10:30:00", "2024-01-01T10:30:00"},
      {"2024-01-01 10:30", "2024-01-01T10:30:00"},
      {"2024-02-29T23:59:59.5", "2024-02-29T23:59:59.500000"},
      {"2024-01-01T10:30:00Z", "2024-01-01T10:30:00+00:00"},
      {"2024-01-01T10:30:00+02:00", "2024-01-01T10:30:00+02:00"},
      {"20240315", "2024-03-15T00:00:00"},
      {"20240315T101112", "2024-03-15T10:11:12"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(from_isoformat(in).isoformat(), out) << in;
  // 2023-02-29 fails on the calendar, not on its form: the table above accepts the same day in the
  // leap year 2024. parse_isoformat reports a failure as an empty optional, while from_isoformat
  // throws.
  for (const char* bad : {"2023-02-29", "2024-13-01", "24-01-01", "2024-01-01T25:00", "2024-01-01X", "now"}) {
    EXPECT_FALSE(parse_isoformat(bad).has_value()) << bad;
  }
  EXPECT_THROW(from_isoformat("nope"), ValueError);
}

// Equality and order go by the instant: 12:30 at +02:00 equals 10:30 with no offset, although the
// two print differently.
TEST(DateTime, OffsetFreeMeansUtc) {
  EXPECT_EQ(from_isoformat("2024-01-01T10:30:00Z"), from_isoformat("2024-01-01T10:30:00"));
  EXPECT_EQ(from_isoformat("2024-01-01T12:30:00+02:00"), from_isoformat("2024-01-01T10:30:00"));
  EXPECT_LT(from_isoformat("2024-01-01"), from_isoformat("2024-01-01T00:00:01"));
  EXPECT_DOUBLE_EQ(from_isoformat("1970-01-02").timestamp(), 86400.0);
  const auto d = from_isoformat("2024-12-31T06:07:08.000009");
  // 2024 is a leap year, so its last day is number 366.
  EXPECT_EQ(d.day_of_year(), 366);
  EXPECT_EQ(d.microsecond(), 9);
  EXPECT_EQ(d.date_str(), "2024-12-31");
  EXPECT_EQ(d.strftime("%Y%m%d"), "20241231");
}

TEST(DateTime, StoredFormsReadByOneRule) {
  // The offset may follow a bare date directly or after spaces, and the time then reads as
  // midnight at that offset. A missing offset is not filled in: the last row prints none.
  const std::pair<const char*, const char*> cases[] = {
      {"1999-01-31Z", "1999-01-31T00:00:00+00:00"},
      {"1999-01-31+02:00", "1999-01-31T00:00:00+02:00"},
      {"1999-01-31 -05:00", "1999-01-31T00:00:00-05:00"},
      {"19990131Z", "1999-01-31T00:00:00+00:00"},
      {"1999-01-31T10:30:00 +02:00", "1999-01-31T10:30:00+02:00"},
      {"1999-01-31 10:30:00  -05:00", "1999-01-31T10:30:00-05:00"},
      {"1999-01-31 10:30:00Z", "1999-01-31T10:30:00+00:00"},
      {"1999-01-31T10:30:00-05:00", "1999-01-31T10:30:00-05:00"},
      {"1999-01-31", "1999-01-31T00:00:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(from_stored_date(in).isoformat(), out) << in;
  for (const char* bad : {"1999-01-31ZZ", "1999-01-31 +", "1999-02-30Z", "Z", ""}) {
    EXPECT_FALSE(parse_stored_date(bad).has_value()) << bad;
  }
  EXPECT_EQ(qorv::test::error_of<ValueError>([] { from_stored_date("soon"); }), "Invalid isoformat string: 'soon'");
}

// What a writer stores reads back as the same instant, to the microsecond;
// a whole second keeps the text it always had.
TEST(DateTime, StoredTextReadsBackAsWritten) {
  struct Case {
    DateTime dt;
    const char* stored;
    const char* description;
  };
  // The offset is set after the clock reading, which it does not shift: at(250000, 120) still
  // reads 10:30 but names the instant 08:30 UTC.
  const auto at = [](std::int64_t us, std::optional<int> offset_minutes = std::nullopt) {
    DateTime d = DateTime::from_ymd(2017, 8, 29, 10, 30, 0, us);
    if (offset_minutes) d.offset = std::chrono::minutes(*offset_minutes);
    return d;
  };
  // The two texts differ when there is no offset: the stored one ends in Z, the description has no
  // suffix. Both drop a zero fraction and write any other with six digits.
  const Case cases[] = {
      {at(0), "2017-08-29T10:30:00Z", "2017-08-29 10:30:00"},
      {at(250000), "2017-08-29T10:30:00.250000Z", "2017-08-29 10:30:00.250000"},
      {at(500000), "2017-08-29T10:30:00.500000Z", "2017-08-29 10:30:00.500000"},
      {at(999999), "2017-08-29T10:30:00.999999Z", "2017-08-29 10:30:00.999999"},
      {at(1), "2017-08-29T10:30:00.000001Z", "2017-08-29 10:30:00.000001"},
      {at(250000, 120), "2017-08-29T10:30:00.250000+02:00", "2017-08-29 10:30:00.250000+02:00"},
      {at(1, -300), "2017-08-29T10:30:00.000001-05:00", "2017-08-29 10:30:00.000001-05:00"},
      {DateTime::from_ymd(1, 1, 1), "0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
      {DateTime::from_ymd(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999Z",
       "9999-12-31 23:59:59.999999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored_date_text(c.dt), c.stored);
    EXPECT_EQ(description_date_text(c.dt), c.description);
    // The comparison uses utc() because a date without an offset comes back from its stored text
    // with one, so the printed forms would differ.
    const DateTime back = from_stored_date(stored_date_text(c.dt));
    EXPECT_EQ(back.utc(), c.dt.utc()) << c.stored;
    EXPECT_EQ(from_stored_date(description_date_text(c.dt)).utc(), c.dt.utc()) << c.description;
  }
  // The day is added to the local reading directly, which takes it past year 9999 without a check;
  // the refusal comes only when the text is made.
  DateTime past = DateTime::from_ymd(9999, 12, 31, 10, 30);
  past.local += std::chrono::days(1);
  EXPECT_EQ(qorv::test::error_of<ValueError>([&] { stored_date_text(past); }),
            "date 10000-01-01T10:30:00 is out of the range the format can hold (0001-01-01 to 9999-12-31)");
  EXPECT_THROW(description_date_text(past), ValueError);
}

// A date given as text is taken when every digit it gives is kept, and
// refused when a digit past the microsecond would be lost.
TEST(DateTime, WritableDatesAreThoseKeptExactly) {
  // Seven digits are accepted in .9999990 because the last is zero and nothing is lost by dropping
  // it.
  const std::pair<const char*, const char*> kept[] = {
      {"2017-08-29T10:30:00.25", "2017-08-29T10:30:00.250000"},
      {"2017-08-29T10:30:00.000001", "2017-08-29T10:30:00.000001"},
      {"2017-08-29T10:30:00.9999990", "2017-08-29T10:30:00.999999"},
      {"2017-08-29T10:30:00,5Z", "2017-08-29T10:30:00.500000+00:00"},
      {"20170829T103000.5", "2017-08-29T10:30:00.500000"},
      {"2017-08-29", "2017-08-29T00:00:00"},
  };
  for (const auto& [in, out] : kept) EXPECT_EQ(writable_date(in, "date").isoformat(), out) << in;
  EXPECT_EQ(qorv::test::error_of<ValueError>([] { writable_date("2017-08-29T10:30:00.0000005", "data.global_start_date"); }),
            "data.global_start_date '2017-08-29T10:30:00.0000005' is finer than a microsecond, the finest time a "
            "container stores: it would be read as 2017-08-29T10:30:00");
  EXPECT_THROW(writable_date("2017-08-29T10:30:00.250000001+01:00", "date"), ValueError);
  // Text that does not parse gets the parser's own message, without the field name.
  EXPECT_EQ(qorv::test::error_of<ValueError>([] { writable_date("soon", "date"); }), "Invalid isoformat string: 'soon'");
}

// A date is storable when both its wall-clock reading and the instant it
// names lie in years 1 to 9999: an offset can carry a reading inside the
// range to an instant outside it, either way.
TEST(DateTime, TheRangeHoldsTheReadingAndTheInstant) {
  struct Case {
    const char* text;
    const char* problem;  // empty: storable
  };
  // The rows sit on both sides of each edge. 05:45 at +05:45 on the first day is exactly
  // 0001-01-01T00:00:00 UTC and passes, while one microsecond less falls into year 0. At the other
  // end, 12:00 at -12:00 on the last day is already year 10000 in UTC, but at +14:00 it is still
  // 22:00 the day before.
  const Case cases[] = {
      {"0001-01-01T00:00:00", ""},
      {"0001-01-01T00:00:00Z", ""},
      {"0001-01-01T00:00:00-12:00", ""},
      {"0001-01-01T05:45:00+05:45", ""},
      {"9999-12-31T23:59:59.999999", ""},
      {"9999-12-31T12:00:00+14:00", ""},
      {"0001-01-01T00:00:00+05:45",
       "date 0001-01-01T00:00:00+05:45 is out of the range the format can hold (0001-01-01 to 9999-12-31): it is "
       "0000-12-31T18:15:00 in UTC"},
      {"0001-01-01T05:44:59.999999+05:45",
       "date 0001-01-01T05:44:59.999999+05:45 is out of the range the format can hold (0001-01-01 to 9999-12-31): it "
       "is 0000-12-31T23:59:59.999999 in UTC"},
      {"9999-12-31T12:00:00-12:00",
       "date 9999-12-31T12:00:00-12:00 is out of the range the format can hold (0001-01-01 to 9999-12-31): it is "
       "10000-01-01T00:00:00 in UTC"},
  };
  for (const Case& c : cases) {
    const DateTime dt = from_isoformat(c.text);
    EXPECT_EQ(date_range_problem(dt).value_or(""), c.problem) << c.text;
    if (*c.problem == '\0') {
      EXPECT_NO_THROW(stored_date_text(dt)) << c.text;
      EXPECT_NO_THROW(writable_date(c.text, "date")) << c.text;
    } else {
      // stored_date_text throws the range problem as it stands; writable_date puts the field name
      // and the text as given in front of it.
      EXPECT_EQ(qorv::test::error_of<ValueError>([&] { stored_date_text(dt); }), c.problem) << c.text;
      EXPECT_EQ(qorv::test::error_of<ValueError>([&] { writable_date(c.text, "frames[0].date"); }),
                fmt::format("frames[0].date '{}': {}", c.text, c.problem));
    }
  }
}

// A step of days lands on a storable date or is refused, whatever its
// size: no count wraps through the microseconds it would make.
TEST(DateTime, DayStepsAreCheckedBeforeTheyBecomeDurations) {
  const DateTime jan1 = DateTime::from_ymd(2020, 1, 1);
  struct Case {
    DateTime from;
    std::int64_t days;
    const char* lands;  // empty: refused
  };
  // From 2020-01-01, -737424 and 2914634 days reach the first and last dates, and one more day
  // either way is refused. A day is 86400000000 microseconds, a multiple of 2^13, so 2^51 days
  // make a multiple of 2^64: with wrapping 64-bit arithmetic, 2^51 + 8 days would land on
  // 2020-01-09 like the first row. The last two rows reach the same reading, but at -12:00 its
  // instant is in year 10000.
  const Case cases[] = {
      {jan1, 8, "2020-01-09T00:00:00"},
      {jan1, -737424, "0001-01-01T00:00:00"},
      {jan1, -737425, ""},
      {jan1, 2914634, "9999-12-31T00:00:00"},
      {jan1, 2914635, ""},
      {jan1, 4000000, ""},
      {jan1, (std::int64_t{1} << 51) + 8, ""},
      {jan1, std::numeric_limits<std::int64_t>::max(), ""},
      {jan1, std::numeric_limits<std::int64_t>::min(), ""},
      {from_isoformat("9999-12-30T12:00:00-12:00"), 1, ""},
      {from_isoformat("9999-12-30T12:00:00+12:00"), 1, "9999-12-31T12:00:00+12:00"},
  };
  for (const Case& c : cases) {
    const auto moved = days_after(c.from, c.days);
    // A refused step is an empty optional, turned into "" here to match the table.
    EXPECT_EQ(moved ? moved->isoformat() : "", c.lands) << c.from.isoformat() << " + " << c.days;
  }
}
