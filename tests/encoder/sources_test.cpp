// Windowed data sources: the base, the GeoTIFF layouts, the factory and the
// layout date helpers.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/sources/dual_var_multiband_source.hpp"
#include "qorv/encoder/sources/folder_series_source.hpp"
#include "qorv/encoder/sources/multiband_time_source.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/encoder/sources/single_image_source.hpp"
#include "qorv/encoder/sources/source_probe.hpp"
#include "support/windowed_layouts.hpp"

namespace qorv::encoder {
namespace {

using test::TempDir;
using test::TiffSpec;
using test::write_tiff;
namespace fs = std::filesystem;

// Counting values make each cell's expected content computable from its position: band * H * W +
// row * W + column, plus the start.
std::vector<double> ramp(std::size_t n, double start = 0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

// The base class describes an empty source and leaves reading to the layouts. Its refusal carries
// no message, and closing it twice must be harmless.
TEST(DataSource, BaseDefaultsAndRefusals) {
  DataSource s;
  EXPECT_EQ(s.repr(), "DataSource(T=0, H=0, W=0, C=0, dtype=float32)");
  EXPECT_EQ(s.name(), "source");
  EXPECT_FALSE(s.keep_channel_nan);
  EXPECT_FALSE(s.band_names || s.scales || s.sensors || s.sensor_ids || s.dates || s.nodata);
  EXPECT_EQ(test::error_of<core::NotImplementedError>([&] { s.read_window(0, 0, 1, 0, 1); }), "");
  EXPECT_THROW(s.read_full(0), core::NotImplementedError);
  s.close();
  s.close();
}

TEST(DataSource, ReadMetaReportsBandOneAndMissingGeoreference) {
  TempDir dir;
  // With neither a geotransform nor a CRS, the summary is expected to hold no CRS and the identity
  // transform, not an error.
  write_tiff(dir.str("plain.tif"), {.width = 4, .height = 3, .bands = 2, .type = GDT_UInt16, .geotransform = std::nullopt, .epsg = std::nullopt});
  const RasterSummary plain = read_meta(dir / "plain.tif");
  EXPECT_EQ(plain.H, 3);
  EXPECT_EQ(plain.W, 4);
  EXPECT_EQ(plain.bands, 2);
  EXPECT_EQ(plain.dtype, "uint16");
  EXPECT_FALSE(plain.crs);
  EXPECT_EQ(plain.transform, (AffineList{1.0, 0.0, 0.0, 0.0, 1.0, 0.0}));
  EXPECT_FALSE(plain.nodata);

  write_tiff(dir.str("geo.tif"), {.type = GDT_Int16, .nodata = -9999.0});
  const RasterSummary geo = read_meta(dir / "geo.tif");
  EXPECT_EQ(geo.crs, "EPSG:4326");
  // The order is x step, row term, x origin, then column term, y step, y origin. The y step is
  // negative because rows run southward from 50.
  EXPECT_EQ(geo.transform, (AffineList{1.0, 0.0, 10.0, 0.0, -1.0, 50.0}));
  EXPECT_EQ(geo.nodata, -9999.0);
  EXPECT_THROW(read_meta(dir / "missing.tif"), core::FileNotFoundError);
}

// gtest builds a new fixture for each test, so each one gets its own folder and may delete files
// without disturbing the others.
class DatedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named out of date order on purpose: the source follows the dates.
    write_tiff(dir.str("s/b_D20240301_.tif"), {.width = 9, .height = 20, .bands = 6, .type = GDT_Int16,
                                               .values = ramp(9 * 20 * 6, 1000), .nodata = -9999.0});
    // This ramp starts at the nodata value itself, so the very first cell of the later frame is a
    // nodata cell for the tests to look at.
    write_tiff(dir.str("s/a_D20240311_.tif"), {.width = 9, .height = 20, .bands = 6, .type = GDT_Int16,
                                               .values = ramp(9 * 20 * 6, -9999), .nodata = -9999.0});
  }
  TempDir dir;
};

// File names sort a before b, but the dates put b first, so frame 0 is the March 1 file and frame
// 1 the March 11 file.
TEST_F(DatedFolder, AutoModeBuildsADateOrderedFolderSource) {
  // `bands_as_time` has no effect on a folder: the six bands stay channels and each file stays one
  // frame.
  auto src = open_source(dir / "s", {.bands_as_time = true});
  ASSERT_EQ(src->class_name(), "FolderSeriesSource");
  EXPECT_EQ(src->repr(), "FolderSeriesSource(T=2, H=20, W=9, C=6, dtype=int16)");
  EXPECT_EQ(src->name(), "folder");
  EXPECT_EQ(src->nodata, -9999.0);
  ASSERT_TRUE(src->dates);
  EXPECT_EQ((*src->dates)[0].date_str(), "2024-03-01");
  EXPECT_EQ(src->files()->at(1).filename(), "a_D20240311_.tif");

  // Frame 1, rows [10, 20), columns [5, 9): value = start + band plane + row * 9 + col.
  const core::NdArray<float> w = src->read_window(1, 10, 20, 5, 9);
  ASSERT_EQ(w.shape(), (core::Shape{10, 4, 6}));
  for (std::int64_t k = 0; k < 6; ++k) {
    // Window cell (3, 2) is row 10 + 3 = 13 and column 5 + 2 = 7 of the file. For band 1 that
    // gives -9999 + 180 + 117 + 7 = -9695.
    EXPECT_EQ(w(3, 2, k), static_cast<float>(-9999 + k * 180 + 13 * 9 + 7)) << k;
  }
  // The nodata value comes back as stored, not as NaN.
  EXPECT_EQ(src->read_window(1, 0, 1, 0, 1)(0, 0, 0), -9999.0f);
  EXPECT_EQ(src->read_full(0).shape(), (core::Shape{20, 9, 6}));
  EXPECT_THROW(src->read_window(2, 0, 1, 0, 1), core::IndexError);
  // A file gone since is a missing frame, said once with the reason.
  fs::remove(dir / "s/a_D20240311_.tif");
  // Frame 1 was read successfully above, so the NaN shows that the source goes back to the path
  // for each read. Two reads in one capture prove that the message is not repeated.
  const std::string said = test::captured_stdout([&] {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(std::isnan(src->read_window(1, 0, 2, 0, 3)(1, 2, 5)));
  });
  EXPECT_EQ(said, "\n[Critical] Could not open file: " + dir.str("s/a_D20240311_.tif") +
                      " ([Errno 2] No such file or directory: '" + dir.str("s/a_D20240311_.tif") + "')\n");
  // Losing one file must not spoil the other frames.
  EXPECT_NO_THROW(src->read_window(0, 0, 1, 0, 1));
}

// The mode and the kind of path together pick the source. An empty mode behaves like the default,
// and "AUTO" shows that case is ignored.
TEST_F(DatedFolder, FactoryModesAndMessages) {
  const fs::path file = dir / "s/b_D20240301_.tif";
  EXPECT_EQ(open_source(file)->class_name(), "SingleImageSource");
  EXPECT_EQ(open_source(file, {.dataset_mode = ""})->class_name(), "SingleImageSource");
  // For a single file in auto mode, `bands_as_time` is what decides between one image with
  // channels and a series of bands.
  EXPECT_EQ(open_source(file, {.dataset_mode = "AUTO", .bands_as_time = true})->class_name(), "MultibandTimeSource");
  EXPECT_EQ(open_source(file, {.dataset_mode = "multiband_time"})->class_name(), "MultibandTimeSource");
  // Folder mode given a file makes a series of one frame from it.
  EXPECT_EQ(open_source(file, {.dataset_mode = "folder"})->repr(), "FolderSeriesSource(T=1, H=20, W=9, C=6, dtype=int16)");
  // Asking for a single image on a directory still yields the folder source.
  EXPECT_EQ(open_source(dir / "s", {.dataset_mode = "single"})->class_name(), "FolderSeriesSource");

  struct Case {
    std::string mode;
    fs::path path;
    std::string message;
  };
  // Messages quote the mode as the caller typed it, spaces and capitals included. " npy" is
  // unknown because the mode is not trimmed, while "npy" is known and fails on the path, be it a
  // file or nothing at all.
  for (const Case& c : std::vector<Case>{
           {" npy", dir / "s", "unknown dataset_mode: ' npy'"},
           {"Zarr", dir / "s", "unknown dataset_mode: 'Zarr'"},
           {"npy", file, "dataset_mode='npy' requires an NPY dataset directory"},
           {"npy", dir / "nowhere", "dataset_mode='npy' requires an NPY dataset directory"},
           {"Sylvane", dir / "s", "dataset_mode='Sylvane' requires a 'layout' dict"},
       }) {
    EXPECT_EQ(test::error_of<core::ValueError>([&] { open_source(c.path, {.dataset_mode = c.mode}); }), c.message)
        << c.mode;
  }
  fs::create_directories(dir / "empty");
  EXPECT_EQ(test::error_of<core::FileNotFoundError>([&] { open_source(dir / "empty"); }),
            "No .tif/.tiff files found in " + core::resolve_path(dir / "empty").string());
}

// One image stands for every point in time, so frame 5 and even frame -1 return the same pixels,
// where the series sources throw IndexError.
TEST(Sources, SingleImageIgnoresTheFrameIndex) {
  TempDir dir;
  write_tiff(dir.str("one.tif"), {.width = 3, .height = 2, .bands = 2, .type = GDT_UInt16, .values = ramp(12), .nodata = 0.0});
  SingleImageSource s(dir / "one.tif");
  EXPECT_EQ(s.repr(), "SingleImageSource(T=1, H=2, W=3, C=2, dtype=uint16)");
  const auto a = s.read_window(5, 0, 2, 1, 3);
  const auto b = s.read_window(-1, 0, 2, 1, 3);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  EXPECT_EQ(s.read_full(0)(0, 0, 0), 0.0f);  // nodata 0 is reported, not applied
  // Band 1, row 1, column 2 of a 2 x 3 image: 6 + 3 + 2 = 11.
  EXPECT_EQ(s.read_full(0)(1, 2, 1), 11.0f);
}

// Each band is a frame with one channel, so the frame index selects the band and is checked
// against T.
TEST(Sources, BandAsTimeReadsThroughOneCachedHandle) {
  TempDir dir;
  write_tiff(dir.str("stack.tif"), {.width = 3, .height = 2, .bands = 5, .type = GDT_Float32, .values = ramp(30)});
  MultibandTimeSource s(dir / "stack.tif");
  EXPECT_EQ(s.T, 5);
  EXPECT_EQ(s.C, 1);
  // Band 4, row 1, column 2: 4 * 6 + 3 + 2 = 29.
  EXPECT_EQ(s.read_window(4, 1, 2, 2, 3)(0, 0, 0), 29.0f);
  EXPECT_EQ(s.read_full(0).shape(), (core::Shape{2, 3, 1}));
  // Reads of different frames share the file, so two of them must leave one handle open, not two.
  EXPECT_EQ(s.open_handles(), 1u);
  s.close();
  EXPECT_EQ(s.open_handles(), 0u);
  EXPECT_EQ(s.read_window(1, 0, 1, 0, 1)(0, 0, 0), 6.0f);  // reopened on demand
  EXPECT_THROW(s.read_window(5, 0, 1, 0, 1), core::IndexError);
  EXPECT_THROW(s.read_window(-1, 0, 1, 0, 1), core::IndexError);
}

// Two variables, each with one file per year, become the channels of one series. Only years
// present for both make frames, and each file's bands are spread over its year by `step_days`.
TEST(Sources, YearFiles) {
  TempDir dir;
  // LAI covers 2001 to 2004 and FPAR 2002 to 2005, so the shared years are 2002 to 2004. With 3
  // bands each that makes T = 9.
  for (int y : {2001, 2002, 2003, 2004}) {
    write_tiff(dir.str(fmt::format("LAI/lai_{}.tif", y)),
               {.width = 2, .height = 1, .bands = 3, .type = GDT_Byte, .values = {200, 255, 1, 2, 3, 4}, .nodata = 255});
  }
  for (int y : {2002, 2003, 2004, 2005}) {
    write_tiff(dir.str(fmt::format("FPAR/fpar.{}.tif", y)), {.width = 2, .height = 1, .bands = 3, .type = GDT_Float32,
                                                            .values = {0.5, NAN, 1, 2, 3, 4}, .nodata = NAN});
  }
  // This file must not count as a year: `year_from_name` gives nothing for 1999, as the cases at
  // the end show.
  write_tiff(dir.str("LAI/lai_1999.tif"), {.width = 2, .height = 1});
  // The scale is given as text on purpose and must still be read as a number. FPAR has none, so
  // its values stay unchanged.
  const core::Json layout = core::loads(
      R"({"variables": [{"subdir": "LAI", "scale": "0.1"}, {"subdir": "FPAR"}], "bands_per_file": 3, "step_days": 5})");
  DualVarMultibandSource s(dir.path(), layout);
  EXPECT_EQ(s.years, (std::vector<std::int64_t>{2002, 2003, 2004}));
  EXPECT_EQ(s.T, 9);
  EXPECT_EQ(s.C, 2);
  // Each variable keeps the years it found itself; narrowing to the shared ones happens in
  // `years`, not here.
  EXPECT_EQ(s.year_files[0].count(2001), 1u);
  EXPECT_EQ((*s.dates)[2].date_str(), "2002-01-11");
  // Dates restart on January 1 with each file. Band 3 of 2002 is two steps of 5 days in, January
  // 11, and the next frame opens 2003.
  EXPECT_EQ((*s.dates)[3].date_str(), "2003-01-01");
  const auto w = s.read_window(0, 0, 1, 0, 2);
  // The stored byte 200 times the scale 0.1.
  EXPECT_FLOAT_EQ(w(0, 0, 0), 20.0f);
  EXPECT_TRUE(std::isnan(w(0, 1, 0)));  // 255 is the file's nodata
  EXPECT_EQ(w(0, 0, 1), 0.5f);
  EXPECT_TRUE(std::isnan(w(0, 1, 1)));
  EXPECT_THROW(s.read_window(9, 0, 1, 0, 1), core::IndexError);

  // Returns the message of the refusal, caught as the common error type, since these layouts may
  // fail with different kinds of error.
  const auto refused = [&](const char* text) {
    return test::error_of<core::Error>([&] { DualVarMultibandSource(dir.path(), core::loads(text)); });
  };
  EXPECT_EQ(refused(R"({"variables": [{"subdir": "LAI"}, {"subdir": "NONE"}]})"),
            "no dated .tif under " + (dir / "NONE" / "*.tif").string());
  EXPECT_NE(refused(R"({"variables": [{"subdir": "../x"}]})").find("leaves the root folder"), std::string::npos);
  // Bands per file are bounded by the bands a file has before any frame's
  // date is made.
  const std::string lai = (dir / "LAI" / "lai_2002.tif").string();
  // A whole number written as 1e8 is accepted as a count and printed in full. The file named is
  // the first variable's file for the first shared year.
  EXPECT_EQ(refused(R"({"variables": [{"subdir": "LAI"}, {"subdir": "FPAR"}], "bands_per_file": 1e8})"),
            "layout['bands_per_file'] 100000000 is more than the 3 bands of " + lai);
  EXPECT_EQ(refused(R"({"variables": [{"subdir": "LAI"}, {"subdir": "FPAR"}], "bands_per_file": 4})"),
            "layout['bands_per_file'] 4 is more than the 3 bands of " + lai);
  EXPECT_EQ(refused(R"({"variables": [{"subdir": "LAI"}, {"subdir": "FPAR"}], "bands_per_file": 0})"),
            "layout['bands_per_file'] must be at least 1, got 0");
  EXPECT_EQ(test::error_of<core::TypeError>([&] { DualVarMultibandSource(dir.path(), core::Json::array()); }),
            "layout must be a dict");

  // A step is counted at its own width and every band's date held to the
  // range of the stored dates: a step past it is refused naming it, never
  // wrapped to another.
  const auto with_step = [](std::int64_t step) {
    core::Json l = core::loads(R"({"variables": [{"subdir": "LAI"}, {"subdir": "FPAR"}], "bands_per_file": 3})");
    l["step_days"] = step;
    return l;
  };
  // Frame 8 is the third band of 2004, two steps after January 1. 2 * 1460239 = 2920478 days lands
  // exactly on the last date that can be stored.
  EXPECT_EQ((*DualVarMultibandSource(dir.path(), with_step(1460239)).dates)[8].date_str(), "9999-12-31");
  // One day more per step moves only that last band over the edge, by two days. From 4000000 on, a
  // single step from 2002 is already too far, so the first file's second band is named.
  const std::pair<std::int64_t, const char*> past[] = {
      {1460240, "band 3 of the 2004 file"},
      {4000000, "band 2 of the 2002 file"},
      {(std::int64_t{1} << 51) + 8, "band 2 of the 2002 file"},
      {std::numeric_limits<std::int64_t>::max(), "band 2 of the 2002 file"},
  };
  for (const auto& [step, band] : past) {
    EXPECT_EQ(test::error_of<core::ValueError>([&] { DualVarMultibandSource(dir.path(), with_step(step)); }),
              fmt::format("layout step_days {}: {} would be dated past 9999-12-31, the last date a container stores",
                          step, band));
  }

  struct YearCase {
    const char* name;
    std::optional<std::int64_t> year;
  };
  // The year has to stand apart as four digits: a fifth digit or a letter joined to it rules it
  // out. Where two years qualify, the first is taken.
  for (const YearCase& c : std::vector<YearCase>{{"lai_2003.tif", 2003},
                                                 {"lai.2003.tif", 2003},
                                                 {"x_2003_2004.tif", 2003},
                                                 {"lai_1999.tif", std::nullopt},
                                                 {"lai_20031.tif", std::nullopt},
                                                 {"lai_A2003001.tif", std::nullopt}}) {
    EXPECT_EQ(year_from_name(c.name), c.year) << c.name;
  }
}

// A layout's date is the instant it gives: its UTC offset and fraction
// kept; a date alone, or midnight at its offset, ends with that whole day.
TEST(Sources, LayoutDates) {
  struct Case {
    core::Json value;
    std::string utc;  // the instant read, in UTC
    std::string end;  // after inclusive_end
  };
  // The day that is completed is the one at the value's own offset. Midnight at +12:00 is noon of
  // December 31 in UTC, yet it ends on January 1 at 23:59:59+12:00. Half a second past midnight is
  // no longer midnight and stays as it is.
  for (const Case& c : std::vector<Case>{
           {"2024-06-30", "2024-06-30T00:00:00", "2024-06-30T23:59:59"},
           {"2024-06-30T00:00:00Z", "2024-06-30T00:00:00", "2024-06-30T23:59:59+00:00"},
           {"2024-06-30 12:00:00", "2024-06-30T12:00:00", "2024-06-30T12:00:00"},
           {" 2024-03-01T10:30 ", "2024-03-01T10:30:00", "2024-03-01T10:30:00"},
           {"2020-01-01T00:00:00+12:00", "2019-12-31T12:00:00", "2020-01-01T23:59:59+12:00"},
           {"2020-01-01T00:00:00-05:30", "2020-01-01T05:30:00", "2020-01-01T23:59:59-05:30"},
           {"2020-01-01T00:00:00.5", "2020-01-01T00:00:00.500000", "2020-01-01T00:00:00.500000"},
           {"2020-01-01 10:00:00.25 +02:00", "2020-01-01T08:00:00.250000", "2020-01-01T10:00:00.250000+02:00"},
       }) {
    const auto read = parse_layout_datetime(c.value);
    ASSERT_TRUE(read) << c.value;
    // Going through UTC proves that the offset was applied; the end is compared in its own offset,
    // which proves that it was kept.
    EXPECT_EQ(core::DateTime::from_utc(read->utc()).isoformat(), c.utc) << c.value;
    EXPECT_EQ(inclusive_end(read)->isoformat(), c.end) << c.value;
  }
  // A null value means that no date was given, which is not an error.
  EXPECT_FALSE(parse_layout_datetime(core::Json(nullptr)));
  EXPECT_EQ(test::error_of<core::ValueError>([] { parse_layout_datetime(core::Json("2024/06/30")); }),
            "time data '2024/06/30' does not match format '%Y-%m-%d'");
  EXPECT_THROW(parse_layout_datetime(core::Json("2024-06-30T25:00")), core::ValueError);
  // A layout's dates are held to the rule of every date given as text,
  // named by the key that gives them.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"start": "2020-01-01T10:30:00.0000001"})",
       "layout 'start' '2020-01-01T10:30:00.0000001' is finer than a microsecond, the finest time a container stores: "
       "it would be read as 2020-01-01T10:30:00"},
      {R"({"end_date": "2020-01-01 10:30:00.2500009Z"})",
       "layout 'end_date' '2020-01-01 10:30:00.2500009Z' is finer than a microsecond, the finest time a container "
       "stores: it would be read as 2020-01-01T10:30:00.250000+00:00"},
      {R"({"start": "0001-01-01T00:00:00+05:45"})",
       "layout 'start' '0001-01-01T00:00:00+05:45': date 0001-01-01T00:00:00+05:45 is out of the range the format can "
       "hold (0001-01-01 to 9999-12-31): it is 0000-12-31T18:15:00 in UTC"},
  };
  for (const auto& [layout, said] : refused) {
    EXPECT_EQ(test::error_of<core::ValueError>([&] { check_layout("hls", core::loads(layout)); }), said) << layout;
  }
  // Seven decimals are fine when the extra one is zero, because nothing is lost.
  EXPECT_NO_THROW(check_layout("hls", core::loads(R"({"start": "2020-01-01T10:30:00.2500000"})")));
  const auto half_second = core::from_isoformat("2024-06-30T00:00:00.500000");
  EXPECT_EQ(inclusive_end(half_second)->isoformat(), "2024-06-30T00:00:00.500000");
  // A value already read as a date passes through with its offset unchanged.
  EXPECT_EQ(parse_layout_datetime(core::from_isoformat("2024-06-30T10:00:00+02:00"))->isoformat(),
            "2024-06-30T10:00:00+02:00");
}

}  // namespace
}  // namespace qorv::encoder

namespace qorv::encoder {
namespace {

// Covers what the planner gets when a source knows little: dates are filled in, and the input path
// stands in for the file list.
TEST(Sources, SummaryForThePlanner) {
  DataSource bare;
  bare.T = 3;
  bare.nodata = 5.0;
  const ProbeResult p = source_to_probe(bare, "/data/tile");
  // Without dates of its own, the source gets one for each of its 3 frames, starting from a fixed
  // day.
  EXPECT_EQ(p.dates.size(), 3u);
  EXPECT_EQ(p.dates[0].isoformat(), "2025-01-01T00:00:00");
  EXPECT_EQ(p.input_files, (std::vector<std::filesystem::path>{"/data/tile"}));
  EXPECT_EQ(p.input_folder, "/data/tile");
  // The source's nodata value of 5 does not set this flag.
  EXPECT_FALSE(p.has_nodata);
  // Even a source with T = 0 yields one date, so the list is not empty.
  EXPECT_EQ(source_to_probe(DataSource{}, "x").dates.size(), 1u);

  // T follows the two files while the single date is passed on as given, so the two counts can
  // differ. The names point to nothing on disk, which must add 0 to the size, not fail.
  FolderSeriesSource two({.files = {"a.tif", "b.tif"}, .dates = {core::DateTime::from_ymd(2024, 1, 1)}, .C = 2});
  const ProbeResult q = source_to_probe(two, "folder");
  EXPECT_EQ(q.input_files, (std::vector<std::filesystem::path>{"a.tif", "b.tif"}));
  EXPECT_EQ(q.T, 2);
  EXPECT_EQ(q.n_bands, 2);
  EXPECT_EQ(q.dates.size(), 1u);
  EXPECT_EQ(q.file_size_total, 0);  // no such files

  // The files a source reads are measured for the report.
  test::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, so the bytes are on disk before
  // the size is measured.
  std::ofstream(dir / "a.npy", std::ios::binary) << std::string(700, 'x');
  std::ofstream(dir / "b.npy", std::ios::binary) << std::string(300, 'y');
  FolderSeriesSource measured({.files = {dir / "a.npy", dir / "b.npy"}, .C = 1});
  EXPECT_EQ(source_to_probe(measured, dir.path()).file_size_total, 1000);
}

// A date window takes the frames it holds in every layout that dates its
// own frames, and only those: their dates, their values at the indices
// they take, the count the planner reads, and one line naming what it left
// out. A window that takes none is refused.
TEST(Sources, ADateWindowTakesTheFramesItHolds) {
  TempDir dir;
  // The order matters: the refusals below pick a layout by its index here, and the last entry is
  // used for the run without a window.
  const std::vector<std::pair<test::WindowedLayout, std::vector<test::WindowCase>>> layouts{
      {test::windowed_dated_folder(dir / "a"), test::dated_folder_windows()},
      {test::windowed_array_folder(dir / "b"), test::dated_folder_windows()},
      {test::windowed_year_files(dir / "c"), test::year_file_windows()},
  };
  for (const auto& [l, windows] : layouts) {
    for (const test::WindowCase& w : windows) {
      SCOPED_TRACE(fmt::format("{}: {} to {}", l.name, w.start.value_or("-"), w.end.value_or("-")));
      const auto start = test::window_date(w.start), end = test::window_date(w.end);
      std::unique_ptr<DataSource> src;
      // Only the opening is captured, so the line about left-out frames must be said then and not
      // at the first read.
      const std::string said = test::captured_stdout([&] {
        src = open_source(l.input, {.dataset_mode = l.dataset_mode, .layout = l.layout, .global_start_date = start,
                                    .global_end_date = end});
      });
      // Stops the test on a wrong count, because the loops below use `t` to index `w.taken`.
      ASSERT_EQ(src->T, static_cast<std::int64_t>(w.taken.size()));
      std::vector<core::DateTime> dates, left_out;
      for (std::size_t i : w.taken) dates.push_back(l.dates[i]);
      // Collected in frame order, so the front and back are the first and last frames left out, as
      // the message names them.
      for (std::size_t i = 0; i < l.dates.size(); ++i) {
        if (std::find(w.taken.begin(), w.taken.end(), i) == w.taken.end()) left_out.push_back(l.dates[i]);
      }
      EXPECT_EQ(*src->dates, dates);
      for (std::int64_t t = 0; t < src->T; ++t) {
        // Expected values go by the frame's index before the window was applied. A source that
        // trimmed its dates but still read from the first file would fail here.
        const auto want = test::windowed_frame_values(static_cast<int>(w.taken[static_cast<std::size_t>(t)]));
        const auto got = src->read_full(t);
        ASSERT_EQ(got.size(), static_cast<std::int64_t>(want.size()));
        for (std::size_t p = 0; p < want.size(); ++p) ASSERT_EQ(got[static_cast<std::int64_t>(p)], static_cast<float>(want[p])) << t;
      }
      EXPECT_EQ(src->window_start, start);
      // The end is kept in its widened form, so a bare end date takes in that whole day.
      EXPECT_EQ(src->window_end, inclusive_end(end));
      const ProbeResult planned = source_to_probe(*src, l.input);
      EXPECT_EQ(planned.T, src->T);
      EXPECT_EQ(planned.dates, dates);
      const std::string counted = fmt::format("takes {} of the {} frames and leaves out {}, ", w.taken.size(),
                                              l.dates.size(), left_out.size());
      // Each window case has to leave out at least one frame, since `front()` and `back()` need an
      // entry. One frame is named by its date alone, several by the first and the last.
      const std::string named = left_out.size() == 1 ? "dated " + left_out.front().isoformat()
                                                     : fmt::format("the first dated {}, the last {}",
                                                                   left_out.front().isoformat(),
                                                                   left_out.back().isoformat());
      EXPECT_NE(said.find(counted + named + "\n"), std::string::npos) << said;
    }
  }
  // Without a window every frame is taken, and nothing is said.
  const test::WindowedLayout& years = layouts.back().first;
  std::unique_ptr<DataSource> all;
  EXPECT_EQ(test::captured_stdout([&] { all = open_source(years.input, {.dataset_mode = years.dataset_mode, .layout = years.layout}); }),
            "");
  EXPECT_EQ(all->T, 6);
  EXPECT_EQ(all->window_start, std::nullopt);

  struct Refused {
    std::size_t layout;
    std::optional<std::string> start, end;
    std::string message;
  };
  // The first window starts one second after the last frame. The second ends on a bare date,
  // widened to 23:59:59, still before the first frame. The third lies in a gap: frames exist on
  // both sides, so the message gives the whole window and the range of the dates.
  for (const Refused& r : std::vector<Refused>{
           {0, "2015-09-09T10:00:18", std::nullopt,
            "global_start_date 2015-09-09T10:00:18 is after the last frame's date 2015-09-09T10:00:17"},
           {1, std::nullopt, "2015-07-10", "global_end_date 2015-07-10T23:59:59 is before the first frame's date "
                                           "2015-07-11T10:00:08"},
           {2, "2020-01-12", "2020-01-20",
            "global_start_date 2020-01-12T00:00:00 to global_end_date 2020-01-20T23:59:59 holds none of the frames, "
            "dated 2020-01-01T00:00:00 to 2021-01-21T00:00:00"},
       }) {
    const test::WindowedLayout& l = layouts[r.layout].first;
    SCOPED_TRACE(l.name);
    EXPECT_EQ(test::error_of<core::ValueError>([&] {
                open_source(l.input, {.dataset_mode = l.dataset_mode, .layout = l.layout,
                                      .global_start_date = test::window_date(r.start),
                                      .global_end_date = test::window_date(r.end)});
              }),
              r.message);
  }
}

}  // namespace
}  // namespace qorv::encoder
