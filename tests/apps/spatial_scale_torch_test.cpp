// A spatial_scale large enough to put the 3-D grid's positions past 32-bit
// integers (1e9) or past int64 (1e30): a container trained by either
// engine on real frames decodes within its residual bound through the
// native engine and through the LibTorch network, and both give the same
// values.
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"

using namespace qorv;
namespace fs = std::filesystem;

// Named: the test programs build as one unity source with the other files.
namespace large_spatial_scale {

// Serves both as the residual threshold of the plan and as the bound the decoded values are
// checked against.
constexpr double kThreshold = 0.005;  // reflectance
constexpr float kNoData = -9999.0f;
// Turns a raw source value into reflectance: 1234 becomes 0.1234.
constexpr double kDataScale = 1e-4;

// Every band of a GeoTIFF, (bands, H, W).
std::vector<float> read_tif(const fs::path& path, int& bands, int& h, int& w) {
  GDALAllRegister();
  GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
  if (ds == nullptr) throw std::runtime_error("cannot open " + path.string());
  bands = ds->GetRasterCount();
  w = ds->GetRasterXSize();
  h = ds->GetRasterYSize();
  // Filled band after band, each row by row. The cast comes first so that the product is formed in
  // std::size_t, not in int.
  std::vector<float> out(static_cast<std::size_t>(bands) * h * w);
  // The null band map takes the bands in file order, and the zero spacings mean tightly packed
  // values. The error is kept until the dataset is closed, so a failed read leaves no handle open.
  const CPLErr err = ds->RasterIO(GF_Read, 0, 0, w, h, out.data(), w, h, GDT_Float32, bands, nullptr, 0, 0, 0);
  GDALClose(ds);
  if (err != CE_None) throw std::runtime_error("cannot read " + path.string());
  return out;
}

struct Case {
  double spatial_scale;
  const char* train_mode;
};

class LargeSpatialScale : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { encoder::gpugrid::register_torch_field_network(); }
  // The registration outlives the test object, so it is cleared here to keep it from later tests
  // in the same program.
  void TearDown() override { reader::register_field_network(nullptr); }
};

TEST_P(LargeSpatialScale, DecodesWithinTheBoundAlikeInBothEngines) {
  const Case& k = GetParam();
  test::TempDir dir;
  const fs::path in = fs::path(QORV_TEST_DATA) / "cbers4_crop";
  const fs::path file = dir / "out" / "crop.qorv";
  encoder::QORVConfig cfg;
  test::captured_stdout([&] { cfg = encoder::estimate_config(in, file); });
  cfg.params["train_mode"] = k.train_mode;
  cfg.params["spatial_scale"] = k.spatial_scale;
  // One epoch is enough: the stored residuals have to hold the bound, however rough the fit.
  cfg.params["epochs"] = 1;
  cfg.save_residuals = true;
  cfg.residual_threshold = kThreshold;
  cfg.save_yaml(dir / "plan.yaml");
  const test::CliRun run = test::run_qorv(dir, fmt::format("compress '{}'", (dir / "plan.yaml").string()), 180);
  ASSERT_EQ(run.status, 0) << run.err;

  // Both datasets open the same container, so a difference between them comes from decoding and
  // not from training.
  dataset::QORVDataset native(file.string(), "native_cpu");
  dataset::QORVDataset torch(file.string(), "tcnn_cuda");
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(in)) sources.push_back(e.path());
  // Directory iteration has no set order; sorting by name pairs source t with frame t of the
  // container.
  std::sort(sources.begin(), sources.end());
  std::int64_t checked = 0;
  for (std::size_t t = 0; t < sources.size(); ++t) {
    int bands = 0, h = 0, w = 0;
    const std::vector<float> want = read_tif(sources[t], bands, h, w);
    core::NdArray<float> a, b;
    test::captured_stdout([&] {
      a = native.read(static_cast<std::int64_t>(t));
      b = torch.read(static_cast<std::int64_t>(t));
    });
    ASSERT_EQ(a.shape(), (core::Shape{h, w, bands}));
    ASSERT_EQ(b.shape(), a.shape());
    for (int c = 0; c < bands; ++c) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // The source is (bands, H, W) while the decoded arrays are (H, W, bands). With h = w =
          // 100, band 1, y 2, x 3 is want[10203].
          const float src = want[(static_cast<std::size_t>(c) * h + y) * w + x];
          if (src == kNoData) continue;
          ++checked;
          const double expected = src * kDataScale;
          // The margin allows 0.005005 for rounding. A NaN decoded where the source holds data
          // fails too, since no comparison with NaN is true.
          ASSERT_LE(std::fabs(a(y, x, c) - expected), kThreshold * 1.001)
              << "native, frame " << t << " band " << c << " y " << y << " x " << x;
          ASSERT_LE(std::fabs(a(y, x, c) - b(y, x, c)), 1e-6)
              << "engines differ, frame " << t << " band " << c << " y " << y << " x " << x;
        }
      }
    }
  }
  // Without this the test would pass if every source value were no-data.
  EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(WrittenByEitherEngine, LargeSpatialScale,
                         testing::Values(Case{1e9, "tcnn_cuda"}, Case{1e30, "native_cpu"}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // scale is written by its exponent: 1e9 gives tcnn_cuda_scale1e9.
                           // Rounding keeps a logarithm just under a whole number from being cut
                           // to the one below.
                           return std::string(info.param.train_mode) + "_scale1e" +
                                  std::to_string(static_cast<int>(std::lround(std::log10(info.param.spatial_scale))));
                         });

}  // namespace large_spatial_scale
