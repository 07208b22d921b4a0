// The bound a container records is the one its decoded values meet, where
// float32 rounding is all that is left: every value corrected at threshold
// 0, and integers near 2e9, whose float32 steps are 128 wide (synthetic and
// real frames mapped there, with a declared no-data value), and a wide Zarr
// cube held in memory, normalised once by the load and once more by
// preparation.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <gdal_priv.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/fit_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr int kEdge = 12, kSeriesFrames = 3;

// A few smooth frames of integers around `base`, with a ripple of `amp`
// data numbers and odd last digits, so few values fall on a float32 step.
std::vector<std::vector<double>> integer_series(double base, double amp) {
  std::vector<std::vector<double>> frames;
  for (int f = 0; f < kSeriesFrames; ++f) {
    std::vector<double> v(kEdge * kEdge);
    for (int i = 0; i < kEdge * kEdge; ++i) {
      const double wave = std::sin(0.4 * (i % kEdge) + 0.3 * (i / kEdge) + 0.7 * f);
      v[i] = base + std::round(amp * wave) + (i * 37 + f * 11) % 97;
    }
    frames.push_back(std::move(v));
  }
  return frames;
}

// The bound of each band that chunk `k` records.
std::vector<double> recorded_bounds(const fs::path& container, std::size_t k = 0) {
  format::Container c = format::Container::open(container);
  const auto sections = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(k).file));
  std::vector<double> out;
  const Json t = sections.chunk_meta.to_dict()["residual_info"]["threshold"];
  if (t.is_array()) {
    for (const auto& v : t) out.push_back(v.get<double>());
  } else {
    out.push_back(t.get<double>());
  }
  return out;
}

// Per band, the largest bound any chunk records: a value blended from
// several chunks' halos lies within the largest of theirs.
std::vector<double> largest_bounds(const fs::path& container) {
  const std::size_t chunks = format::Container::open(container).manifest.chunks.size();
  std::vector<double> out;
  for (std::size_t k = 0; k < chunks; ++k) {
    const auto b = recorded_bounds(container, k);
    out.resize(std::max(out.size(), b.size()), 0.0);
    for (std::size_t c = 0; c < b.size(); ++c) out[c] = std::max(out[c], b[c]);
  }
  return out;
}

constexpr double kInt32Fill = -2147483648.0;

// A real frame's data numbers mapped to int32 near 2e9 (about 12421 units
// per data number, so most fall between float32 steps); its no-data pixels
// hold the int32 fill, which the file declares. Returns the values written,
// band-sequential.
std::vector<double> write_int32_near_2e9(const fs::path& from, const fs::path& to) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> src(GDALDataset::Open(from.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  EXPECT_TRUE(src) << from;
  if (!src) return {};
  const int w = src->GetRasterXSize(), h = src->GetRasterYSize(), bands = src->GetRasterCount();
  auto* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  std::unique_ptr<GDALDataset> dst(drv->Create(to.c_str(), w, h, bands, GDT_Int32, nullptr));
  double gt[6];
  src->GetGeoTransform(gt);
  dst->SetGeoTransform(gt);
  dst->SetSpatialRef(src->GetSpatialRef());
  const std::size_t plane = static_cast<std::size_t>(w) * h;
  std::vector<double> all(plane * bands);
  for (int b = 0; b < bands; ++b) {
    double* v = all.data() + plane * b;
    EXPECT_EQ(src->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, w, h, v, w, h, GDT_Float64, 0, 0), CE_None);
    int has = 0;
    const double nodata = src->GetRasterBand(b + 1)->GetNoDataValue(&has);
    for (std::size_t i = 0; i < plane; ++i) {
      v[i] = has && v[i] == nodata ? kInt32Fill : 1900000001.0 + std::round(v[i] * 12421.37);
    }
    GDALRasterBand* out = dst->GetRasterBand(b + 1);
    out->SetNoDataValue(kInt32Fill);
    EXPECT_EQ(out->RasterIO(GF_Write, 0, 0, w, h, v, w, h, GDT_Float64, 0, 0), CE_None);
  }
  return all;
}

// How many of a kEdge x kEdge series' values the dataset decodes farther
// than `bound` from `source(frame, cell)`, and the largest such distance.
std::pair<std::int64_t, double> values_over(const fs::path& container, double bound,
                                            const std::function<double(int, int)>& source) {
  dataset::QORVDataset ds(container.string(), "native_cpu");
  std::int64_t over = 0;
  double worst = 0;
  for (int f = 0; f < kSeriesFrames; ++f) {
    const core::NdArray<float> got = ds.read(dataset::TimeValue(f));
    EXPECT_EQ(got.size(), kEdge * kEdge);
    for (int i = 0; i < kEdge * kEdge && i < got.size(); ++i) {
      const double err = std::fabs(static_cast<double>(got[i]) - source(f, i));
      worst = std::max(worst, err);
      over += !(err <= bound);
    }
  }
  return {over, worst};
}

class RecordedBound : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override { core::ProgressBar::set_global_enabled(true); }
  test::TempDir dir;
};

TEST_F(RecordedBound, EveryDecodedValueMeetsTheRecordedBound) {
  struct Case {
    const char* name;
    GDALDataType type;
    double base, amp, threshold;
    double scale = 1.0;  // the load's scale factor
  };
  const Case cases[] = {
      {"int16-at-0", GDT_Int16, 1200.0, 900.0, 0.0},
      {"int32-near-2e9", GDT_Int32, 2.0e9, 4.0e6, 0.005},
      {"int32-wide", GDT_Int32, 1.5e9, 5.0e8, 0.005},
      {"int16-wide-at-0", GDT_Int16, 0.0, 30000.0, 0.0},
      {"int16-reflectance-at-0", GDT_Int16, 1200.0, 900.0, 0.0, 1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir.path() / c.name;
    const auto frames = integer_series(c.base, c.amp);
    for (int f = 0; f < kSeriesFrames; ++f) {
      test::write_tiff((in / fmt::format("s_D2020010{}_.tif", f + 1)).string(),
                       {.width = kEdge, .height = kEdge, .type = c.type, .values = frames[f]});
    }
    EncodeTiledOptions o;
    o.bake_preview = false;
    o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
      "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
    o.save_residuals = true;
    o.residual_threshold = c.threshold;
    o.data_scale = c.scale;
    const fs::path out = dir.path() / fmt::format("{}.qorv", c.name);
    const std::string log = test::captured_stdout([&] { encode_tiled(in, out, o); });
    const double bound = recorded_bounds(out).at(0);
    EXPECT_GE(bound, c.threshold);

    const auto [over, worst] =
        values_over(out, bound, [&](int f, int i) { return frames[f][static_cast<std::size_t>(i)] * c.scale; });
    EXPECT_EQ(over, 0) << "largest error " << worst << " above the recorded " << bound << "\n" << log;
  }
}

// A Zarr cube of values 0..10000 loaded in memory through a valid range
// whose lower end float32 does not hold: preparation normalises inside the
// load's [0, 1] units, and every value decodes within the recorded bound,
// whether every value is corrected or only the few past a small threshold.
TEST_F(RecordedBound, WideZarrCubeInMemoryDecodesWithinItsBound) {
  test::ZarrSpec spec;
  spec.lats.clear();
  spec.lons.clear();
  for (int i = 0; i < kEdge; ++i) {
    spec.lats.push_back(50.0 - 0.1 * i);
    spec.lons.push_back(10.0 + 0.1 * i);
  }
  std::vector<double> values;
  for (int f = 0; f < kSeriesFrames; ++f) {
    for (int i = 0; i < kEdge * kEdge; ++i) {
      const double wave = std::sin(0.4 * (i % kEdge) + 0.3 * (i / kEdge) + 0.7 * f);
      values.push_back(std::clamp(5000.0 + 4990.0 * wave + 0.37 * ((i * 37 + f * 11) % 97), 0.0, 10000.0));
    }
  }
  values[5] = 10000.0;
  spec.vars = {test::ZarrVar{.name = "tas", .type = GDT_Float32, .values = values}};
  const std::string store = (dir.path() / "wide.zarr").string();
  test::write_zarr(store, spec);

  for (const double threshold : {0.0, 0.01}) {
    SCOPED_TRACE(threshold);
    const fs::path out = dir.path() / fmt::format("wide-{}.qorv", threshold);
    encoder::QORVCompressor c({.train_mode = "native_cpu"});
    const std::string log = test::captured_stdout([&] {
      c.load_dataset_zarr(store, {.valid_range = encoder::ValueRange{-0.3, 10000.0}});
      c.prepare_training_data_optimized();
      c.build_qorv_model(test::tiny_model_options());
      c.fit({.epochs = 2, .batch_size = 256, .early_stop = false});
      c.save_qorv(out.string(), {.save_residuals = true, .residual_threshold = threshold});
    });
    // The rectified container is the one whose chunk carries the corrections.
    const fs::path rectified = dir.path() / fmt::format("wide-{}-rectified.qorv", threshold);
    ASSERT_TRUE(fs::exists(rectified)) << log;
    const double bound = recorded_bounds(rectified).at(0);
    EXPECT_GE(bound, threshold);

    const auto [over, worst] = values_over(rectified, bound, [&](int f, int i) {
      return static_cast<double>(static_cast<float>(values[static_cast<std::size_t>(f * kEdge * kEdge + i)]));
    });
    EXPECT_EQ(over, 0) << "largest error " << worst << " above the recorded " << bound << "\n" << log;
  }
}

// The real Landsat crop's frames as int32 near 2e9, encoded whole and in
// chunks whose halos the dataset blends: every valid value decodes within
// the largest bound the chunks record for its band, and no-data stays so.
TEST_F(RecordedBound, RealFramesNearTwoBillionDecodeWithinTheirBound) {
  std::vector<fs::path> real;
  for (const auto& e : fs::directory_iterator(fs::path(QORV_TEST_DATA) / "landsat_crop")) real.push_back(e.path());
  std::sort(real.begin(), real.end());
  const fs::path in = dir.path() / "int32";
  fs::create_directories(in);
  std::vector<std::vector<double>> frames;
  for (const fs::path& f : real) frames.push_back(write_int32_near_2e9(f, in / f.filename()));
  ASSERT_FALSE(frames.empty());

  struct Case {
    const char* name;
    std::int64_t tile, overlap, t_tile, t_overlap;
  };
  const Case cases[] = {{"whole", -1, 0, -1, 0}, {"halos", 8, 2, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeTiledOptions o;
    o.bake_preview = false;
    o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
      "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
    o.save_residuals = true;
    o.residual_threshold = 0.005;
    o.xy_tile_size = c.tile;
    o.overlap = c.overlap;
    o.t_tile_size = c.t_tile;
    o.t_overlap = c.t_overlap;
    const fs::path out = dir.path() / fmt::format("{}.qorv", c.name);
    const std::string log = test::captured_stdout([&] { encode_tiled(in, out, o); });
    const std::vector<double> bound = largest_bounds(out);

    dataset::QORVDataset ds(out.string(), "native_cpu");
    std::int64_t over = 0, valid = 0, filled = 0;
    double worst = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const core::NdArray<float> got = ds.read(dataset::TimeValue(static_cast<std::int64_t>(f)));
      const std::int64_t bands = got.shape(2), plane = got.shape(0) * got.shape(1);
      ASSERT_EQ(bound.size(), static_cast<std::size_t>(bands));
      for (std::int64_t p = 0; p < plane; ++p) {
        for (std::int64_t b = 0; b < bands; ++b) {
          const double source = frames[f][b * plane + p];
          const double decoded = got[p * bands + b];
          if (source == kInt32Fill) {
            filled += !std::isfinite(decoded);
            continue;
          }
          ++valid;
          const double err = std::fabs(decoded - source);
          worst = std::max(worst, err);
          over += !(err <= bound[b]);
        }
      }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(filled, 0) << "the crop has no-data pixels, which must decode as no data";
    EXPECT_EQ(over, 0) << "largest error " << worst << " bounds " << Json(bound).dump() << "\n" << log;
  }
}

}  // namespace
}  // namespace qorv::tiled
