// Dates from file names and the normalised time axis: pattern order,
// refused dates, clamping with its printed warning, and the year count.
#include "qorv/utils/time_axis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"

namespace qorv::utils {
namespace {

using core::DateTime;

TEST(ExtractDate, PatternsInOrder) {
  struct Case {
    const char* name;
    DateTime expected;
  };
  const Case cases[] = {
      {"tile_D20240112T141500_b4.tif", DateTime::from_ymd(2024, 1, 12, 14, 15, 0)},
      {"tile_D20240112_b4.tif", DateTime::from_ymd(2024, 1, 12, 10, 30)},
      // No "_" after the time: only the plain eight-digit pattern matches.
      {"tile_D20240112T141500.tif", DateTime::from_ymd(2024, 1, 12, 10, 30)},
      {"tile_2019_2019-08-13.tif", DateTime::from_ymd(2019, 8, 13, 10, 30)},
      {"a_20200101_2019-08-13.tif", DateTime::from_ymd(2019, 8, 13, 10, 30)},
      {"20230101_20240101.tif", DateTime::from_ymd(2023, 1, 1, 10, 30)},
      {"x_2024022999.tif", DateTime::from_ymd(2024, 2, 29, 10, 30)},
      {"_D20001231T235959_", DateTime::from_ymd(2000, 12, 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_date_from_filename(c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->isoformat(' '), c.expected.isoformat(' '));
    EXPECT_FALSE(got->has_offset());
  }
  for (const char* name : {"notes.txt", "tile_d2024_x.tif", "", "2024-1-05.tif", "1234567.tif"}) {
    EXPECT_FALSE(extract_date_from_filename(name).has_value()) << name;
  }
}

TEST(ExtractDate, FirstMatchingPatternMustHoldARealDate) {
  // No fallback to a later pattern once one has matched.
  const char* refused[] = {
      "tile_D20241340_b4.tif",       // month 13
      "id123456789.tif",             // first eight of nine digits: month 56
      "tile_D20230229_b4.tif",       // 29 February in a common year
      "tile_D20240112T240000_x",     // hour 24
      "tile_D20240112T235960_x",     // second 60
      "s_00000101_2020-01-01.tif",   // the dashed date is taken first: valid
  };
  for (std::size_t i = 0; i + 1 < std::size(refused); ++i) {
    EXPECT_THROW(extract_date_from_filename(refused[i]), core::ValueError) << refused[i];
  }
  EXPECT_EQ(extract_date_from_filename(refused[5])->date_str(), "2020-01-01");
  EXPECT_THROW(extract_date_from_filename("y_00000101.tif"), core::ValueError);
  EXPECT_THAT([] { extract_date_from_filename("t_2024-02-30.tif"); },
              ::testing::ThrowsMessage<core::ValueError>(
                  ::testing::StrEq("time data '2024-02-30' does not match format '%Y-%m-%d'")));
}

struct NormCase {
  DateTime dt;
  double expected;
  const char* warning;  // the date text of the warning, or nullptr
};

TEST(NormalizeTime, DefaultRangeClampsAndWarns) {
  const NormCase cases[] = {
      {DateTime::from_ymd(2024, 1, 1, 10, 30), 0.0, nullptr},
      {DateTime::from_ymd(2025, 1, 1, 10, 30), 1.0, nullptr},
      {DateTime::from_ymd(2024, 7, 1, 10, 30), 182.0 / 366.0, nullptr},
      {DateTime::from_ymd(2024, 1, 1, 10, 29, 59), 0.0, "2024-01-01 10:29:59"},
      {DateTime::from_ymd(2025, 6, 1), 1.0, "2025-06-01 00:00:00"},
      {DateTime::from_ymd(2023, 12, 31, 10, 30, 0, 250), 0.0, "2023-12-31 10:30:00.000250"},
      {DateTime::from_ymd(2024, 1, 1, 10, 30, 0, 500000), 0.5 / 31622400.0, nullptr},
  };
  for (const NormCase& c : cases) {
    SCOPED_TRACE(c.dt.isoformat(' '));
    ::testing::internal::CaptureStdout();
    const double t = normalize_time(c.dt);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(t, c.expected);
    EXPECT_FALSE(std::signbit(t));
    const std::string want =
        c.warning ? "Warning: Date " + std::string(c.warning) + " is out of global bounds. Clamping.\n" : "";
    EXPECT_EQ(out, want);
  }
}

TEST(NormalizeTime, BoundsDefaultIndependently) {
  const DateTime start = DateTime::from_ymd(2024, 7, 1, 10, 30);
  const DateTime end = DateTime::from_ymd(2024, 7, 1, 10, 30);
  // Only the start given: the end stays 2025-01-01 10:30.
  EXPECT_DOUBLE_EQ(normalize_time(DateTime::from_ymd(2025, 1, 1, 10, 30), start), 1.0);
  EXPECT_DOUBLE_EQ(normalize_time(DateTime::from_ymd(2024, 10, 1, 10, 30), start), 92.0 / 184.0);
  // Only the end given: the start stays 2024-01-01 10:30.
  EXPECT_DOUBLE_EQ(normalize_time(DateTime::from_ymd(2024, 4, 1, 10, 30), std::nullopt, end), 91.0 / 182.0);

  // An empty range gives 0, after the warning for a date off it.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(normalize_time(start, start, end), 0.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(normalize_time(DateTime::from_ymd(2024, 8, 1), start, end), 0.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: Date 2024-08-01 00:00:00 is out of global bounds. Clamping.\n");
}

TEST(YearFraction, CountsYearsOf36525DaysFrom2000) {
  const DateTime start = DateTime::from_ymd(2024, 1, 1, 10, 30);
  const DateTime quarter_day_year = DateTime::from_ymd(2024, 12, 31, 16, 30);  // 365.25 days later
  EXPECT_DOUBLE_EQ(denormalize_time_to_year_fraction(0.5, start, quarter_day_year), 2000.5);
  EXPECT_EQ(denormalize_time_to_year_fraction(0.0, start, DateTime::from_ymd(1990, 1, 1)), 2000.0);
  const double full = denormalize_time_to_year_fraction(1.0, start, DateTime::from_ymd(2025, 1, 1, 10, 30));
  EXPECT_DOUBLE_EQ(full, 2000.0 + 31622400.0 / 31557600.0);
  EXPECT_NEAR(denormalize_time_to_year_fraction(0.5, start, DateTime::from_ymd(2025, 1, 1, 10, 30)), 2000.501, 1e-3);
  // Not clamped.
  EXPECT_DOUBLE_EQ(denormalize_time_to_year_fraction(-1.0, start, quarter_day_year), 1999.0);
}

}  // namespace
}  // namespace qorv::utils

namespace qorv::utils {
namespace {

// A frame is named by its position: a time names every frame stored at
// that instant and a date every frame of its UTC day, whatever offset the
// frame was stored with; the first frame of an instant is the one a
// single-frame read takes.
TEST(FrameTimes, InstantsAndDaysNameEveryFrameTheyHold) {
  const std::vector<DateTime> stamps{
      core::from_isoformat("2017-11-16T10:30:00Z"),       core::from_isoformat("2017-11-17T10:30:00Z"),
      core::from_isoformat("2017-11-17T12:30:00+02:00"),  // the same instant, written another way
      core::from_isoformat("2017-11-18T01:00:00+02:00"),  // 23:00 on the 17th in UTC
      core::from_isoformat("2017-11-17T23:59:59.999999-00:30"),  // 00:29:59.999999 on the 18th in UTC
  };
  struct Case {
    const char* text;
    std::vector<std::size_t> at, on_day;
  };
  const Case cases[] = {
      {"2017-11-17T10:30:00", {1, 2}, {1, 2, 3}},
      {"2017-11-17T11:30:00+01:00", {1, 2}, {1, 2, 3}},
      {"2017-11-17T10:30:00.000001", {}, {1, 2, 3}},
      {"2017-11-17T23:00:00", {3}, {1, 2, 3}},
      {"2017-11-18T00:29:59.999999", {4}, {4}},
      {"2017-11-16T10:30:00", {0}, {0}},
      {"2017-11-19", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DateTime t = core::from_isoformat(c.text);
    EXPECT_EQ(frames_at_instant(stamps, t), c.at);
    EXPECT_EQ(frames_on_day(stamps, t), c.on_day);
    EXPECT_EQ(frame_at_instant(stamps, t), c.at.empty() ? std::nullopt : std::optional(c.at.front()));
  }
  const std::pair<const char*, const char*> days[] = {{"2017-11-18T01:00:00+02:00", "2017-11-17"},
                                                      {"2017-11-17T23:59:59.999999-00:30", "2017-11-18"},
                                                      {"2017-11-17T23:59:59", "2017-11-17"}};
  for (const auto& [text, day] : days) {
    EXPECT_EQ(frame_day(core::from_isoformat(text)), day) << text;
    EXPECT_FALSE(utc_reading(core::from_isoformat(text)).has_offset()) << text;
  }
}

}  // namespace
}  // namespace qorv::utils
