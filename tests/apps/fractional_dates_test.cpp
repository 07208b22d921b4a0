// A date with a fraction of a second, from an array folder's metadata or
// from a plan's dates on an undated input, is stored as it was given: the
// container opens, `qorv info` reads every chunk and shows the dates, and
// the NetCDF export's time axis gives them back to the microsecond. A date
// finer than a microsecond is refused before anything trains.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "support/test_helpers.hpp"
#include "support/netcdf_time_axis.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::CliRun;
using test::run_qorv;

namespace {

const fs::path kCbers = fs::path(QORV_TEST_DATA) / "cbers4_crop";
const std::vector<std::string> kDays{"2017-08-29", "2017-09-14", "2017-09-30"};

// Three frames of the CBERS crop as an array folder, frame t dated
// `dates[t]`.
fs::path array_folder(const test::TempDir& dir, const std::vector<std::string>& dates) {
  const fs::path tifs = dir / "tifs", npy = dir / "npy";
  fs::create_directories(tifs);
  for (const auto& day : kDays) {
    const std::string name = fmt::format("cbers4_D{}_.tif", day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2));
    fs::copy_file(kCbers / name, tifs / name);
  }
  const CliRun r = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", tifs.string(), npy.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  const fs::path meta_path = npy / "metadata.json";
  core::Json meta = core::loads(test::read_text(meta_path));
  for (std::size_t t = 0; t < dates.size(); ++t) meta["frames"][t]["date"] = dates[t];
  std::ofstream(meta_path, std::ios::trunc) << core::dumps(meta, 2);
  return npy;
}

// An undated four-band file read as four frames, planned with a small model;
// the plan's window `start` to `end` dates its frames.
fs::path undated_plan(const test::TempDir& dir, const std::string& start, const std::string& end) {
  const fs::path scene = dir / "scene.tif", yaml = dir / "plan.yaml";
  fs::copy_file(kCbers / "cbers4_D20170829_.tif", scene);
  const CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --dataset-mode multiband_time --dry-run --mode "
                                             "native_cpu --save-config '{}'",
                                             scene.string(), (dir / "out.qorv").string(), yaml.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  encoder::QORVConfig cfg = encoder::QORVConfig::from_yaml(yaml);
  cfg.params.update(core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2, "early_stop": false})"));
  cfg.bake_preview = false;
  cfg.global_start_date = start;
  cfg.global_end_date = end;
  cfg.save_yaml(yaml);
  return yaml;
}

std::vector<std::int64_t> micros_of(const std::vector<std::string>& dates) {
  std::vector<std::int64_t> out;
  for (const auto& d : dates) out.push_back(core::from_isoformat(d).utc().time_since_epoch().count());
  return out;
}

}  // namespace

TEST(FractionalDates, EveryContainerWrittenOpensWithTheDatesGiven) {
  struct Case {
    std::string what;
    std::function<std::string(const test::TempDir&)> encode;  // the command line
    std::vector<std::string> stored;                          // the time values written
    std::string window;                                       // info's "(start → end)"
  };
  std::vector<Case> cases;
  for (const std::string fraction : {".25", ".5", ".999999", ".000001"}) {
    const std::string six = fmt::format(".{:0<6}", fraction.substr(1));
    std::vector<std::string> given, stored;
    for (const auto& day : kDays) {
      given.push_back(day + "T10:30:00" + fraction);
      stored.push_back(day + "T10:30:00" + six + "Z");
    }
    cases.push_back({"array folder " + fraction,
                     [given](const test::TempDir& dir) {
                       return fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 2",
                                          array_folder(dir, given).string(), (dir / "out.qorv").string());
                     },
                     stored, "(2017-08-29T00:00:00Z \u2192 2017-09-30T23:59:59Z)"});
    // Four frames over two days, 16 hours apart.
    const std::string start = "2017-08-29T10:30:00" + fraction, end = "2017-08-31T10:30:00" + fraction;
    cases.push_back({"plan dates " + fraction,
                     [start, end](const test::TempDir& dir) {
                       return fmt::format("compress '{}'", undated_plan(dir, start, end).string());
                     },
                     {"2017-08-29T10:30:00" + six + "Z", "2017-08-30T02:30:00" + six + "Z",
                      "2017-08-30T18:30:00" + six + "Z", "2017-08-31T10:30:00" + six + "Z"},
                     fmt::format("(2017-08-29T10:30:00{}Z \u2192 2017-08-31T10:30:00{}Z)", six, six)});
  }
  for (const Case& c : cases) {
    test::TempDir dir;
    const CliRun encoded = run_qorv(dir, c.encode(dir));
    ASSERT_EQ(encoded.status, 0) << c.what << "\n" << encoded.err;
    const fs::path out = dir / "out.qorv";
    const CliRun info = run_qorv(dir, fmt::format("info '{}'", out.string()));
    EXPECT_EQ(info.status, 0) << c.what << "\n" << info.out << info.err;
    EXPECT_THAT(info.out, Not(HasSubstr("unreadable"))) << c.what;
    EXPECT_THAT(info.out, HasSubstr(c.window)) << c.what;
    EXPECT_THAT(info.out, HasSubstr(fmt::format("first/last obs: {}  ...  {}", c.stored.front(), c.stored.back())))
        << c.what;
    const CliRun exported = run_qorv(dir, fmt::format("export '{}' '{}'", out.string(), (dir / "out.nc").string()));
    ASSERT_EQ(exported.status, 0) << c.what << "\n" << exported.err;
    EXPECT_EQ(test::exported_micros(dir / "out.nc"), micros_of(c.stored)) << c.what;
  }
}

// What no container can keep is refused with one line before any chunk
// trains, and nothing is written.
TEST(FractionalDates, ADateFinerThanAMicrosecondIsRefusedBeforeTraining) {
  struct Case {
    std::string what;
    std::function<std::string(const test::TempDir&)> encode;
    std::string said;
  };
  const std::vector<Case> cases{
      {"array folder",
       [](const test::TempDir& dir) {
         const fs::path npy =
             array_folder(dir, {"2017-08-29T10:30:00.2500001", "2017-09-14T10:30:00", "2017-09-30T10:30:00"});
         return fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 2", npy.string(),
                            (dir / "out.qorv").string());
       },
       "metadata.json: frames[0].date '2017-08-29T10:30:00.2500001' is finer than a microsecond, the finest time a "
       "container stores: it would be read as 2017-08-29T10:30:00.250000\n"},
      {"array folder before the first instant",
       [](const test::TempDir& dir) {
         const fs::path npy =
             array_folder(dir, {"0001-01-01T00:00:00+05:45", "2017-09-14T10:30:00", "2017-09-30T10:30:00"});
         return fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 2", npy.string(),
                            (dir / "out.qorv").string());
       },
       "metadata.json: frames[0].date '0001-01-01T00:00:00+05:45': date 0001-01-01T00:00:00+05:45 is out of the "
       "range the format can hold (0001-01-01 to 9999-12-31): it is 0000-12-31T18:15:00 in UTC\n"},
      {"array folder in the last second of the last day",
       [](const test::TempDir& dir) {
         const fs::path npy =
             array_folder(dir, {"2017-08-29T10:30:00", "2017-09-14T10:30:00", "9999-12-31T23:59:59.5"});
         return fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 2", npy.string(),
                            (dir / "out.qorv").string());
       },
       "date 9999-12-31 is out of the range the format can hold: the day after it is past 9999-12-31\n"},
      {"plan dates",
       [](const test::TempDir& dir) {
         return fmt::format("compress '{}'",
                            undated_plan(dir, "2017-08-29T10:30:00.0000005", "2017-08-31T10:30:00").string());
       },
       "data.global_start_date '2017-08-29T10:30:00.0000005' is finer than a microsecond, the finest time a container "
       "stores: it would be read as 2017-08-29T10:30:00\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const CliRun r = run_qorv(dir, c.encode(dir));
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_THAT(r.err, ::testing::StartsWith("error: ")) << c.what;
    EXPECT_THAT(r.err, ::testing::EndsWith(c.said)) << c.what << "\n" << r.err;
    EXPECT_EQ(test::line_count(r.err), 1) << c.what << "\n" << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("epoch"))) << c.what;
    EXPECT_FALSE(fs::exists(dir / "out.qorv")) << c.what;
  }
}

// A plan's window with a UTC offset, or none (UTC), and with or without a
// fraction is the instant given: `qorv info` shows it and the frames it
// dates lie at the instants the window spaces out.
TEST(FractionalDates, PlanDatesWithAnOffsetAreTheInstantsGiven) {
  struct Case {
    std::string start, end;
  };
  const std::vector<Case> cases{
      {"2017-08-29T00:00:00+12:00", "2017-08-31T00:00:00+12:00"},
      {"2017-08-29T10:30:00-05:30", "2017-08-31T10:30:00.5-05:30"},
      {"2017-08-29T10:30:00Z", "2017-08-31T10:30:00Z"},
      {"2017-08-29T10:30:00.25", "2017-08-31T10:30:00.25"},
      {"2017-08-29T10:30:00.5+12:00", "2017-08-31T10:30:00.5+12:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    test::TempDir dir;
    const CliRun encoded = run_qorv(dir, fmt::format("compress '{}'", undated_plan(dir, c.start, c.end).string()));
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const fs::path out = dir / "out.qorv";
    const core::DateTime start = core::from_isoformat(c.start), end = core::from_isoformat(c.end);
    const CliRun info = run_qorv(dir, fmt::format("info '{}'", out.string()));
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    // An end at midnight takes in its day, as a date alone does.
    EXPECT_THAT(info.out, HasSubstr(fmt::format("({} \u2192 {})", core::stored_date_text(start),
                                                core::stored_date_text(*encoder::inclusive_end(end)))));
    const CliRun exported = run_qorv(dir, fmt::format("export '{}' '{}'", out.string(), (dir / "out.nc").string()));
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Four frames, evenly over the window, rounded to the microsecond.
    std::vector<std::int64_t> want;
    const std::int64_t t0 = start.utc().time_since_epoch().count(), t1 = end.utc().time_since_epoch().count();
    for (int k = 0; k < 4; ++k) want.push_back(t0 + (t1 - t0) * k / 3);
    const std::vector<std::int64_t> got = test::exported_micros(dir / "out.nc");
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1) << k;
  }
}

// A planned window is the whole UTC days of the instants the frames name,
// whatever their offsets: the run that plans it encodes every frame, and
// each one lies inside the stored window.
TEST(FractionalDates, APlannedWindowHoldsFramesDatedWithOffsets) {
  struct Case {
    std::vector<std::string> dates;
    std::string window;  // info's "(start → end)"
  };
  const std::vector<Case> cases{
      {{"2020-01-01T00:10:00+14:00", "2020-01-01T00:25:00+14:00", "2020-01-01T00:40:00+14:00"},
       "(2019-12-31T00:00:00Z \u2192 2019-12-31T23:59:59Z)"},
      {{"2020-01-01T00:10:00+05:45", "2020-01-20T12:00:00", "2020-02-18T23:00:00-12:00"},
       "(2019-12-31T00:00:00Z \u2192 2020-02-19T23:59:59Z)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dates.front());
    test::TempDir dir;
    const CliRun encoded =
        run_qorv(dir, fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 2",
                                  array_folder(dir, c.dates).string(), (dir / "out.qorv").string()));
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const CliRun info = run_qorv(dir, fmt::format("info '{}'", (dir / "out.qorv").string()));
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_THAT(info.out, HasSubstr(c.window)) << info.out;
  }
}
