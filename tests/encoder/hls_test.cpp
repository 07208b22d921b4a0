// HLS tiles: granule ids, the band table, the granule scan and the
// Fmask-screened windowed read.
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/hls/hls_bands.hpp"
#include "qorv/encoder/hls/hls_tile_source.hpp"
#include "qorv/encoder/sources/open_source.hpp"

namespace qorv::encoder {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Hls, GranuleIdsAndTables) {
  const auto [s, tile, when] = parse_hls_granule_id("/data/x/HLS.S30.T32UQD.2024123T103021.v2.0/");
  EXPECT_EQ(s, SENSOR_S30);
  EXPECT_EQ(tile, "T32UQD");
  EXPECT_EQ(when.isoformat(), "2024-05-02T10:30:21");
  EXPECT_EQ(std::get<2>(parse_hls_granule_id("HLS.L30.T10SEG.2023045T183012.B02.tif")).isoformat(),
            "2023-02-14T18:30:12");
  for (const char* bad : {"HLS.S30.t32uqd.2024123T103021", "HLS.S31.T32UQD.2024123T103021", "xHLS.S30.T32UQD.2024123T103021",
                          "HLS.S30.T32UQD.2024123T103021_v2", "HLS.S30.T32UQD.2024400T103021"}) {
    EXPECT_THROW(parse_hls_granule_id(bad), core::ValueError) << bad;
  }
  EXPECT_EQ(test::error_of<core::ValueError>([] { parse_hls_granule_id("a/HLS.x"); }), "not an HLS granule id: a/HLS.x");
  EXPECT_EQ(SENSOR_NAME, (std::map<std::int64_t, std::string>{{0, "L30"}, {1, "S30"}}));
  std::smatch m;
  const std::string folder = "HLS.S30.T32UQD.2024123T103021.v2.0";
  ASSERT_TRUE(std::regex_search(folder, m, GRANULE_RE));
  EXPECT_EQ((std::vector<std::string>{m[1], m[2], m[3]}), (std::vector<std::string>{"S30", "T32UQD", "2024123T103021"}));
  const std::string band_file = "HLS.L30.T10SEG.2023045T183012.v2.0.B05.tif";
  ASSERT_TRUE(std::regex_search(band_file, m, GRANULE_RE));
  EXPECT_EQ(m[2], "T10SEG");
  for (const std::string bad : {"HLS.S30.T32uqd.2024123T103021", "hls.S30.T32UQD.2024123T103021", "x/HLS.S30.T32UQD.2024123T103021"}) {
    EXPECT_FALSE(std::regex_search(bad, GRANULE_RE)) << bad;
  }
  EXPECT_EQ(channel_availability(SENSOR_L30), (std::vector<bool>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(test::error_of<core::ValueError>([] { channel_availability(2); }), "unknown HLS sensor_id=2");
  const auto sensors = hls_sensors();
  EXPECT_EQ(sensors[0].bands.size(), 6u);
  EXPECT_EQ(sensors[1].bands.size(), 10u);
  EXPECT_EQ((*sensors[1].source_assets)["nir_narrow"], "B8A");
}

using test::write_granule;

TEST(Hls, TileSourceScansFiltersAndScreens) {
  TempDir dir;
  write_granule(dir / "2024", "HLS.S30.T32UQD.2024123T103021.v2.0", true);
  write_granule(dir.path(), "HLS.L30.T32UQD.2024123T103021.v2.0", false);
  write_granule(dir.path(), "HLS.S30.T32UQD.2024125T103021.v2.0", true, /*skip_b8a=*/true);  // incomplete
  fs::create_directories(dir / "HLS.notes");

  const auto src = open_source(dir.path(), {.dataset_mode = "HLS", .layout = core::loads(R"({"spatial_window": [0, 20, 0, 30]})")});
  ASSERT_EQ(src->class_name(), "HlsTileSource");
  EXPECT_EQ(src->repr(), "HlsTileSource(T=2, H=20, W=30, C=10, dtype=int16)");
  EXPECT_EQ(src->sensor_ids, (std::vector<std::int64_t>{SENSOR_L30, SENSOR_S30}));
  EXPECT_TRUE(src->keep_channel_nan);
  EXPECT_EQ(src->crs, "EPSG:32632");
  EXPECT_EQ(src->scales->size(), 10u);

  const auto l30 = src->read_window(0, 0, 2, 0, 5);
  EXPECT_FLOAT_EQ(l30(0, 0, 0), 1.0f);                // 10000 x 1e-4
  EXPECT_TRUE(std::isnan(l30(0, 1, 0)));              // the fill, this band only...
  EXPECT_FLOAT_EQ(l30(0, 4, 3), 0.4f);
  EXPECT_TRUE(std::isnan(l30(0, 4, 6)));              // ...and bands L30 does not observe
  for (int x : {2, 3}) {                              // cloud and Fmask fill: every band
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(std::isnan(l30(0, x, k))) << x << " " << k;
  }
  const auto s30 = src->read_window(-1, 0, 1, 4, 5);
  EXPECT_FLOAT_EQ(s30(0, 0, 9), 1.0f);  // B08, the tenth S30 asset

  const auto shifted = open_source(dir.path(), {.dataset_mode = "hls", .layout = core::loads(R"({"spatial_window": [10, 20, 20, 30]})")});
  EXPECT_EQ(shifted->transform, (AffineList{30, 0, 300600, 0, -30, 4999700}));

  struct Case {
    std::string layout;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"spatial_window": [0, 10, 0]})", "spatial_window must be [row0, row1, col0, col1]"},
           {R"({"spatial_window": [5, 5, 0, 10]})", "spatial_window (5, 5, 0, 10) outside 224x224"},
           {R"({"year": 2023})", "no HLS L30/S30 granules under " + dir.path().string()},
           {R"({"start": "2024-05-03"})", "no HLS L30/S30 granules under " + dir.path().string()},
       }) {
    EXPECT_EQ(test::error_of<core::Error>([&] { open_source(dir.path(), {.dataset_mode = "hls", .layout = core::loads(c.layout)}); }),
              c.message) << c.layout;
  }
  // An end given as a date includes that whole day; the granule after it
  // is left out, and said to be (whole or not, it lies outside the window).
  std::unique_ptr<DataSource> to_may_2;
  const std::string said = test::captured_stdout([&] {
    to_may_2 = open_source(dir.path(), {.dataset_mode = "hls", .layout = core::loads(R"({"end_date": "2024-05-02"})")});
  });
  EXPECT_EQ(to_may_2->T, 2);
  EXPECT_EQ(said, "The date window up to 2024-05-02T23:59:59 takes 2 of the 3 frames and leaves out 1, dated "
                  "2024-05-04T10:30:21\n");
  // A window's ends with a UTC offset are the instants they give: the
  // granules of 2 May at 10:30:21 UTC lie after noon at +12:00 that day and
  // before 09:00 at -05:30.
  for (const char* layout : {R"({"start": "2024-05-02T12:00:00+12:00"})", R"({"end": "2024-05-02T09:00:00-05:30"})",
                             R"({"start": "2024-05-02 10:30:20.5 Z", "end": "2024-05-02T10:30:21.000001"})"}) {
    EXPECT_EQ(open_source(dir.path(), {.dataset_mode = "hls", .layout = core::loads(layout)})->T, 2) << layout;
  }
  // The source keeps its filters as given and the window as four integers.
  const auto day = [](unsigned d, int hh = 0, int mm = 0, int ss = 0) { return core::DateTime::from_ymd(2024, 5, d, hh, mm, ss); };
  const HlsTileSource whole(dir.path());
  EXPECT_EQ(whole.year, std::nullopt);
  EXPECT_EQ(whole.start, std::nullopt);
  EXPECT_EQ(whole.end, std::nullopt);
  EXPECT_EQ(whole._window, std::nullopt);
  const HlsTileSource kept(dir.path(), {.year = 2024, .start = day(1), .end = day(3), .spatial_window = std::vector<std::int64_t>{10, 20, 0, 30}});
  EXPECT_EQ(kept.year, 2024);
  EXPECT_EQ(kept.start, day(1));
  EXPECT_EQ(kept.end, day(3));
  EXPECT_EQ(kept._window, (std::array<std::int64_t, 4>{10, 20, 0, 30}));
  EXPECT_EQ(kept.repr(), "HlsTileSource(T=2, H=10, W=30, C=10, dtype=int16)");
  const auto via_layout = open_source(dir.path(), {.dataset_mode = "hls", .layout = core::loads(R"({"year": 2024.7, "end": "2024-05-02", "spatial_window": [10.9, 20, 0, 5]})")});
  const auto& hls = dynamic_cast<const HlsTileSource&>(*via_layout);
  EXPECT_EQ(hls.year, 2024);
  EXPECT_EQ(hls.end, day(2, 23, 59, 59));
  EXPECT_EQ(hls._window, (std::array<std::int64_t, 4>{10, 20, 0, 5}));

  write_granule(dir.path(), "HLS.L30.T33UUP.2024130T103021.v2.0", false);
  EXPECT_EQ(test::error_of<core::ValueError>([&] { open_source(dir.path(), {.dataset_mode = "hls"}); }),
            "HlsTileSource requires one MGRS tile, found ['T32UQD', 'T33UUP']");
}

// A granule is taken when every file it is read from reads whole on the
// tile's grid, whatever the file's size: a tile mostly fill compresses to a
// few hundred bytes. One with a file missing, cut short (compressed or
// not), not a GeoTIFF or on another grid is left out and named with its
// reason; the earliest granule on another grid does not set the grid.
TEST(Hls, GranulesAreTakenWhenTheirFilesReadWhole) {
  TempDir dir;
  const auto id = [](int day) { return fmt::format("HLS.L30.T32UQD.2024{:03}T103021.v2.0", day); };
  const auto file = [&](int day, const char* asset) { return dir / id(day) / (id(day) + "." + asset + ".tif"); };
  const auto cut = [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) * 3 / 4); };
  struct Case {
    int day;
    bool deflate;
    std::function<void(int)> damage;  // nullptr: a whole granule
    std::string reason;               // empty: taken
  };
  const std::vector<Case> cases{
      {120, false,
       [&](int d) {
         test::write_tiff(file(d, "B04").string(), {.width = test::kGranuleSide - 24, .height = test::kGranuleSide, .type = GDT_Int16,
                                                    .geotransform = std::vector<double>{300000, 30, 0, 5000000, 0, -30},
                                                    .epsg = 32632});
       },
       id(120) + ".B04.tif: differs from the grid most files share: size 200x224 (that grid's 224x224)"},
      {121, false, nullptr, ""},
      {122, true, nullptr, ""},
      {123, true, [&](int d) { cut(file(d, "Fmask")); }, id(123) + ".Fmask.tif: its data do not read whole: "},
      {124, false, [&](int d) { cut(file(d, "B03")); }, id(124) + ".B03.tif: its data do not read whole: "},
      {125, false, [&](int d) { fs::remove(file(d, "B05")); }, "no file named *.B05.tif"},
      {126, false, [&](int d) { std::ofstream(file(d, "Fmask"), std::ios::trunc) << "<html>not found</html>"; },
       id(126) + ".Fmask.tif: "},
  };
  for (const Case& c : cases) {
    write_granule(dir.path(), id(c.day), false, false, c.deflate);
    if (c.damage) c.damage(c.day);
  }
  ASSERT_LT(fs::file_size(file(122, "Fmask")), 2000u);  // far below what a size floor would take
  HlsTileSource src(dir.path());
  std::vector<core::DateTime> taken;
  std::vector<std::string> reasons;
  for (const Case& c : cases) {
    if (c.reason.empty()) taken.push_back(std::get<2>(parse_hls_granule_id(id(c.day))));
    if (!c.reason.empty()) reasons.push_back(c.reason);
  }
  EXPECT_EQ(src.dates, taken);
  ASSERT_EQ(src.left_out.size(), reasons.size());
  for (std::size_t k = 0; k < reasons.size(); ++k) {
    EXPECT_TRUE(src.left_out[k].reason.starts_with(reasons[k])) << src.left_out[k].reason;
  }
  EXPECT_EQ(src.left_out.front().dir, dir / id(120));
  // The whole granules read back, the small Fmask screening as any does.
  const auto frame = src.read_window(1, 0, 1, 0, 4);
  EXPECT_FLOAT_EQ(frame(0, 0, 0), 1.0f);
  EXPECT_TRUE(std::isnan(frame(0, 2, 0)));
  EXPECT_TRUE(std::isnan(frame(0, 3, 5)));
}

}  // namespace
}  // namespace qorv::encoder
