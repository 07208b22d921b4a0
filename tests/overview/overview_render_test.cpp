// Overviews of a real multi-chunk container: the decimated grid through the
// bridge, the transform of its pixels, and the bake that stores it, read back
// by GDAL straight out of the archive.
#include <cmath>

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "format/container_fixtures.hpp"
#include "qorv/format/container.hpp"
#include "qorv/overview/overview_image.hpp"
#include "qorv/overview/overview_render.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "support/test_helpers.hpp"

namespace qorv::overview {
namespace {

namespace fs = std::filesystem;
using qorv::test::TempDir;

test::GridSpec seam_grid() {
  test::GridSpec s;
  s.T = 3;
  s.H = 6;
  s.W = 8;
  s.y_cuts = {3};
  s.x_cuts = {4};
  s.overlap = 1;
  s.edit_meta = [](format::Meta& m) { m.crs = core::Json("EPSG:32633"); };
  return s;
}

TEST(RenderOverview, DecimatedGridThroughTheBridge) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "grid.qorv", seam_grid());
  dataset::QORVDataset ds(path.string(), "native_cpu");
  const OverviewImage img = render_overview(ds, 4, 1);
  ASSERT_EQ(img.array.shape(), (core::Shape{3, 4, 2}));
  EXPECT_EQ(img.transform, format::Affine(20.0, 0.0, 100.0, 0.0, -20.0, 500.0));
  EXPECT_TRUE(ds._chunk_readers().empty()) << "the overview releases every reader it used";
  viewer::MultiChunkReaderShim shim(ds);
  const auto want = shim.render_decimated_window(std::nullopt, 1, {0, 2, 5}, {0, 2, 5, 7});
  for (std::int64_t i = 0; i < want.size(); ++i) EXPECT_EQ(img.array[i], want[i]);
  EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { render_overview(ds, 0); }), "max_dim must be positive");
}

TEST(BakeOverview, BakedContainerHoldsAGeoTiffGdalReadsInPlace) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "field.qorv", seam_grid());
  const std::string line = qorv::test::captured_stdout([&] { EXPECT_TRUE(bake_overview(path, {.max_dim = 4})); });
  EXPECT_EQ(line.rfind("[overview] baked 3x4x2 -> overview.tif (", 0), 0u) << line;
  EXPECT_NE(line.find(" KB) into field.qorv\n"), std::string::npos) << line;

  // Braces let GDAL take an archive whose suffix is not ".zip".
  const std::string inner = "/vsizip/{" + path.string() + "}/overview.tif";
  std::unique_ptr<GDALDataset> gd(GDALDataset::Open(inner.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(gd);
  EXPECT_STREQ(gd->GetDriver()->GetDescription(), "GTiff");
  EXPECT_EQ(gd->GetRasterXSize(), 4);
  EXPECT_EQ(gd->GetRasterCount(), 2);
  double gt[6];
  gd->GetGeoTransform(gt);
  EXPECT_EQ(gt[1], 20.0);
  EXPECT_STREQ(gd->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");

  dataset::QORVDataset ds(path.string(), "native_cpu");
  const OverviewImage img = render_overview(ds, 4, 0);
  float band2[12];
  ASSERT_EQ(CE_None, gd->GetRasterBand(2)->RasterIO(GF_Read, 0, 0, 4, 3, band2, 4, 3, GDT_Float32, 0, 0));
  for (int p = 0; p < 12; ++p) {
    const float v = img.array[p * 2 + 1];
    EXPECT_EQ(band2[p], std::isnan(v) ? 0.0f : v);
  }
  EXPECT_EQ(ds.container().unrecognized_entries(), (std::vector<std::string>{"overview.tif"}));
}

TEST(BakeOverview, FailedRenderLeavesTheContainer) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "field.qorv", seam_grid());
  const std::string before = test::read_text(path);
  EXPECT_THROW(bake_overview(path, {.max_dim = 0}), core::ValueError);
  EXPECT_EQ(test::read_text(path), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// Every entry of the container at `path`, read through a fresh open.
format::NamedEntries chunks_of(const format::Container& c) {
  format::NamedEntries out;
  for (const auto& e : c.manifest.chunks) out.emplace_back(e.file, c.read_chunk(e.file));
  return out;
}

// A bake holds the container's lock from its open to its rename: another
// writer is refused either way round, and what the bake stores is the
// container it opened with the overview of that container's own models,
// even when a writer outside the lock scheme replaced the file meanwhile.
TEST(BakeOverview, AWriterDuringABakeIsRefusedAndTheBakeStaysConsistent) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "field.qorv", seam_grid());
  const auto copy = tmp / "copy.qorv";
  fs::copy_file(path, copy);
  test::GridSpec other_spec = seam_grid();
  other_spec.y_cuts.clear();
  const auto other_path = test::write_grid_container(tmp / "other.qorv", other_spec);
  const format::Container other(other_path);
  const std::string busy = path.string() + ": another run is writing it (it holds the lock " + path.string() +
                           ".lock); wait for it to end or choose another output";

  {
    const core::WriterLock held = format::lock_container(path);
    EXPECT_EQ(qorv::test::error_of<core::OSError>([&] { bake_overview(path, {.max_dim = 4, .verbose = false}); }),
              busy);
    EXPECT_EQ(qorv::test::error_of<core::OSError>([&] { strip_overview(path, false); }), busy);
  }
  EXPECT_EQ(test::read_text(path), test::read_text(copy));

  std::string refused;
  bake_overview(path, {.max_dim = 4, .verbose = false}, [&](dataset::QORVDataset&) {
    refused = qorv::test::error_of<core::OSError>(
        [&] { format::write_container(path, other.meta, other.manifest, chunks_of(other)); });
    // Put in place by a writer outside the lock scheme.
    fs::copy_file(other_path, tmp / "moved.qorv");
    fs::rename(tmp / "moved.qorv", path);
    return std::int64_t{0};
  });
  EXPECT_EQ(refused, busy);

  const format::Container baked(path);
  EXPECT_EQ(baked.manifest.chunks.size(), 4u);
  const format::Container original(copy);
  EXPECT_EQ(chunks_of(baked), chunks_of(original));
  dataset::QORVDataset ds(copy.string(), "native_cpu");
  const OverviewImage want = render_overview(ds, 4, 0);
  const auto stored = read_overview(baked);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->array.shape(), want.array.shape());
  for (std::int64_t i = 0; i < want.array.size(); ++i) {
    EXPECT_EQ(stored->array[i], std::isnan(want.array[i]) ? 0.0f : want.array[i]) << i;
  }
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".lock")) << name;
  }
}

// A bake and a strip through a link rewrite the file it names and keep the
// link, under that file's lock.
TEST(BakeOverview, ThroughALinkKeepsTheLink) {
  TempDir tmp;
  fs::create_directories(tmp / "store");
  const auto path = test::write_grid_container(tmp / "store" / "field.qorv", seam_grid());
  const fs::path link = tmp / "field.qorv";
  fs::create_symlink("store/field.qorv", link);
  {
    const core::WriterLock held = format::lock_container(path);
    EXPECT_THROW(bake_overview(link, {.max_dim = 4, .verbose = false}), core::OSError);
  }
  EXPECT_TRUE(bake_overview(link, {.max_dim = 4, .verbose = false}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(read_overview(format::Container(path)));
  EXPECT_TRUE(strip_overview(link, false));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(read_overview(format::Container(path)));
  for (const fs::path& dir : {tmp.path(), tmp / "store"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".lock")) << name;
    }
  }
}

}  // namespace
}  // namespace qorv::overview
