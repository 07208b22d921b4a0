// Every folder path holds the frames of a dated folder to one grid, the grid
// most files share: `qorv auto-encode` (through the folder source) and the
// in-memory folder loader keep the same frames of real Landsat crops when
// one file is the folder's CRS written as a PROJ string, lies 640 m off,
// holds one band more, or when two sizes are shared by equally many files.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/loaders/loaders.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

bool has_values(const auto& begin, const auto& end) {
  return std::any_of(begin, end, [](auto v) { return !std::isnan(static_cast<float>(v)); });
}

// Which frames hold values after `qorv auto-encode`, and its log.
std::vector<bool> encoded_frames(const test::TempDir& dir, const fs::path& in, std::string& log) {
  const fs::path out = dir / fmt::format("{}.qorv", in.filename().string());
  const test::CliRun r = test::run_qorv(
      dir, fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 1", in.string(), out.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  log = r.out;
  std::vector<bool> kept;
  if (r.status != 0) return kept;
  dataset::QORVDataset ds(out.string(), "native_cpu");
  for (std::int64_t t = 0; t < ds.n_timestamps(); ++t) {
    const core::NdArray<float> frame = ds.read(dataset::TimeValue(t));
    kept.push_back(has_values(frame.begin(), frame.end()));
  }
  return kept;
}

// Which frames hold values after QORVDatasetLoader::load_folder, and its log.
std::vector<bool> loaded_frames(const fs::path& in, std::string& log) {
  encoder::QORVDatasetLoader loader(encoder::ValueType::float32);
  encoder::LoadedCube cube;
  log = test::captured_stdout([&] { cube = loader.load_folder(in.string(), {.expected_bands = 3, .scale_factor = 1.0}); });
  std::vector<bool> kept;
  cube.volume.visit([&](const auto& v) {
    const std::int64_t per_frame = v.size() / v.shape(0);
    for (std::int64_t t = 0; t < v.shape(0); ++t) {
      kept.push_back(has_values(v.data() + t * per_frame, v.data() + (t + 1) * per_frame));
    }
  });
  return kept;
}

int critical_lines(const std::string& log) {
  int n = 0;
  for (std::size_t at = log.find("[Critical]"); at != std::string::npos; at = log.find("[Critical]", at + 1)) ++n;
  return n;
}

}  // namespace

TEST(FolderGrid, EveryFolderPathKeepsTheFramesOfTheGridMostFilesShare) {
  core::ProgressBar::set_global_enabled(false);
  const std::vector<std::string> dates{"20080427", "20080614", "20080622", "20080630", "20080708"};
  struct Case {
    const char* what;
    std::vector<std::string> dates;
    std::map<std::size_t, test::Rewrite> rewrites;
    std::vector<bool> kept;
    std::string reason;  // of the one missing frame
  };
  const std::vector<Case> cases{
      {"the folder's CRS as a PROJ string", dates, {{2, {.crs = test::kUtmProj}}}, {true, true, true, true, true}, ""},
      {"a file 640 m east", dates, {{1, {.shift_x = 640}}}, {true, false, true, true, true},
       "differs from the grid most files share: transform ["},
      {"a file with one band more", dates, {{3, {.extra_bands = 1}}}, {true, true, true, false, true},
       "differs from the grid most files share: 4 bands (that grid's 3)"},
      // Two files of each size: the grid met first in date order is kept by
      // both paths, though the other size is the first to count two files.
      {"two sizes shared by two files each",
       {dates.begin(), dates.begin() + 4},
       {{1, {.crop = 2}}, {2, {.crop = 2}}},
       {true, false, false, true},
       "differs from the grid most files share: size 10x10 (that grid's 12x12)"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path in = test::landsat_folder(dir / "in", c.dates, c.rewrites);
    std::string encode_log, load_log;
    EXPECT_EQ(encoded_frames(dir, in, encode_log), c.kept) << c.what << "\n" << encode_log;
    EXPECT_EQ(loaded_frames(in, load_log), c.kept) << c.what << "\n" << load_log;
    const int missing = static_cast<int>(std::count(c.kept.begin(), c.kept.end(), false));
    EXPECT_EQ(critical_lines(encode_log), missing) << c.what << "\n" << encode_log;
    EXPECT_EQ(critical_lines(load_log), missing) << c.what << "\n" << load_log;
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      if (c.kept[i]) continue;
      const std::string line =
          fmt::format("[Critical] Could not open file: {} ({}", (in / fmt::format("landsat_D{}_.tif", c.dates[i])).string(),
                      c.reason);
      EXPECT_THAT(encode_log, HasSubstr(line)) << c.what;
      EXPECT_THAT(load_log, HasSubstr(line)) << c.what;
    }
  }
}
