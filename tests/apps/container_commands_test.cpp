// `qorv export` and `qorv overview` as users run them on a multi-chunk
// container.
#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "qorv/format/container.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

fs::path grid_container(const test::TempDir& dir) {
  test::GridSpec s;
  s.T = 3;
  s.H = 6;
  s.W = 8;
  s.x_cuts = {4};
  s.edit_meta = [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); };
  return test::write_grid_container(dir / "field.qorv", s);
}

}  // namespace

TEST(QorvExport, SelectedFramesAndBands) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --time 1 2024-03-03T10:30:00 --bands nir", file.string(),
                                (dir / "tifs").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("2 files written to {}\n", (dir / "tifs").string()));
  const fs::path one = dir / "tifs" / "Frame_20240302.tif";
  ASSERT_TRUE(fs::exists(one));
  EXPECT_TRUE(fs::exists(dir / "tifs" / "Frame_20240303.tif"));
  GDALAllRegister();
  std::unique_ptr<GDALDataset> gd(GDALDataset::Open(one.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(gd);
  EXPECT_EQ(gd->GetRasterCount(), 1);

  r = run_qorv(dir, fmt::format("export '{}' '{}' --time 9", file.string(), (dir / "bad").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
}

TEST(QorvOverview, BakeShowPngStrip) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  CliRun r = run_qorv(dir, fmt::format("overview '{}'", file.string()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no overview.tif in field.qorv\n");
  r = run_qorv(dir, fmt::format("overview '{}' --bake --max-dim 4", file.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("[overview] baked 3x4x2 -> overview.tif (", 0), 0u) << r.out;
  r = run_qorv(dir, fmt::format("overview '{}'", file.string()));
  EXPECT_EQ(r.out, "overview.tif: 3x4x2, pixel size 20.0 x -20.0\n");
  r = run_qorv(dir, fmt::format("overview '{}' --png '{}'", file.string(), (dir / "q.png").string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "q.png"));
  r = run_qorv(dir, fmt::format("overview '{}' --strip", file.string()));
  EXPECT_EQ(r.out, "[overview] removed overview.tif from field.qorv\n");
  EXPECT_FALSE(format::Container(file).has_sidecar("overview.tif"));
  r = run_qorv(dir, fmt::format("overview '{}' --bake --strip", file.string()));
  EXPECT_EQ(r.status, 2);
}
