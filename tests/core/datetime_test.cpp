#include <gtest/gtest.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/stored_dates.hpp"
#include "support/test_helpers.hpp"

using namespace qorv::core;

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
  for (const char* bad : {"2023-02-29", "2024-13-01", "24-01-01", "2024-01-01T25:00", "2024-01-01X", "now"}) {
    EXPECT_FALSE(parse_isoformat(bad).has_value()) << bad;
  }
  EXPECT_THROW(from_isoformat("nope"), ValueError);
}

TEST(DateTime, OffsetFreeMeansUtc) {
  EXPECT_EQ(from_isoformat("2024-01-01T10:30:00Z"), from_isoformat("2024-01-01T10:30:00"));
  EXPECT_EQ(from_isoformat("2024-01-01T12:30:00+02:00"), from_isoformat("2024-01-01T10:30:00"));
  EXPECT_LT(from_isoformat("2024-01-01"), from_isoformat("2024-01-01T00:00:01"));
  EXPECT_DOUBLE_EQ(from_isoformat("1970-01-02").timestamp(), 86400.0);
  const auto d = from_isoformat("2024-12-31T06:07:08.000009");
  EXPECT_EQ(d.day_of_year(), 366);
  EXPECT_EQ(d.microsecond(), 9);
  EXPECT_EQ(d.date_str(), "2024-12-31");
  EXPECT_EQ(d.strftime("%Y%m%d"), "20241231");
}

TEST(DateTime, StoredFormsReadByOneRule) {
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
