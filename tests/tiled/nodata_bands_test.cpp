// A band value equal to the declared no-data value is a missing value of
// that band on every read path: a pixel with one band at no-data and a band
// that is no-data everywhere decode as missing through the dataset and the
// GeoTIFF export, encoded in chunks or held in memory, and a no-data value
// far from the data never reaches the recorded bound.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "encoder/fit_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/sections/artefacts.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace nodata_bands {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr int kEdge = 8, kFrames = 3, kBands = 2;
constexpr double kNodata = -9999.0;

// Frame f, band-sequential (bands, rows, columns): smooth data numbers,
// with `edit` applied to each value (frame, band, pixel) -> value.
std::vector<double> frame_values(int f, const std::function<double(int, int, int, double)>& edit) {
  std::vector<double> v(static_cast<std::size_t>(kBands * kEdge * kEdge));
  for (int b = 0; b < kBands; ++b) {
    for (int p = 0; p < kEdge * kEdge; ++p) {
      const double smooth = 1500.0 + 400.0 * std::sin(0.5 * (p % kEdge) + 0.3 * (p / kEdge) + 0.6 * f + b);
      v[static_cast<std::size_t>(b * kEdge * kEdge + p)] = edit(f, b, p, std::round(smooth));
    }
  }
  return v;
}

void write_series(const fs::path& dir, GDALDataType type, double nodata,
                  const std::function<double(int, int, int, double)>& edit) {
  for (int f = 0; f < kFrames; ++f) {
    test::write_tiff((dir / fmt::format("s_D2020010{}_.tif", f + 1)).string(),
                     {.width = kEdge, .height = kEdge, .bands = kBands, .type = type,
                      .values = frame_values(f, edit), .nodata = nodata});
  }
}

EncodeTiledOptions tiny_run(double threshold) {
  EncodeTiledOptions o;
  o.bake_preview = false;
  o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
    "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
  o.save_residuals = true;
  o.residual_threshold = threshold;
  o.data_scale = 1.0;
  return o;
}

// The in-memory compressor's container of the same folder.
fs::path encode_in_memory(const fs::path& in, const fs::path& out) {
  encoder::QORVCompressor c({.train_mode = "native_cpu"});
  test::captured_stdout([&] {
    c.load_dataset_folder(in.string(), {.expected_bands = kBands, .scale_factor = 1.0});
    c.prepare_training_data_optimized();
    c.build_qorv_model(test::tiny_model_options());
    c.fit({.epochs = 2, .batch_size = 256, .early_stop = false});
    c.save_qorv(out.string(), {.mask_mode = "dynamic", .save_residuals = true, .residual_threshold = 0.5});
  });
  // The rectified twin, when written, is the one readers take.
  const fs::path rectified = encoder::rectified_filename(out.string());
  return fs::exists(rectified) ? rectified : out;
}

// Decoded values, (frame, pixel, band) -> value, and whether each is
// missing as the dataset writes missing values.
struct Decoded {
  std::vector<core::NdArray<float>> frames;
  std::optional<double> fill;
  bool missing(int f, int p, int b) const {
    const float v = frames[static_cast<std::size_t>(f)][p * kBands + b];
    return std::isnan(v) || (fill && static_cast<double>(v) == *fill);
  }
  float at(int f, int p, int b) const { return frames[static_cast<std::size_t>(f)][p * kBands + b]; }
};

Decoded decode(const fs::path& container) {
  dataset::QORVDataset ds(container.string(), "native_cpu");
  Decoded d;
  if (const auto& mf = ds._meta().missing_fill; mf && mf->is_number()) d.fill = mf->get<double>();
  for (int f = 0; f < kFrames; ++f) d.frames.push_back(ds.read(dataset::TimeValue(f)));
  return d;
}

// Band `b` of pixel `p` of a frame in the float32 GeoTIFF export, and
// whether it is the missing value the file declares (or NaN).
bool exported_missing(const fs::path& container, const fs::path& dir, int p, int b, int frame = 0) {
  dataset::QORVDataset ds(container.string(), "native_cpu");
  ds.to_tifs(dir.string(), {.progress = false});
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kFrames));
  if (files.empty()) return false;
  std::unique_ptr<GDALDataset> f(GDALDataset::Open(files[static_cast<std::size_t>(frame)].c_str(),
                                                   GDAL_OF_RASTER | GDAL_OF_READONLY));
  EXPECT_TRUE(f);
  if (!f) return false;
  GDALRasterBand* band = f->GetRasterBand(b + 1);
  float v = 0;
  EXPECT_EQ(band->RasterIO(GF_Read, p % kEdge, p / kEdge, 1, 1, &v, 1, 1, GDT_Float32, 0, 0), CE_None);
  int has = 0;
  const double nd = band->GetNoDataValue(&has);
  return std::isnan(v) || (has && static_cast<double>(v) == nd);
}

// The largest bound any band of chunk 0 records.
double recorded_bound(const fs::path& container) {
  format::Container c = format::Container::open(container);
  const Json t = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(0).file))
                     .chunk_meta.to_dict()["residual_info"]["threshold"];
  double worst = 0;
  for (const Json& v : t.is_array() ? t : Json::array({t})) worst = std::max(worst, v.get<double>());
  return worst;
}

class NodataBands : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override { core::ProgressBar::set_global_enabled(true); }

  // The tiled and the in-memory container of the folder `in`.
  std::vector<fs::path> both_paths(const fs::path& in, const std::string& name) {
    const fs::path tiled = dir.path() / (name + "-tiled.qorv");
    test::captured_stdout([&] { encode_tiled(in, tiled, tiny_run(0.5)); });
    return {tiled, encode_in_memory(in, dir.path() / (name + "-memory.qorv"))};
  }

  test::TempDir dir;
};

TEST_F(NodataBands, OneBandAtNodataDecodesAsMissingThroughDatasetAndExport) {
  // Pixel 0 of every frame reads (-9999, 2599): a gap in band 0 only.
  const fs::path in = dir.path() / "partial";
  write_series(in, GDT_Int16, kNodata, [](int, int b, int p, double v) {
    return p != 0 ? v : (b == 0 ? kNodata : 2599.0);
  });
  for (const fs::path& out : both_paths(in, "partial")) {
    SCOPED_TRACE(out.filename().string());
    const Decoded d = decode(out);
    for (int f = 0; f < kFrames; ++f) EXPECT_TRUE(d.missing(f, 0, 0)) << "frame " << f << ": " << d.at(f, 0, 0);
    // The other pixels keep their data, within the threshold.
    const auto want = frame_values(1, [](int, int, int, double v) { return v; });
    EXPECT_FALSE(d.missing(1, 9, 1));
    EXPECT_NEAR(d.at(1, 9, 1), want[static_cast<std::size_t>(kEdge * kEdge + 9)], 0.5 * 1.001);
    EXPECT_TRUE(exported_missing(out, dir.path() / (out.stem().string() + "-tifs"), 0, 0));
  }
}

TEST_F(NodataBands, ABandThatIsAllNodataIsMissingEverywhere) {
  // Band 1 of frame 1 is no data everywhere.
  const fs::path in = dir.path() / "empty-band";
  write_series(in, GDT_Int16, kNodata, [](int f, int b, int, double v) { return f == 1 && b == 1 ? kNodata : v; });
  for (const fs::path& out : both_paths(in, "empty-band")) {
    SCOPED_TRACE(out.filename().string());
    const Decoded d = decode(out);
    std::int64_t decoded_as_data = 0;
    for (int p = 0; p < kEdge * kEdge; ++p) decoded_as_data += !d.missing(1, p, 1);
    EXPECT_EQ(decoded_as_data, 0);
    EXPECT_FALSE(d.missing(0, 5, 1));
    EXPECT_TRUE(exported_missing(out, dir.path() / (out.stem().string() + "-tifs"), 5, 1, 1));
  }
  // A band that is no data in every frame leaves no pixel whole: refused,
  // never decoded as data.
  const fs::path none = dir.path() / "no-band";
  write_series(none, GDT_Int16, kNodata, [](int, int b, int, double v) { return b == 1 ? kNodata : v; });
  const std::string error = test::error_of<core::ValueError>(
      [&] { test::captured_stdout([&] { encode_tiled(none, dir.path() / "none.qorv", tiny_run(0.5)); }); });
  EXPECT_NE(error.find("every pixel is no data"), std::string::npos) << error;
}

TEST_F(NodataBands, AFarNodataValueNeverRaisesTheRecordedBound) {
  // float32 holds 1e20 as float32(1e20), which the file's declared double
  // 1e20 is not: equal at the file's type all the same. Some pixels hold it
  // in one band, some in both.
  const fs::path in = dir.path() / "far";
  write_series(in, GDT_Float32, 1e20, [](int f, int b, int p, double v) {
    const bool gap = (p + f) % 7 == 0 || (b == 1 && p % 11 == 3);
    return gap ? 1e20 : v;
  });
  for (const fs::path& out : both_paths(in, "far")) {
    SCOPED_TRACE(out.filename().string());
    EXPECT_LT(recorded_bound(out), 10.0);
    const Decoded d = decode(out);
    EXPECT_TRUE(d.missing(0, 0, 0)) << d.at(0, 0, 0);
    EXPECT_TRUE(d.missing(0, 3, 1)) << d.at(0, 3, 1);
    for (int f = 0; f < kFrames; ++f) {
      for (int p = 0; p < kEdge * kEdge; ++p) {
        for (int b = 0; b < kBands; ++b) {
          if (!d.missing(f, p, b)) EXPECT_LT(std::fabs(d.at(f, p, b)), 1e4) << f << " " << p << " " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nodata_bands
}  // namespace qorv::tiled

namespace qorv::tiled {
namespace nodata_bands {
namespace {

// A band at its no-data value masks the whole pixel, and the other band's
// valid value goes with it: the run counts those once, in one line, whether
// it reads the series whole or in chunk windows whose halos overlap, and the
// in-memory loader says the same. A pixel with every band at no-data masks
// no valid value.
TEST_F(NodataBands, ValidValuesMaskedWithTheirPixelAreCountedOncePerRun) {
  const fs::path in = dir.path() / "in";
  // Band 0 at no-data in every 7th pixel, both bands in pixel 5.
  write_series(in, GDT_Int16, kNodata, [](int, int b, int p, double v) {
    return (b == 0 && p % 7 == 0) || p == 5 ? kNodata : v;
  });
  const int masked_pixels = (kEdge * kEdge + 6) / 7;
  const std::string line = fmt::format("{} valid values masked with their pixel (another band holds its no-data "
                                       "value there)\n",
                                       kFrames * masked_pixels);
  struct Case {
    const char* what;
    std::int64_t tile, overlap, t_tile, t_overlap;
  };
  for (const Case& c : {Case{"whole", 0, 0, -1, 0}, Case{"tiles with halos", 3, 2, 2, 1}}) {
    SCOPED_TRACE(c.what);
    EncodeTiledOptions o = tiny_run(0.5);
    o.xy_tile_size = c.tile;
    o.overlap = c.overlap;
    o.t_tile_size = c.t_tile;
    o.t_overlap = c.t_overlap;
    const std::string log =
        test::captured_stdout([&] { encode_tiled(in, dir.path() / fmt::format("{}.qorv", c.tile), o); });
    EXPECT_EQ(log.find("[encode_tiled] chunk 2 of") != std::string::npos, c.tile != 0) << log;
    const auto at = log.find("valid value");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at)), "[encode_tiled]   " + line)
        << log;
    EXPECT_EQ(log.find("valid value", at + 1), std::string::npos) << log;
  }
  encoder::QORVCompressor memory({.train_mode = "native_cpu"});
  const std::string loaded = test::captured_stdout(
      [&] { memory.load_dataset_folder(in.string(), {.expected_bands = kBands, .scale_factor = 1.0}); });
  EXPECT_NE(loaded.find("\n" + line), std::string::npos) << loaded;

  // Nothing masked, nothing said.
  const fs::path clean = dir.path() / "clean";
  write_series(clean, GDT_Int16, kNodata, [](int, int, int p, double v) { return p == 5 ? kNodata : v; });
  const std::string log = test::captured_stdout([&] { encode_tiled(clean, dir.path() / "clean.qorv", tiny_run(0.5)); });
  EXPECT_EQ(log.find("masked with"), std::string::npos) << log;
}

}  // namespace
}  // namespace nodata_bands
}  // namespace qorv::tiled
