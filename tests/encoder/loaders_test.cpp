// The folder loader: standard per-date mode on a real series and on small
// written folders, the two Sylvane modes, and the float16 storage rules.
#include "qorv/encoder/loaders/loaders.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::encoder {
namespace {

using core::DateTime;
using test::TempDir;
using test::TiffSpec;
using test::write_tiff;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Serves both as a pixel value in written files and as a declared nodata value.
const double kNaNd = std::numeric_limits<double>::quiet_NaN();

// The progress bar switch is global to the process, so TearDown turns it on again for whatever
// test runs next. Without the pair, one test's setting would carry over into others.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override { core::ProgressBar::set_global_enabled(true); }

  // Runs `f` with standard output captured; returns what it printed.
  template <typename F>
  std::string captured(F&& f) {
    return test::captured_stdout(std::forward<F>(f));
  }

  // GoogleTest builds a new fixture object for each test, so no files carry over between tests.
  // Within one test they do add up, and several tests below rely on that when they load the folder
  // a second time.
  TempDir dir;
};

// Reads one value whatever element type the cube stores. Widening float16 to float is exact, so an
// equality check on the result tests the stored value itself. The index order is frame, row,
// column, band.
float value_at(const ValueArray& v, std::int64_t t, std::int64_t y, std::int64_t x, std::int64_t c) {
  return v.visit([&](const auto& a) { return static_cast<float>(a(t, y, x, c)); });
}

// The mask has no band axis, so a pixel missing in several bands counts once.
std::int64_t count_true(const core::NdArray<bool>& m) {
  std::int64_t n = 0;
  for (bool b : m) n += b ? 1 : 0;
  return n;
}

// --- standard mode: the real monthly series ----------------------------------

TEST_F(LoaderTest, RealSeriesLoadsInDateOrderWithTimesMaskAndKeys) {
  const std::string folder = std::string(QORV_TEST_DATA) + "/bcsd_tas";
  // The window is exactly 365 days long and starts at 10:30, the time given to files dated by day
  // alone. That makes the expected position of 31 January a plain 30/365.
  const auto start = DateTime::from_ymd(1999, 1, 1, 10, 30);
  const auto end = DateTime::from_ymd(2000, 1, 1, 10, 30);
  for (ValueType type : {ValueType::float16, ValueType::float32}) {
    SCOPED_TRACE(value_type_name(type));
    QORVDatasetLoader loader(type);
    LoadedCube cube;
    const std::string out = captured([&] {
      cube = loader.load_folder(folder, {.scale_factor = 1.0, .global_start_date = start, .global_end_date = end});
    });
    EXPECT_THAT(out, HasSubstr("Found 12 valid timestamps.\n"));
    EXPECT_THAT(out, HasSubstr("Allocating Memory: (12, 33, 81, 1)\n"));
    EXPECT_THAT(out, HasSubstr("Geographic Extent: lon[-85.0, -74.875], lat[33.0, 37.125]\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("do not fit")));

    EXPECT_EQ(cube.volume.dtype(), type);
    EXPECT_THAT(cube.volume.shape(), ElementsAre(12, 33, 81, 1));
    EXPECT_THAT(cube.nodata_mask.shape(), ElementsAre(12, 33, 81));
    // ElementsAre also fixes the order of the keys. The Sylvane loads below fill the same keys in
    // a different order, so the two lists are not interchangeable.
    EXPECT_THAT(cube.meta_info.keys(), ElementsAre("timestamps", "t_norms", "crs", "transform", "width", "height",
                                                   "n_bands", "trans_matrix", "bounds"));
    const auto stamps = cube.meta_info.timestamps();
    ASSERT_EQ(stamps.size(), 12u);
    EXPECT_EQ(stamps.front(), "1999-01-31 10:30:00");
    EXPECT_EQ(stamps[1], "1999-02-28 10:30:00");
    EXPECT_EQ(stamps.back(), "1999-12-31 10:30:00");
    const auto t = cube.meta_info.t_norms();
    // 1999 is not a leap year, so February ends on the 28th.
    const int month_ends[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (unsigned m = 1; m <= 12; ++m) {
      const auto d = DateTime::from_ymd(1999, m, static_cast<unsigned>(month_ends[m - 1]), 10, 30);
      EXPECT_DOUBLE_EQ(t[m - 1], utils::normalize_time(d, start, end));
    }
    EXPECT_NEAR(t.front(), 30.0 / 365.0, 1e-12);
    // The stored order is pixel width, rotation, left edge, rotation, negative pixel height, top
    // edge. GDAL's own geotransform, which the written files use, puts the left edge first and the
    // top edge fourth.
    EXPECT_EQ(cube.meta_info.transform(), (Transform6{0.125, 0.0, -85.0, 0.0, -0.125, 37.125}));
    EXPECT_EQ(cube.meta_info.trans_matrix(), cube.meta_info.transform());
    EXPECT_EQ(cube.meta_info.width(), 81);
    EXPECT_EQ(cube.meta_info.height(), 33);
    EXPECT_EQ(cube.meta_info.n_bands(), 1);
    EXPECT_THAT(*cube.meta_info.crs(), HasSubstr("WGS 84"));
    EXPECT_EQ(*cube.meta_info.bounds(), (Bounds4{-85.0, 33.0, -74.875, 37.125}));

    // 593 ocean pixels per frame carry the 1e20 nodata value.
    EXPECT_EQ(count_true(cube.nodata_mask), 7116);
    float lo = INFINITY, hi = -INFINITY;
    // One flat index serves both arrays because there is a single band; with more bands the volume
    // would hold several values for each mask entry. The equality works both ways: a NaN outside
    // the mask fails, and so does a masked pixel that still holds a number.
    cube.volume.visit([&](const auto& a) {
      for (std::int64_t i = 0; i < a.size(); ++i) {
        const float v = static_cast<float>(a[i]);
        EXPECT_EQ(std::isnan(v), cube.nodata_mask[i]);
        if (!std::isnan(v)) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      }
    });
    // Between 16 and 32, float16 values lie 1/64 apart, about 0.0156, so rounding can move the
    // maximum near 29.4 by up to 0.0078. The wider tolerance allows for that.
    const float tol = type == ValueType::float16 ? 0.02f : 1e-6f;
    EXPECT_NEAR(lo, -0.42096781730651855, tol);
    EXPECT_NEAR(hi, 29.385807037353516, tol);
  }
}

// --- standard mode: small written folders --------------------------------------

TEST_F(LoaderTest, FolderScanDateFilterAndOrder) {
  // Values mark the file: value k in every pixel.
  auto tif = [&](const std::string& rel, double k) { write_tiff(dir.str(rel), {.values = std::vector<double>(6, k)}); };
  // Files that should load hold 1 to 4, numbered by date except that 3 and 4 share one. Files that
  // must stay out hold 9, so a wrongly chosen one would show up in the values as well as in the
  // timestamps.
  tif("a_D20240310_.tif", 3);
  tif("sub/deeper/b_D20240105_.tif", 1);  // deep in subfolders
  tif("c_D20240201_.tif", 2);
  tif("dup_D20240310_.tif", 4);            // same date as the first file
  tif("e_D20240105_.TIF", 9);              // wrong case: not listed
  tif("f_D20240105_.tiff", 9);             // not listed
  tif(".hidden_D20240105_.tif", 9);        // hidden file
  tif(".hid/g_D20240105_.tif", 9);         // inside a hidden folder
  tif("nodate.tif", 9);                    // no date: skipped
  tif("late_D20250301_.tif", 9);           // after the end bound

  QORVDatasetLoader loader(ValueType::float32);
  // The lower bound is inclusive. The frame of 5 January gets 10:30, falls exactly on the start
  // and so sits at normalised time 0.
  const auto start = DateTime::from_ymd(2024, 1, 5, 10, 30);  // equal to a file date: kept
  const auto end = DateTime::from_ymd(2024, 12, 31);
  LoadedCube cube;
  const std::string out = captured([&] {
    cube = loader.load_folder(dir.str(), {.scale_factor = 1.0, .global_start_date = start, .global_end_date = end});
  });
  // An end given as midnight is taken to the last second of that day, as the printed 23:59:59
  // shows. The total of 5 counts the files that were listed and dated: 1, 2, 3, 4 and the late
  // one. Hidden, undated and wrongly named files do not enter it.
  EXPECT_THAT(out, HasSubstr("The date window 2024-01-05T10:30:00 to 2024-12-31T23:59:59 takes 4 of the 5 frames and "
                             "leaves out 1, dated 2025-03-01T10:30:00\n"));
  EXPECT_THAT(cube.meta_info.timestamps(), ElementsAre("2024-01-05 10:30:00", "2024-02-01 10:30:00",
                                                       "2024-03-10 10:30:00", "2024-03-10 10:30:00"));
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 0), 1.0f);
  EXPECT_EQ(value_at(cube.volume, 1, 0, 0, 0), 2.0f);
  // The two files of 10 March are both frames; their order is the listing's.
  const float a = value_at(cube.volume, 2, 0, 0, 0), b = value_at(cube.volume, 3, 0, 0, 0);
  EXPECT_TRUE((a == 3.0f && b == 4.0f) || (a == 4.0f && b == 3.0f));
  EXPECT_EQ(cube.meta_info.t_norms().front(), 0.0);
}

TEST_F(LoaderTest, NoDatedFileIsAValueError) {
  QORVDatasetLoader loader;
  struct Case {
    const char* name;
    std::function<void()> setup;
    FolderLoadOptions options;
  };
  // The cases share one folder and run in order, so their files add up: the last one finds x.tif
  // as well as the dated file. Three different causes lead to the same message, because in each of
  // them no frame is left to load.
  const std::vector<Case> cases = {
      {"empty folder", [] {}, {}},
      {"no dates", [&] { write_tiff(dir.str("x.tif"), {}); }, {}},
      {"start after end",
       [&] { write_tiff(dir.str("a_D20240105_.tif"), {}); },
       {.global_start_date = DateTime::from_ymd(2024, 6, 1), .global_end_date = DateTime::from_ymd(2024, 1, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    try {
      captured([&] { loader.load_folder(dir.str(), c.options); });
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "No valid files found with format *_DYYYYMMDD_*.tif");
    }
  }
}

TEST_F(LoaderTest, UnreadableFramesBecomeNaNAndTheLoadGoesOn) {
  // Values are listed band after band, each band row by row. The first six fill band 0 of the 3 x
  // 2 grid, so row 1, column 2 holds 6 there and 1 in band 1.
  write_tiff(dir.str("a_D20240105_.tif"), {.bands = 2, .values = {1, 2, 3, 4, 5, 6, 1, 1, 1, 1, 1, 1}});
  write_tiff(dir.str("b_D20240106_.tif"), {.bands = 1});  // too few bands
  // Other grid size, shifted: its extent still widens the bounds.
  write_tiff(dir.str("c_D20240107_.tif"),
             {.width = 4, .height = 2, .bands = 2, .geotransform = std::vector<double>{0.0, 1.0, 0, 60.0, 0, -1.0}});
  {
    // The surrounding block closes both streams before the load, so their text has reached the
    // files by the time the loader opens them.
    std::ofstream broken(dir.str("d_D20240108_.tif"));
    broken << "not a tiff";
    // A virtual raster named .tif is not followed to the files it names.
    std::ofstream vrt(dir.str("e_D20240109_.tif"));
    vrt << "<VRTDataset rasterXSize=\"3\" rasterYSize=\"2\">";
    // The virtual raster has the right size and band count and points at a good file. If the
    // loader followed it, frame 4 would hold that file's values, and the NaN check on frames 1 to
    // 4 would fail.
    for (int b = 1; b <= 2; ++b) {
      vrt << "<VRTRasterBand dataType=\"Float32\" band=\"" << b << "\"><SimpleSource>"
          << "<SourceFilename relativeToVRT=\"1\">a_D20240105_.tif</SourceFilename><SourceBand>" << b
          << "</SourceBand></SimpleSource></VRTRasterBand>";
    }
    vrt << "</VRTDataset>";
  }
  // Readable frames after them: fewer than half the files fail.
  for (const char* name : {"f_D20240110_.tif", "g_D20240111_.tif", "h_D20240112_.tif", "i_D20240113_.tif"}) {
    write_tiff(dir.str(name), {.bands = 2});
  }
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out =
      captured([&] { cube = loader.load_folder(dir.str(), {.expected_bands = 2, .scale_factor = 1.0}); });
  // Four of nine files fail. Each one keeps the frame at its own date, filled with NaN, so the
  // time axis has no hole and the later frames do not move up.
  for (const char* name : {"b_D20240106_.tif", "c_D20240107_.tif", "d_D20240108_.tif", "e_D20240109_.tif"}) {
    EXPECT_THAT(out, HasSubstr("\n\n[Critical] Could not open file: " + dir.str(name) + " (")) << name;
  }
  EXPECT_EQ(value_at(cube.volume, 0, 1, 2, 0), 6.0f);
  EXPECT_EQ(value_at(cube.volume, 0, 1, 2, 1), 1.0f);
  for (std::int64_t t = 1; t < 5; ++t) {
    EXPECT_TRUE(std::isnan(value_at(cube.volume, t, 0, 0, 0)));
    // The mask index is frame times 6 plus pixel, since a frame has 3 x 2 pixels and the mask
    // holds one entry for each.
    for (std::int64_t p = 0; p < 6; ++p) EXPECT_TRUE(cube.nodata_mask[t * 6 + p]);
  }
  // Files a (x 10..13, y 48..50) and c (x 0..4, y 58..60).
  EXPECT_EQ(*cube.meta_info.bounds(), (Bounds4{0.0, 48.0, 13.0, 60.0}));
}

// The grid is the size most files share, not the first file's; a load in
// which most files fail is an error, not a cube of NaN frames.
TEST_F(LoaderTest, OddFirstFileAndMostlyFailingLoads) {
  write_tiff(dir.str("a_D20240105_.tif"), {.width = 4, .height = 3, .values = std::vector<double>(12, 9.0)});
  for (const char* name : {"b_D20240106_.tif", "c_D20240107_.tif", "d_D20240108_.tif"}) {
    // Given in GDAL order: left edge 0, pixel width 2, top edge 9, pixel height -2. This grid is
    // shared by three of the four files, so it becomes the grid of the cube.
    write_tiff(dir.str(name), {.values = {1, 2, 3, 4, 5, 6}, .geotransform = std::vector<double>{0, 2, 0, 9, 0, -2}});
  }
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out = captured([&] { cube = loader.load_folder(dir.str(), {.scale_factor = 1.0}); });
  // Four frames, not three: the odd file still takes the first place in time, as a frame of NaN,
  // while the grid of 2 rows and 3 columns comes from the others.
  EXPECT_EQ(cube.volume.shape(), (core::Shape{4, 2, 3, 1}));
  EXPECT_EQ(cube.meta_info.width(), 3);
  // Same numbers as the geotransform written above, moved into the stored order: left edge 0 goes
  // to third place and top edge 9 to last.
  EXPECT_EQ(cube.meta_info.transform(), (Transform6{2, 0, 0, 0, -2, 9}));
  EXPECT_THAT(out, HasSubstr("[Critical] Could not open file: " + dir.str("a_D20240105_.tif")));
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 0, 0, 0, 0)));
  for (std::int64_t t = 1; t < 4; ++t) EXPECT_EQ(value_at(cube.volume, t, 1, 2, 0), 6.0f);

  // Every file fails, or more than half of them.
  const auto message_of = [&](const FolderLoadOptions& options) {
    // Each call reads the folder again, so the broken files added between calls change the count:
    // first 4 of 4 fail, then 3 of 6, then 4 of 7. Half is still accepted, one more is not.
    try {
      captured([&] { loader.load_folder(dir.str(), options); });
    } catch (const core::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The first file has two faults here, a missing band and an odd grid, and the message names the
  // band. It quotes the first failure in date order, so a user sees one concrete cause and not
  // just a count.
  EXPECT_EQ(message_of({.expected_bands = 3}), "4 of 4 dated files could not be loaded; the first: " +
                                                   dir.str("a_D20240105_.tif") +
                                                   ": band index 3 out of range (not in 1..1)");
  std::ofstream(dir.str("e_D20240109_.tif")) << "not a tiff";
  std::ofstream(dir.str("f_D20240110_.tif")) << "not a tiff";
  EXPECT_EQ(message_of({}), "no error");  // three of six: not more than half
  std::ofstream(dir.str("g_D20240111_.tif")) << "not a tiff";
  EXPECT_THAT(message_of({}), ::testing::StartsWith("4 of 7 dated files could not be loaded; the first: " +
                                                    dir.str("a_D20240105_.tif") +
                                                    ": differs from the grid most files share: size 4x3 (that grid's 3x2)"));
}

// A link that leads round in a loop is reported as such, not as a file of
// an unknown format.
TEST_F(LoaderTest, LinkLoopIsNamed) {
  for (const char* name : {"a_D20240105_.tif", "b_D20240106_.tif"}) write_tiff(dir.str(name), {});
  // The link points at itself, so opening it can never reach a file. The text in brackets is the
  // system's own wording for that error. With two good files beside it the failure is 1 of 3, and
  // the load goes on.
  std::filesystem::create_symlink(dir.str("loop_D20240107_.tif"), dir.str("loop_D20240107_.tif"));
  QORVDatasetLoader loader;
  const std::string out = captured([&] { loader.load_folder(dir.str(), {}); });
  EXPECT_THAT(out, HasSubstr("[Critical] Could not open file: " + dir.str("loop_D20240107_.tif") + " (" +
                             dir.str("loop_D20240107_.tif") +
                             ": a link that cannot be resolved (Too many levels of symbolic links))"));
}

TEST_F(LoaderTest, NodataZeroAndAllZeroPixels) {
  // Pixels: (1, 0) partial zero -> valid; (0, 0) all zero -> NoData; NaN -> NoData.
  write_tiff(dir.str("a_D20240105_.tif"),
             {.width = 3, .height = 1, .bands = 2, .values = {1, 0, kNaNd, 0, 0, 5}});
  // nodata = 0: every zero becomes NaN.
  write_tiff(dir.str("b_D20240106_.tif"), {.width = 3, .height = 1, .bands = 2, .values = {1, 0, 2, 0, 3, 3}, .nodata = 0.0});
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  captured([&] { cube = loader.load_folder(dir.str(), {.expected_bands = 2, .scale_factor = 1.0}); });
  // File a holds the pixels (1, 0), (0, 0) and (NaN, 5), so the first is valid and the other two
  // are missing. File b holds (1, 0), (0, 3) and (2, 3) with 0 declared as nodata, so one zero is
  // enough to mask a pixel and just the last stays valid.
  EXPECT_THAT(std::vector<bool>(cube.nodata_mask.begin(), cube.nodata_mask.end()),
              ElementsAre(false, true, true, true, true, false));
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 1), 0.0f);
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 1, 0, 0, 1)));
  EXPECT_EQ(value_at(cube.volume, 1, 0, 2, 1), 3.0f);

  // A file that declares its own nodata value (NaN here) uses exactly that:
  // all bands at 0 are data.
  write_tiff(dir.str("c_D20240107_.tif"),
             {.width = 3, .height = 1, .bands = 2, .values = {0, kNaNd, 1, 0, 0, 1}, .nodata = kNaNd});
  // The folder now holds three files, and the new one has the latest date, which makes it frame 2.
  // Its first pixel is (0, 0) and stays valid, unlike the same pair in file a, because a declared
  // nodata value switches off the rule for all-zero pixels.
  captured([&] { cube = loader.load_folder(dir.str(), {.expected_bands = 2, .scale_factor = 1.0}); });
  const auto frame2 = cube.nodata_mask.view(2);
  EXPECT_THAT(std::vector<bool>(frame2.begin(), frame2.end()), ElementsAre(false, true, false));
}

// A declared no-data value compares at the stored element type: float32
// holds float32(1e20), not the double 1e20; float64 and integers exactly.
TEST(NodataValue, ComparesAtTheStoredType) {
  // 1e20 has no exact float32 form. The nearest one, widened to double again, is about 2e12
  // larger, so a comparison in double would miss every such pixel of a float32 file.
  const double f32_1e20 = static_cast<double>(1e20f);
  struct Case {
    std::optional<double> declared;
    const char* dtype;
    double stored;
    bool missing;
  };
  // The same pair of numbers must match for a float32 file and differ for a float64 one, which is
  // why the rule needs the file's type. A declared NaN matches nothing, since NaN values already
  // count as missing without the rule.
  for (const Case& c : std::vector<Case>{
           {1e20, "float32", f32_1e20, true},
           {1e20, "float64", f32_1e20, false},
           {1e20, "float64", 1e20, true},
           {-9999.0, "int16", -9999.0, true},
           {-9999.0, "int16", -9998.0, false},
           {-9999.1, "float32", static_cast<double>(-9999.1f), true},
           {-9999.1, "float64", static_cast<double>(-9999.1f), false},
           {0.0, "uint8", 0.0, true},
           {kNaNd, "float32", kNaNd, false},
           {std::nullopt, "float32", 0.0, false},
       }) {
    const NodataValue rule(c.declared, c.dtype);
    EXPECT_EQ(rule.matches(c.stored), c.missing) << c.dtype << " " << c.stored;
  }
  // Values carried as float32 compare at float32, the precision left.
  EXPECT_TRUE(NodataValue(1e20, "float64").matches(1e20f));
  EXPECT_FALSE(NodataValue(-9999.0, "int16").matches(-9998.0f));
  std::vector<double> block{1.0, -9999.0, 2.0, -9999.0};
  // Matches are overwritten with NaN in place, and the return value is how many there were.
  EXPECT_EQ(NodataValue(-9999.0, "int16").mark_missing(std::span<double>(block)), 2);
  EXPECT_TRUE(std::isnan(block[3]) && block[2] == 2.0);
}

// One band at the declared no-data value is a missing value of that band,
// whatever the other bands hold, also where the value needs the file's
// float32 to compare (1e20); a band that is all no-data is missing
// everywhere, and no such value reaches the cube as data.
TEST_F(LoaderTest, ANodataBandIsMissingAtTheFilesType) {
  write_tiff(dir.str("a_D20240105_.tif"),
             {.width = 3, .height = 1, .bands = 2, .values = {1e20, 4, 1e20, 2599, 5, 1e20}, .nodata = 1e20});
  write_tiff(dir.str("b_D20240106_.tif"),
             {.width = 3, .height = 1, .bands = 2, .values = {1e20, 1e20, 1e20, 1, 2, 3}, .nodata = 1e20});
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  captured([&] { cube = loader.load_folder(dir.str(), {.expected_bands = 2, .scale_factor = 1.0}); });
  // Pixel 0 of the first file is (1e20, 2599) and is masked for its first band alone; pixel 1 is
  // (4, 5) and valid; pixel 2 is nodata in both bands. The second file has nodata all through band
  // 0, so its whole frame is masked.
  EXPECT_THAT(std::vector<bool>(cube.nodata_mask.begin(), cube.nodata_mask.end()),
              ElementsAre(true, false, true, true, true, true));
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 0, 0, 0, 0)));
  // The pixel is masked, yet the band that has a value keeps it in the volume. Code that reads the
  // cube must not assume that a masked pixel is NaN in every band.
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 1), 2599.0f);
  EXPECT_EQ(value_at(cube.volume, 0, 0, 1, 0), 4.0f);
  cube.volume.visit([](const auto& a) {
    // A comparison with NaN is false, so missing values pass and a leaked 1e20 fails.
    for (const auto& v : a) EXPECT_FALSE(static_cast<float>(v) > 1e19f);
  });
}

// One band of a physical quantity: an exact 0 (no rain) is a value, not a
// gap. Hourly rainfall in mm, mostly dry.
TEST_F(LoaderTest, SingleBandZerosAreData) {
  // The names carry a time after the date, so two files of one day become two frames an hour
  // apart. Zero in all bands would mean missing in a file with two bands; with one band that rule
  // must not apply, or nearly all of this rainfall would vanish.
  write_tiff(dir.str("pr_D20240105T010000_.tif"), {.width = 4, .height = 1, .values = {0, 0, 0.2, 0}});
  write_tiff(dir.str("pr_D20240105T020000_.tif"), {.width = 4, .height = 1, .values = {0, 1.4, 0, kNaNd}});
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  captured([&] { cube = loader.load_folder(dir.str(), {.scale_factor = 1.0}); });
  EXPECT_THAT(std::vector<bool>(cube.nodata_mask.begin(), cube.nodata_mask.end()),
              ElementsAre(false, false, false, false, false, false, false, true));
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 0), 0.0f);
}


// Scaling runs in float32 before the values are stored; a value that does
// not fit float16 is NoData and counted once, never an infinity; an
// infinity in the file is NoData too, as NaN is.
TEST_F(LoaderTest, Float16StorageScalesInFloat32AndMasksOverflow) {
  write_tiff(dir.str("a_D20240105_.tif"),
             {.width = 4, .height = 1, .values = {600000.0, 1e6, 3.0, -2e6}});
  write_tiff(dir.str("b_D20240106_.tif"),
             {.width = 4, .height = 1, .values = {1e7, -std::numeric_limits<double>::infinity(), 1.0, 1.0}});
  QORVDatasetLoader loader(ValueType::float16);
  LoadedCube cube;
  const std::string out = captured([&] { cube = loader.load_folder(dir.str(), {.scale_factor = 0.1}); });
  // After scaling, 1e6 becomes 100000, -2e6 becomes -200000 and 1e7 becomes 1e6, all beyond
  // float16's largest value of 65504. The infinity in the second file is masked too but not
  // counted, because it was missing before the conversion.
  EXPECT_THAT(out, HasSubstr("Warning: 3 values do not fit float16 and were masked as NoData.\n"));
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 0), 60000.0f);  // 600000 * 0.1 fits; half(600000) would not
  // The expected value repeats the loader's two steps, a float32 product and then rounding to
  // float16, since 0.3 is exact in neither type.
  EXPECT_EQ(value_at(cube.volume, 0, 0, 2, 0), static_cast<float>(core::float16(3.0f * 0.1f)));
  EXPECT_THAT(std::vector<bool>(cube.nodata_mask.begin(), cube.nodata_mask.end()),
              ElementsAre(false, true, false, true, true, true, false, false));
  cube.volume.visit([](const auto& a) {
    for (const auto& v : a) EXPECT_FALSE(std::isinf(static_cast<float>(v)));
  });

  // float32 storage keeps the same values without a warning.
  QORVDatasetLoader loader32(ValueType::float32);
  const std::string out32 = captured([&] { cube = loader32.load_folder(dir.str(), {.scale_factor = 0.1}); });
  EXPECT_THAT(out32, ::testing::Not(HasSubstr("do not fit")));
  EXPECT_EQ(value_at(cube.volume, 0, 0, 1, 0), 1e6f * 0.1f);
}

TEST_F(LoaderTest, ValueRangeAppliesToScaledValues) {
  // Scaled by 0.1 these become 0, 1, 1.5, -0.1 and 0.5. Both ends of the range are inclusive, so
  // the third and fourth are masked. Checked before scaling, 10 and 5 would be lost as well.
  write_tiff(dir.str("a_D20240105_.tif"), {.width = 5, .height = 1, .values = {0, 10, 15, -1, 5}});
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out = captured(
      [&] { cube = loader.load_folder(dir.str(), {.scale_factor = 0.1, .valid_range = ValueRange{0.0, 1.0}}); });
  EXPECT_THAT(out, HasSubstr("Masking values outside range (0.0, 1.0)...\n"));
  // 0 -> 0 kept (one band: a zero is data), 10 -> 1 kept, 15 -> 1.5 masked.
  EXPECT_EQ(value_at(cube.volume, 0, 0, 1, 0), 1.0f);
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 0, 0, 2, 0)));
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 0, 0, 3, 0)));
  EXPECT_THAT(std::vector<bool>(cube.nodata_mask.begin(), cube.nodata_mask.end()),
              ElementsAre(false, false, true, true, false));
  // What it screened out is said and goes with the cube into its records.
  EXPECT_THAT(out, HasSubstr(" -> screened out 2 pixels (values out of range: band 0 2)\n"));
  EXPECT_EQ(cube.meta_info.at("valid_range"), core::Json::array({0.0, 1.0}));
  // An array with an entry for the single band, while the next key is one plain number of pixels.
  EXPECT_EQ(cube.meta_info.at("n_screened"), core::Json::array({2}));
  EXPECT_EQ(cube.meta_info.at("n_screened_pixels"), 2);
}

TEST_F(LoaderTest, P99CutRemovesOnlyTheUpperTail) {
  std::vector<double> ramp(5000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i + 1);
  write_tiff(dir.str("a_D20240105_.tif"), {.width = 100, .height = 50, .values = ramp});
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out =
      captured([&] { cube = loader.load_folder(dir.str(), {.scale_factor = 1.0, .p99_removal = true}); });
  ASSERT_THAT(out, HasSubstr("Calculating P99...\nP99 Threshold: "));
  // The threshold depends on which values were sampled, so the test reads it from the printed text
  // and does not compute it. The offset 15 is the length of the label.
  const double threshold = std::stod(out.substr(out.find("P99 Threshold: ") + 15));
  EXPECT_GT(threshold, 4000.0);  // the 99.9th percentile of a ~50-value sample of 1..5000
  cube.volume.visit([&](const auto& a) {
    for (std::int64_t i = 0; i < a.size(); ++i) {
      // Checked in both directions: values above the threshold are gone, and a value equal to it
      // or below it is kept, so the cut does not touch the lower end.
      EXPECT_EQ(std::isnan(static_cast<float>(a[i])), ramp[static_cast<std::size_t>(i)] > threshold) << i;
    }
  });

  // A cube of NaN only: the threshold is NaN and nothing else changes.
  TempDir nan_dir;
  // A readable frame with no valid pixel is not a failed file, so this load goes through although
  // its only frame is empty.
  write_tiff(nan_dir.str("a_D20240105_.tif"), {.values = std::vector<double>(6, kNaNd)});
  const std::string out2 =
      captured([&] { cube = loader.load_folder(nan_dir.str(), {.scale_factor = 1.0, .p99_removal = true}); });
  EXPECT_THAT(out2, HasSubstr("P99 Threshold: nan\n"));
}

TEST(NanPercentile, LinearBetweenNearestRanks) {
  struct Case {
    std::vector<double> values;
    double percent;
    double expected;
  };
  // The rank is percent / 100 x (n - 1), counted from 0 over the sorted values without NaN. For 1
  // to 4 at 50 percent it is 1.5, halfway between 2 and 3. For 0 and 10 at 99.9 percent it is
  // 0.999, which gives 9.99.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, 50, 2.5},
      {{4, kNaNd, 1, 3, 2}, 50, 2.5},
      {{7}, 99.9, 7},
      {{0, 10}, 99.9, 9.99},
  };
  // The loop copies each case, so the function gets a vector it may change although the list
  // itself is const.
  for (auto c : cases) EXPECT_NEAR(detail::nan_percentile(c.values, c.percent), c.expected, 1e-12);
  std::vector<double> none = {kNaNd, kNaNd};
  EXPECT_TRUE(std::isnan(detail::nan_percentile(none, 99.9)));
  std::vector<double> ramp(1001);
  // Filled from 1000 down to 0, so a function that relied on sorted input would fail. The rank is
  // 0.999 x 1000 = 999, which here is also the value.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[ramp.size() - 1 - i] = static_cast<double>(i);
  EXPECT_NEAR(detail::nan_percentile(ramp, 99.9), 999.0, 1e-9);
}

TEST_F(LoaderTest, ExpectedBandsBelowOneIsRefused) {
  QORVDatasetLoader loader;
  EXPECT_EQ(loader.dtype_np, ValueType::float16);  // the default element type
  EXPECT_THROW(loader.load_folder(dir.str(), {.expected_bands = 0}), core::ValueError);
}

// --- Sylvane year files ----------------------------------------------------------

// A year file of `bands` bands on a 2 x 2 grid; band b holds value base + b.
void year_file(const std::string& path, double base, int bands = 73, std::optional<double> nodata = std::nullopt,
               std::optional<int> epsg = 4326, GDALDataType type = GDT_Float32) {
  // All four pixels of a band are equal, so checking one pixel identifies the band and, through
  // the base, the year: 472 can come from nothing but band 72 of the file with base 400.
  std::vector<double> v;
  for (int b = 0; b < bands; ++b) {
    for (int p = 0; p < 4; ++p) v.push_back(base + b);
  }
  write_tiff(path, {.width = 2, .height = 2, .bands = bands, .type = type, .values = v, .nodata = nodata, .epsg = epsg});
}

TEST_F(LoaderTest, SylvaneYearFilesExpandToFiveDayFrames) {
  // Written before 2004 on purpose: the cube must follow the years, not the order in which the
  // files were made.
  year_file(dir.str("Sylvane_V1_x_2005_a.tif"), 500);
  year_file(dir.str("Sylvane_V1_x_2004_a.tif"), 400, 80, std::nullopt, std::nullopt);  // leap year, 80 bands
  year_file(dir.str("Sylvane_V1_x_2003.tif"), 0);     // fourth piece "2003.tif": skipped
  year_file(dir.str("sub/Sylvane_V1_x_2001_a.tif"), 0);  // subfolders are not searched
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out = captured([&] { cube = loader.load_folder_Sylvane(dir.str()); });
  EXPECT_THAT(out, HasSubstr("Skipping invalid filename: Sylvane_V1_x_2003.tif\n"));
  EXPECT_THAT(out, HasSubstr("Found 2 Sylvane year-files.\n"));
  // Two years of 73 frames give 146. The 2004 file has 80 bands, and those past the 73rd are left
  // out.
  EXPECT_THAT(out, HasSubstr("Allocating Memory for Sylvane: (146, 2, 2, 1)\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Applying Scale Factor")));
  EXPECT_THAT(cube.meta_info.keys(), ElementsAre("crs", "transform", "width", "height", "trans_matrix", "timestamps",
                                                 "t_norms", "n_bands", "bounds"));
  const auto stamps = cube.meta_info.timestamps();
  ASSERT_EQ(stamps.size(), 146u);
  // Band b falls on day 1 + 5b of its year, and the count starts again each January. Band 72 is
  // day 361, which is 26 December in a leap year and 27 December otherwise, so the step across New
  // Year is 6 or 5 days.
  EXPECT_EQ(stamps[0], "2004-01-01 00:00:00");
  EXPECT_EQ(stamps[1], "2004-01-06 00:00:00");
  EXPECT_EQ(stamps[72], "2004-12-26 00:00:00");  // leap year
  EXPECT_EQ(stamps[73], "2005-01-01 00:00:00");
  EXPECT_EQ(stamps[145], "2005-12-27 00:00:00");
  const auto t = cube.meta_info.t_norms();
  // Without a date window the axis runs from the first frame to the last, so both ends are reached
  // exactly. With a window the last frame stays below 1, as a later test checks.
  EXPECT_EQ(t.front(), 0.0);
  EXPECT_EQ(t.back(), 1.0);
  EXPECT_EQ(*cube.meta_info.crs(), "EPSG:4326");  // the 2004 file has no CRS
  EXPECT_EQ(cube.meta_info.n_bands(), 1);
  // 400 + 72 is the last frame of 2004. The next frame must be band 0 of 2005, which shows that
  // the surplus bands of the first file did not push it back.
  EXPECT_EQ(value_at(cube.volume, 72, 0, 0, 0), 472.0f);
  EXPECT_EQ(value_at(cube.volume, 73, 1, 1, 0), 500.0f);
  EXPECT_EQ(count_true(cube.nodata_mask), 0);
}

TEST_F(LoaderTest, SylvaneMissingValuesScaleAndShortFiles) {
  // 2003: nodata -1 on band 0, an infinity and a NaN on band 1, zeros on band 2.
  std::vector<double> v(73 * 4, 7.0);
  // With four pixels to a band, index 4b + p is pixel p of band b: 0 lies in band 0, 4 and 5 in
  // band 1, and 8 to 11 in band 2.
  v[0] = -1;
  v[4] = INFINITY;
  v[5] = kNaNd;
  for (int p = 8; p < 12; ++p) v[p] = 0;
  write_tiff(dir.str("Sylvane_a_b_2003_c.tif"), {.width = 2, .height = 2, .bands = 73, .values = v, .nodata = -1.0});
  year_file(dir.str("Sylvane_a_b_2004_c.tif"), 1, 70);  // short file
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out = captured([&] {
    // The range applies after scaling. The 2004 file holds 1 to 70, which becomes 0.1 to 7.0 and
    // just fits below 7.05; taken on the raw values, the same range would mask everything from 8
    // upwards.
    cube = loader.load_folder_Sylvane(dir.str(), {.scale_factor = 0.1, .valid_range = ValueRange{0.0, 7.05}});
  });
  EXPECT_THAT(out, HasSubstr("Applying Scale Factor: 0.1\n"));
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 0, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 1, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 1, 0, 1, 0)));
  EXPECT_EQ(value_at(cube.volume, 2, 0, 0, 0), 0.0f);  // zero is valid here
  EXPECT_FALSE(cube.nodata_mask[2 * 4]);
  EXPECT_FLOAT_EQ(value_at(cube.volume, 3, 0, 0, 0), 0.7f);
  // 2004 (short): bands 0..69 at their own dates, 70..72 NoData.
  EXPECT_FLOAT_EQ(value_at(cube.volume, 73, 0, 0, 0), 0.1f);
  // Frame 143 is the first one the short file has no band for. The year still takes all 73 frames,
  // so a file with missing bands does not shift the dates of the years after it.
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 73 + 70, 0, 0, 0)));
  EXPECT_TRUE(cube.nodata_mask[(73 + 72) * 4]);
}

// A date window takes the year files' frames it holds and no others, each
// at its own date and with its own values (a short file's missing bands
// stay NoData), normalised on the window without any held at its end; the
// load names what it left out, and a window that takes none is refused.
TEST_F(LoaderTest, SylvaneWindowTakesTheFramesItHolds) {
  year_file(dir.str("Sylvane_V1_x_2004_a.tif"), 400, 70);  // bands 70 to 72 missing
  year_file(dir.str("Sylvane_V1_x_2005_a.tif"), 500);
  year_file(dir.str("Sylvane_V1_x_2006_a.tif"), 600);
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::optional<DateTime> start, end;
    std::vector<std::string> stamps;  // first and last
    std::vector<float> values;        // of every frame taken; NaN for a missing band
    std::string said;
  };
  // 16 December 2004 is day 351, band 70, so the first window takes the three missing bands and
  // then bands 0 and 1 of 2005. The total is 3 x 73 = 219. The second window ends one second past
  // midnight, and that time is kept as given, not moved to the end of the day as a midnight end
  // is.
  const std::vector<Case> cases{
      {DateTime::from_ymd(2004, 12, 16), DateTime::from_ymd(2005, 1, 6),
       {"2004-12-16 00:00:00", "2005-01-06 00:00:00"},
       {kNaN, kNaN, kNaN, 500, 501},
       "The date window 2004-12-16T00:00:00 to 2005-01-06T23:59:59 takes 5 of the 219 frames and leaves out 214, "
       "the first dated 2004-01-01T00:00:00, the last 2006-12-27T00:00:00\n"},
      {std::nullopt, DateTime::from_ymd(2004, 1, 6, 0, 0, 1), {"2004-01-01 00:00:00", "2004-01-06 00:00:00"},
       {400, 401},
       "The date window up to 2004-01-06T00:00:01 takes 2 of the 219 frames and leaves out 217, the first dated "
       "2004-01-11T00:00:00, the last 2006-12-27T00:00:00\n"},
  };
  QORVDatasetLoader loader(ValueType::float32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    LoadedCube cube;
    const std::string out = captured([&] {
      cube = loader.load_folder_Sylvane(dir.str(), {.global_start_date = c.start, .global_end_date = c.end});
    });
    EXPECT_THAT(out, HasSubstr(c.said));
    const auto n = static_cast<std::int64_t>(c.values.size());
    EXPECT_THAT(cube.volume.shape(), ElementsAre(n, 2, 2, 1));
    const auto stamps = cube.meta_info.timestamps();
    ASSERT_EQ(stamps.size(), c.values.size());
    EXPECT_EQ(stamps.front(), c.stamps.front());
    EXPECT_EQ(stamps.back(), c.stamps.back());
    for (std::int64_t t = 0; t < n; ++t) {
      const float want = c.values[static_cast<std::size_t>(t)];
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(value_at(cube.volume, t, 1, 1, 0))) << t;
      } else {
        EXPECT_EQ(value_at(cube.volume, t, 1, 1, 0), want) << t;
      }
    }
    const auto t_norms = cube.meta_info.t_norms();
    // The first window starts on a frame's own date. The second has no start, so the first frame
    // serves as the origin. Both therefore begin at 0.
    EXPECT_EQ(t_norms.front(), 0.0);
    EXPECT_LT(t_norms.back(), 1.0);  // the end takes in the last frame's day
    for (std::size_t t = 1; t < t_norms.size(); ++t) EXPECT_GT(t_norms[t], t_norms[t - 1]) << t;
  }
  EXPECT_EQ(test::error_of<core::ValueError>([&] {
              // The start lies after every frame. The message names the option and the last date
              // there is, so the user can correct the window without listing the folder.
              captured([&] { loader.load_folder_Sylvane(dir.str(), {.global_start_date = DateTime::from_ymd(2007, 1, 1)}); });
            }),
            "global_start_date 2007-01-01T00:00:00 is after the last frame's date 2006-12-27T00:00:00");
}

TEST_F(LoaderTest, SylvaneWithoutYearFilesFails) {
  QORVDatasetLoader loader;
  // Neither file counts: one lies in a subfolder, which this mode does not search, and the other
  // lacks the prefix.
  year_file(dir.str("sub/Sylvane_a_b_2003_c.tif"), 0);
  write_tiff(dir.str("Other_a_b_2003_c.tif"), {});
  EXPECT_THROW(
      {
        try {
          captured([&] { loader.load_folder_Sylvane(dir.str()); });
        } catch (const core::ValueError& e) {
          EXPECT_STREQ(e.what(), "No 'Sylvane_*.tif' files found.");
          // Thrown again so that EXPECT_THROW sees the exception after its text has been checked.
          throw;
        }
      },
      core::ValueError);
  // The year is the fourth piece of the name between underscores. This name has two pieces, which
  // raises an error, whereas a fourth piece that is not a year merely causes the file to be
  // skipped.
  write_tiff(dir.str("Sylvane_bad.tif"), {});
  std::string out;
  EXPECT_THROW(out = captured([&] { loader.load_folder_Sylvane(dir.str()); }), core::IndexError);
}

// --- Sylvane LAI and FPAR --------------------------------------------------------

class PairTest : public LoaderTest {
 protected:
  void product(const std::string& name, std::vector<int> years, double base, std::optional<double> nodata = {},
               GDALDataType type = GDT_Float32, int bands = 73) {
    for (int y : years) {
      // Each band holds base + year + band, so a value names its product, year and band at once.
      // With base 10000 for FPAR, 12002 is band 0 of 2002 in that product.
      year_file(dir.str(name + "/T1/MOD_T1_" + std::to_string(y) + "_v6.tif"), base + y, bands, nodata, 4326, type);
    }
  }
};

TEST_F(PairTest, CommonYearsAndChannels) {
  // The two lists overlap in 2002 and 2003, and the pair load takes just those, since a frame
  // needs both products.
  product("LAI", {2001, 2002, 2003}, 0);
  product("FPAR", {2002, 2003, 2004}, 10000);
  // If this name were accepted, 2004 would match the FPAR file of that year and the cube would
  // grow to three years.
  year_file(dir.str("LAI/T1/MOD_T1_2004.tif"), 0);  // "2004.tif" carries no year
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out = captured([&] { cube = loader.load_folder_Sylvane_LAI_FPAR(dir.str(), "T1"); });
  EXPECT_THAT(out, HasSubstr("Scanning Sylvane Pair (LAI + FPAR) for Tile: T1...\n"));
  EXPECT_THAT(out, HasSubstr(" -> Using unified scale factor: 1.0\n"));
  EXPECT_THAT(out, HasSubstr("Found 2 matched years: [2002, 2003]\n"));
  EXPECT_THAT(out, HasSubstr("Allocating Memory: (146, 2, 2, 2)\n"));
  EXPECT_THAT(out, HasSubstr("Generating Union Mask...\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Geographic Extent")));
  EXPECT_THAT(cube.meta_info.keys(), ElementsAre("crs", "transform", "width", "height", "trans_matrix", "timestamps",
                                                 "t_norms", "n_bands", "bounds"));
  EXPECT_EQ(cube.meta_info.n_bands(), 2);
  EXPECT_EQ(cube.meta_info.timestamps().front(), "2002-01-01 00:00:00");
  // Channel 0 is LAI and channel 1 is FPAR, whatever order the folders are listed in.
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 0), 2002.0f);
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 1), 12002.0f);
  // Frame 78 is band 5 of the second common year, so the value is 2003 + 5.
  EXPECT_EQ(value_at(cube.volume, 73 + 5, 1, 1, 0), 2008.0f);
  EXPECT_EQ(*cube.meta_info.bounds(), (Bounds4{10.0, 48.0, 12.0, 50.0}));
}

// The pair's frames are taken by the window as the single product's are,
// both channels from the year each frame's date lies in.
TEST_F(PairTest, AWindowTakesTheFramesOfBothProducts) {
  product("LAI", {2002, 2003}, 0);
  product("FPAR", {2002, 2003}, 10000);
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out = captured([&] {
    cube = loader.load_folder_Sylvane_LAI_FPAR(dir.str(), "T1", {.global_start_date = DateTime::from_ymd(2002, 12, 27),
                                                                 .global_end_date = DateTime::from_ymd(2003, 1, 1)});
  });
  EXPECT_THAT(out, HasSubstr("takes 2 of the 146 frames and leaves out 144, the first dated 2002-01-01T00:00:00, the "
                             "last 2003-12-27T00:00:00\n"));
  EXPECT_THAT(cube.volume.shape(), ElementsAre(2, 2, 2, 2));
  EXPECT_THAT(cube.meta_info.timestamps(), ElementsAre("2002-12-27 00:00:00", "2003-01-01 00:00:00"));
  // 27 December is band 72 of 2002, so LAI holds 2002 + 72 = 2074 and FPAR 10000 more. The next
  // frame starts again at band 0 of 2003, in both channels.
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 0), 2074.0f);
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 1), 12074.0f);
  EXPECT_EQ(value_at(cube.volume, 1, 0, 0, 0), 2003.0f);
  EXPECT_EQ(value_at(cube.volume, 1, 0, 0, 1), 12003.0f);
}

TEST_F(PairTest, YearRangeScaleFactorsAndErrors) {
  product("LAI", {2002, 2003}, 0);
  product("FPAR", {2002, 2003}, 0);
  QORVDatasetLoader loader(ValueType::float32);
  LoadedCube cube;
  const std::string out = captured([&] {
    // The list gives LAI first and FPAR second, and a third entry is ignored. Both ends of the
    // year range are inclusive, so 2003 to 2003 leaves one year of 73 frames.
    cube = loader.load_folder_Sylvane_LAI_FPAR(
        dir.str(), "T1", {.scale_factor = core::Json::array({0.1, 0.004, 9}), .year_range = std::make_pair(2003, 2003)});
  });
  EXPECT_THAT(out, HasSubstr(" -> Using separate scale factors: LAI=0.1, FPAR=0.004\n"));
  EXPECT_THAT(cube.volume.shape(), ElementsAre(73, 2, 2, 2));
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 0), 2003.0f * 0.1f);
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 1), 2003.0f * 0.004f);

  struct Case {
    const char* name;
    std::string tile;
    SylvanePairLoadOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short list", "T1", {.scale_factor = core::Json::array({0.1})},
       "scale_factor list must have at least 2 elements [scale_lai, scale_fpar]."},
      {"range outside", "T1", {.year_range = std::make_pair(2010, 2012)},
       "year_range=(2010, 2012) excludes all years on disk."},
      {"reversed range", "T1", {.year_range = std::make_pair(2004, 2002)},
       "year_range=(2004, 2002) excludes all years on disk."},
      {"missing tile", "T9", {}, "LAI directory not found: " + dir.str("LAI/T9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      captured([&] { loader.load_folder_Sylvane_LAI_FPAR(dir.str(), c.tile, c.options); });
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      // Caught through the common base class, so one loop can serve errors of different types; the
      // text is what tells the cases apart.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Each new folder takes the load one check further: with only the LAI folder present the FPAR
  // one is reported missing, and with both present but empty there are no common years.
  std::filesystem::create_directories(dir.str("LAI/T2"));
  EXPECT_THROW(captured([&] { loader.load_folder_Sylvane_LAI_FPAR(dir.str(), "T2"); }), core::FileNotFoundError);
  std::filesystem::create_directories(dir.str("FPAR/T2"));
  try {
    captured([&] { loader.load_folder_Sylvane_LAI_FPAR(dir.str(), "T2"); });
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "No matching years found between LAI and FPAR for tile T2.");
  }
}

TEST_F(PairTest, ProductNodataRangeAndOverflow) {
  std::vector<double> lai(73 * 4, 3.0);
  lai[0] = 255.0;  // the uint8 file's nodata
  write_tiff(dir.str("LAI/T1/MOD_T1_2002_v6.tif"),
             {.width = 2, .height = 2, .bands = 73, .type = GDT_Byte, .values = lai, .nodata = 255.0});
  std::vector<double> fpar(73 * 4, 5.0);
  // Indexes 1 and 2 are the top right and bottom left pixels of band 0, next to the LAI nodata at
  // index 0. Each of the three causes thus hits a pixel of its own.
  fpar[1] = 80.0;      // 8.0 after scaling: above the range
  fpar[2] = 900000.0;  // 90000 after scaling: too large for float16
  write_tiff(dir.str("FPAR/T1/MOD_T1_2002_v6.tif"), {.width = 2, .height = 2, .bands = 73, .values = fpar});
  QORVDatasetLoader loader(ValueType::float16);
  LoadedCube cube;
  const std::string out = captured([&] {
    cube = loader.load_folder_Sylvane_LAI_FPAR(
        dir.str(), "T1", {.scale_factor = core::Json::array({1.0, 0.1}), .valid_range = ValueRange{0.0, 7.0}});
  });
  // 90000 is also above the valid range but counts as an overflow. The 8.0 fits float16 and is
  // masked by the range alone, so the count stays at 1.
  EXPECT_THAT(out, HasSubstr("Warning: 1 values do not fit float16 and were masked as NoData.\n"));
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 0, 0, 0, 0)));                     // LAI nodata
  EXPECT_EQ(value_at(cube.volume, 0, 0, 0, 1), static_cast<float>(core::float16(5.0f * 0.1f)));  // FPAR kept
  EXPECT_EQ(value_at(cube.volume, 0, 0, 1, 0), 3.0f);
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 0, 0, 1, 1)));  // out of range
  EXPECT_TRUE(std::isnan(value_at(cube.volume, 0, 1, 0, 1)));  // overflow masked, not infinite
  // The mask joins both channels: pixel 0 comes from LAI, pixels 1 and 2 from FPAR, and pixel 3 is
  // valid in both. The volume still holds the good channel's value at a masked pixel, as the FPAR
  // check at pixel 0 shows.
  EXPECT_THAT(std::vector<bool>(cube.nodata_mask.begin(), cube.nodata_mask.begin() + 4),
              ElementsAre(true, true, true, false));
  EXPECT_EQ(count_true(cube.nodata_mask), 3);
}

}  // namespace
}  // namespace qorv::encoder
