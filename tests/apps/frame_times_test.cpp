// `--time` names a frame by the instant it is stored at, to the
// microsecond, on every command that takes it: frames half a second and a
// microsecond apart are told apart by `qorv export` and `qorv overview
// --bake`, and a time finer than a microsecond is refused as every date
// given as text is.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "qorv/core/datetime.hpp"
#include "qorv/format/container.hpp"
#include "qorv/overview/overview_image.hpp"
#include "support/netcdf_time_axis.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

const std::vector<std::string> kStamps{"2017-08-29T10:30:00.250000Z", "2017-08-29T10:30:00.750000Z",
                                       "2017-08-29T10:30:00.750001Z", "2017-08-30T10:30:00Z"};

// Four frames at `stamps`, each in a temporal chunk of its own (each chunk
// its own model, so each frame renders its own image).
fs::path four_frames(const test::TempDir& dir, const std::string& name, const std::vector<std::string>& stamps) {
  test::GridSpec s;
  s.T = 4;
  s.H = 4;
  s.W = 6;
  s.t_cuts = {1, 2, 3};
  s.edit_meta = [stamps](format::Meta& m) {
    m.time->values = std::vector<core::Json>(stamps.begin(), stamps.end());
    m.time->global_start = core::Json(stamps.front());
    m.time->global_end = core::Json(stamps.back());
  };
  return test::write_grid_container(dir / name, s);
}

fs::path close_frames(const test::TempDir& dir) { return four_frames(dir, "close.qorv", kStamps); }

// The instant of the one frame a NetCDF export holds, in microseconds
// since 1970; -1 when the file holds no such axis.
std::int64_t exported_instant(const fs::path& nc) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(nc.c_str(), GDAL_OF_MULTIDIM_RASTER));
  if (!ds) return -1;
  const auto time = ds->GetRootGroup()->OpenMDArray("time");
  const std::string since = "microseconds since ";
  if (!time || time->GetDimensions()[0]->GetSize() != 1 || time->GetUnit().rfind(since, 0) != 0) return -1;
  const auto reference = core::parse_isoformat(time->GetUnit().substr(since.size()));
  std::int64_t us = 0;
  const GUInt64 start[1] = {0};
  const size_t count[1] = {1};
  if (!reference || !time->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Int64), &us)) {
    return -1;
  }
  return reference->utc().time_since_epoch().count() + us;
}

std::int64_t micros_of(const std::string& text) { return core::from_isoformat(text).utc().time_since_epoch().count(); }

// The overview `qorv overview --bake --time <selector>` stores.
std::vector<float> baked(const test::TempDir& dir, const fs::path& file, const std::string& selector) {
  const CliRun r = run_qorv(dir, fmt::format("overview '{}' --bake --max-dim 6 --time {}", file.string(), selector));
  EXPECT_EQ(r.status, 0) << selector << "\n" << r.err;
  const auto image = overview::read_overview(format::Container(file));
  if (!image) return {};
  return std::vector<float>(image->array.begin(), image->array.end());
}

struct Named {
  std::string selector;
  std::int64_t frame;
};

const std::vector<Named> kNamed{
    {"2017-08-29T10:30:00.25", 0},
    {"2017-08-29T10:30:00.750000", 1},
    {"2017-08-29T10:30:00.750001", 2},
    {"2017-08-29T12:30:00.750001+02:00", 2},
    {"2017-08-29T10:30:00.7500010Z", 2},
    {"2017-08-30T10:30:00", 3},
};

}  // namespace

TEST(FrameTimes, ExportWritesTheFrameTheTimeNames) {
  test::TempDir dir;
  const fs::path file = close_frames(dir);
  for (const Named& n : kNamed) {
    const fs::path nc = dir / "one.nc";
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --time {}", file.string(), nc.string(), n.selector));
    ASSERT_EQ(r.status, 0) << n.selector << "\n" << r.err;
    EXPECT_EQ(exported_instant(nc), micros_of(kStamps[static_cast<std::size_t>(n.frame)])) << n.selector;
  }
}

TEST(FrameTimes, OverviewBakesTheFrameTheTimeNames) {
  test::TempDir dir;
  const fs::path file = close_frames(dir);
  std::vector<std::vector<float>> by_index;
  for (int k = 0; k < 4; ++k) by_index.push_back(baked(dir, file, std::to_string(k)));
  // Each frame renders an image of its own, so an image tells its frame.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) ASSERT_NE(by_index[a], by_index[b]) << a << " " << b;
  for (const Named& n : kNamed) {
    EXPECT_EQ(baked(dir, file, n.selector), by_index[static_cast<std::size_t>(n.frame)]) << n.selector;
  }
}

// A time that names no stored instant names no frame, however close it
// lies; one finer than a microsecond is refused before anything is read.
TEST(FrameTimes, ATimeOffEveryFrameIsRefused) {
  test::TempDir dir;
  const fs::path file = close_frames(dir);
  const std::string f = file.string() + ": ";
  const std::pair<std::string, std::string> cases[] = {
      {"2017-08-29T10:30:00", "--time 2017-08-29T10:30:00: no frame at that time; the nearest is frame 0 at "
                              "2017-08-29T10:30:00.250000"},
      {"2017-08-29T10:30:00.750002", "--time 2017-08-29T10:30:00.750002: no frame at that time; the nearest is frame "
                                     "2 at 2017-08-29T10:30:00.750001"},
      {"2017-08-29T10:30:00.7500005", "--time '2017-08-29T10:30:00.7500005' is finer than a microsecond, the finest "
                                      "time a container stores: it would be read as 2017-08-29T10:30:00.750000"},
  };
  for (const auto& [selector, said] : cases) {
    for (const std::string& command : {fmt::format("export '{}' '{}' --time {}", file.string(),
                                                   (dir / "no.nc").string(), selector),
                                       fmt::format("overview '{}' --bake --time {}", file.string(), selector)}) {
      const CliRun r = run_qorv(dir, command);
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_EQ(r.err, "error: " + f + said + "\n") << command;
    }
    EXPECT_FALSE(fs::exists(dir / "no.nc")) << selector;
  }
  EXPECT_FALSE(format::Container(file).has_sidecar("overview.tif"));
}

namespace {

// Frames 1 and 2 are two granules of one acquisition, stored at one
// instant; frame 3 is stored on the 18th at +02:00, which is the 17th in
// UTC. Each frame is a temporal chunk of its own, so each file tells its
// frame.
const std::vector<std::string> kShared{"2017-11-16T10:30:00Z", "2017-11-17T10:30:00Z", "2017-11-17T10:30:00Z",
                                       "2017-11-18T01:00:00+02:00"};

fs::path shared_instant(const test::TempDir& dir) { return four_frames(dir, "shared.qorv", kShared); }

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A timestamp names every frame stored at that instant, however it is
// written, as a date names every frame of its UTC day: the GeoTIFF folder
// holds a file per frame named, and the NetCDF file a time step per frame.
TEST(FrameTimes, ATimeNamesEveryFrameOfItsInstant) {
  test::TempDir dir;
  const fs::path file = shared_instant(dir);
  struct Case {
    std::string selector;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"2017-11-17T10:30:00Z", {"Frame_2017-11-17_1.tif", "Frame_2017-11-17_2.tif"}},
      {"2017-11-17T12:30:00+02:00", {"Frame_2017-11-17_1.tif", "Frame_2017-11-17_2.tif"}},
      {"2017-11-17", {"Frame_2017-11-17_1.tif", "Frame_2017-11-17_2.tif", "Frame_2017-11-17_230000.tif"}},
      {"2017-11-17T23:00:00", {"Frame_2017-11-17_230000.tif"}},
      {"2", {"Frame_2017-11-17_2.tif"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const fs::path out = dir / fmt::format("tifs{}", n++);
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --time {}", file.string(), out.string(), c.selector));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(out), c.files);
  }
  // The two granules are two files with their own values.
  EXPECT_NE(test::read_text(dir / "tifs0" / "Frame_2017-11-17_1.tif"),
            test::read_text(dir / "tifs0" / "Frame_2017-11-17_2.tif"));
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --time 2017-11-17T10:30:00Z", file.string(),
                                             (dir / "two.nc").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::exported_micros(dir / "two.nc"), (std::vector<std::int64_t>(2, micros_of(kShared[1]))));
  // A date whose frames are all stored on another UTC day names none.
  const CliRun none = run_qorv(dir, fmt::format("export '{}' '{}' --time 2017-11-18", file.string(),
                                                (dir / "none").string()));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: " + file.string() +
                          ": --time 2017-11-18: no frame on that day; the nearest is frame 3 on 2017-11-17\n");
  // A command that renders one frame refuses a time naming two, as it
  // refuses a date holding two, and names them.
  const CliRun bake = run_qorv(dir, fmt::format("overview '{}' --bake --time 2017-11-17T10:30:00Z", file.string()));
  EXPECT_EQ(bake.status, 1);
  EXPECT_EQ(bake.err, "error: " + file.string() +
                          ": --time 2017-11-17T10:30:00Z: frames 1, 2 are stored at that time; give one by index\n");
  EXPECT_FALSE(format::Container(file).has_sidecar("overview.tif"));
}
