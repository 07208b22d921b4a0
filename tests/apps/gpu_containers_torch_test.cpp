// Containers of the GPU compressor, of every coordinate normalisation and a
// block layout, decode through the LibTorch network the programs register:
// through the dataset in mode "tcnn_cuda" and through `qorv export` run as a
// program, every valid value within the residual threshold. A program given
// no mode picks one that reads the container; one given mode "tcnn_cuda"
// trains in it.
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "gpugrid/gpugrid_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "support/chunk_fixtures.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

constexpr double kThreshold = 0.5;  // kelvin

struct Case {
  int norm_mode;
  std::vector<double> block;
};

struct Trained {
  core::NdArray<float> cube;     // (T, H, W, 1) as loaded
  core::NdArray<bool> missing;   // (T, H, W)
};

Trained train_and_save(const Case& k, const fs::path& path) {
  test::QuietBars quiet;
  auto c = test::cpu_compressor("float32");
  c->global_start_date = core::from_isoformat("1999-01-01");
  c->global_end_date = core::from_isoformat("2000-01-01");
  Trained t;
  test::captured_stdout([&] {
    c->load_dataset_folder(std::string(QORV_TEST_DATA) + "/bcsd_tas", {.scale_factor = 1.0});
    t.cube = c->volume.to_f32().clone();
    t.missing = c->nodata_mask_vol.clone();
    c->prepare_training_data_optimized({.norm_mode = k.norm_mode, .block_size = k.block});
    c->build_qorv_model(test::tiny_model(k.block));
    c->fit_tcnn({.epochs = 1, .batch_size = 256, .lr = 0.02});
    c->save_qorv(path.string(), {.save_residuals = true, .residual_threshold = kThreshold});
  });
  return t;
}

// The first `bands` bands of a GeoTIFF: (H, W) for one, else (bands, H, W).
core::NdArray<float> read_tif(const fs::path& path, int bands = 1) {
  GDALAllRegister();
  GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
  if (ds == nullptr) throw std::runtime_error("cannot open " + path.string());
  const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
  if (ds->GetRasterCount() < bands) {
    GDALClose(ds);
    throw std::runtime_error("too few bands in " + path.string());
  }
  core::NdArray<float> out = bands == 1 ? core::NdArray<float>({h, w}) : core::NdArray<float>({bands, h, w});
  const CPLErr err = ds->RasterIO(GF_Read, 0, 0, w, h, out.data(), w, h, GDT_Float32, bands, nullptr, 0, 0, 0);
  GDALClose(ds);
  if (err != CE_None) throw std::runtime_error("cannot read " + path.string());
  return out;
}

class GpuContainers : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { encoder::gpugrid::register_torch_field_network(); }
  void TearDown() override { reader::register_field_network(nullptr); }
};

}  // namespace

TEST_P(GpuContainers, DecodeThroughTheNetworkAndTheExportProgram) {
  const Case& k = GetParam();
  test::TempDir dir;
  const Trained src = train_and_save(k, dir / "tas.qorv");
  const fs::path rectified = dir / "tas-rectified.qorv";
  ASSERT_TRUE(fs::exists(rectified));

  // The native engine reads mode 3 hash3d models only; the network the rest.
  const reader::ModeChoice choice = dataset::QORVDataset::reading_mode(rectified.string(), "native_cpu");
  EXPECT_EQ(choice.mode, k.norm_mode == 3 ? "native_cpu" : "tcnn_cuda") << choice.reason;

  dataset::QORVDataset ds(rectified.string(), "tcnn_cuda");
  const std::int64_t T = src.cube.shape(0), H = src.cube.shape(1), W = src.cube.shape(2);
  std::int64_t checked = 0;
  for (std::int64_t t = 0; t < T; ++t) {
    core::NdArray<float> f;
    test::captured_stdout([&] { f = ds.read(t); });
    ASSERT_EQ(f.shape(), (core::Shape{H, W, 1}));
    for (std::int64_t y = 0; y < H; ++y) {
      for (std::int64_t x = 0; x < W; ++x) {
        if (src.missing(t, y, x)) {
          ASSERT_TRUE(std::isnan(f(y, x, 0))) << t << " " << y << " " << x;
          continue;
        }
        ++checked;
        ASSERT_LE(std::fabs(static_cast<double>(f(y, x, 0)) - src.cube(t, y, x, 0)), kThreshold * 1.001)
            << "t " << t << " y " << y << " x " << x;
      }
    }
  }
  EXPECT_GT(checked, 0);
  ds.close();

  // The program, given no mode, picks one that reads the container.
  const test::CliRun run =
      test::run_qorv(dir, fmt::format("export '{}' '{}' --time 5", rectified.string(), (dir / "tifs").string()));
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<fs::path> tifs;
  for (const auto& e : fs::directory_iterator(dir / "tifs")) tifs.push_back(e.path());
  ASSERT_EQ(tifs.size(), 1u);
  const core::NdArray<float> exported = read_tif(tifs.front());
  ASSERT_EQ(exported.shape(), (core::Shape{H, W}));
  for (std::int64_t y = 0; y < H; ++y) {
    for (std::int64_t x = 0; x < W; ++x) {
      if (src.missing(5, y, x)) continue;
      ASSERT_LE(std::fabs(static_cast<double>(exported(y, x)) - src.cube(5, y, x, 0)), kThreshold * 1.001)
          << "y " << y << " x " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(NormModes, GpuContainers,
                         testing::Values(Case{0, {1, 1}}, Case{1, {1, 1}}, Case{2, {1, 1}}, Case{3, {1, 1}},
                                         Case{1, {2, 2}}, Case{3, {2, 2}}),
                         [](const auto& info) {
                           return "norm" + std::to_string(info.param.norm_mode) + "_block" +
                                  std::to_string(static_cast<int>(info.param.block[0]));
                         });

// The program trains in mode "tcnn_cuda" on LibTorch's device, sized for it
// on the CPU so a small crop takes seconds, and its export holds the source
// numbers within the threshold.
TEST(GpuProgram, AutoEncodeInTheGpuModeThenExport) {
  test::TempDir dir;
  const fs::path in = fs::path(QORV_TEST_DATA) / "cbers4_crop";
  const fs::path file = dir / "crop.qorv";
  const double threshold = 0.015;  // reflectance; the source stores 1e-4 steps
  test::CliRun r = test::run_qorv(
      dir, fmt::format("auto-encode '{}' '{}' --mode tcnn_cuda --epochs 1 --residuals --residual-threshold {}",
                       in.string(), file.string(), threshold),
      180);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Training mode: tcnn_cuda\n"), std::string::npos) << r.out;
  if (r.out.find("Training device: cpu ") != std::string::npos) {
    EXPECT_NE(r.out.find("CPU batch size: 256 (from 524288; 3200 valid samples x 1 epochs over 2005 steps).\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("CPU threads: 1\n"), std::string::npos) << r.out;
  }

  r = test::run_qorv(dir, fmt::format("export '{}' '{}' --dtype int16", file.string(), (dir / "tifs").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<fs::path> sources, exports;
  for (const auto& e : fs::directory_iterator(in)) sources.push_back(e.path());
  for (const auto& e : fs::directory_iterator(dir / "tifs")) exports.push_back(e.path());
  std::sort(sources.begin(), sources.end());
  std::sort(exports.begin(), exports.end());
  ASSERT_EQ(exports.size(), sources.size());
  std::int64_t checked = 0;
  for (std::size_t f = 0; f < sources.size(); ++f) {
    const core::NdArray<float> want = read_tif(sources[f], 4), got = read_tif(exports[f], 4);
    ASSERT_EQ(got.shape(), want.shape()) << exports[f];
    for (std::int64_t k = 0; k < want.size(); ++k) {
      if (want[k] == -9999.0f) continue;
      ++checked;
      ASSERT_LE(std::fabs(got[k] - want[k]), threshold / 1e-4) << exports[f] << " value " << k;
    }
  }
  EXPECT_GT(checked, 0);
}

// Either compressor refuses a setting that every reader would refuse in the
// container it writes, before it trains: one line, exit 1, nothing written.
TEST(GpuProgram, SettingsNoReaderOpensAreRefusedBeforeTraining) {
  for (const char* mode : {"tcnn_cuda", "native_cpu"}) {
    for (const double scale : {0.0, -0.1}) {
      SCOPED_TRACE(fmt::format("{} spatial_scale {}", mode, scale));
      test::TempDir dir;
      encoder::QORVConfig cfg;
      test::captured_stdout([&] {
        cfg = encoder::estimate_config(fs::path(QORV_TEST_DATA) / "cbers4_crop", dir / "out" / "crop.qorv");
      });
      cfg.params["train_mode"] = mode;
      cfg.params["spatial_scale"] = scale;
      cfg.params["epochs"] = 1;
      cfg.save_yaml(dir / "plan.yaml");
      const test::CliRun r = test::run_qorv(dir, fmt::format("compress '{}'", (dir / "plan.yaml").string()));
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(test::line_count(r.err), 1) << r.err;
      EXPECT_NE(r.err.find("model_config.spatial_scale is not a finite positive number: " + core::dumps(scale)),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out.find("Training (In-Memory)"), std::string::npos) << r.out;
      EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    }
  }
}

TEST(GpuContainerSave, RefusedWhenNoModeOfTheProgramCanReadIt) {
  reader::register_field_network(nullptr);
  test::TempDir dir;
  test::QuietBars quiet;
  auto c = test::cpu_compressor();
  test::set_cube(*c, 2, 4, 4, 1);
  std::string err;
  test::captured_stdout([&] {
    c->prepare_training_data_optimized({.norm_mode = 2});
    c->build_qorv_model(test::tiny_model());
    err = test::error_of<core::ValueError>([&] { c->save_qorv((dir / "x.qorv").string()); });
  });
  EXPECT_EQ(err.rfind("not saved, nothing could read it: Native V1 cannot interpret ", 0), 0u) << err;
  EXPECT_NE(err.find("norm_mode=2"), std::string::npos) << err;
  EXPECT_NE(err.find("No network is registered for mode 'tcnn_cuda' in this program: register one at start-up "
                     "with qorv::encoder::gpugrid::register_torch_field_network()"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A stored norm_mode reads as its integer on every decoding path, and an
// integer outside the listed modes as the global spherical mapping of mode
// 0: the single-chunk reader in both engines, the dataset behind
// `qorv export`, and the bridge. The
// container is a mode-1 one (its local box stored), so mode 0 differs from
// what it was trained in and a reader that falls back to mode 1 shows.
TEST(GpuContainerModes, AStoredNormModeReadsAsItsIntegerOnEveryPath) {
  encoder::gpugrid::register_torch_field_network();
  test::TempDir dir;
  train_and_save({1, {1, 1}}, dir / "tas.qorv");
  const fs::path trained = dir / "tas-rectified.qorv";
  ASSERT_TRUE(fs::exists(trained));
  const auto with_mode = [&](const std::string& name, const core::Json& mode, bool transform = true) {
    const fs::path out = dir / (name + ".qorv");
    testing_support::copy_container_edited(
        trained, out, [&](format::ChunkMeta& cm) { cm.extras["norm_mode"] = mode; },
        [&](format::Meta& m) {
          if (!transform) m.transform.reset();
        });
    return out;
  };
  constexpr std::int64_t kFrame = 5;
  struct Decoded {
    core::NdArray<float> single, series, drawn, exported;
    std::string native_error;
  };
  const auto decode = [&](const fs::path& file) {
    Decoded d;
    test::captured_stdout([&] {
      reader::QORVReader r("tcnn_cuda");
      r.load(file);
      d.single = r.reconstruct_single_frame(kFrame);
      d.series = r.reconstruct_pixel_series(3, 4);
      dataset::QORVDataset ds(file.string(), "tcnn_cuda");
      viewer::MultiChunkReaderShim bridge(ds);
      std::vector<std::int64_t> rows(static_cast<std::size_t>(ds.height())), cols(static_cast<std::size_t>(ds.width()));
      std::iota(rows.begin(), rows.end(), 0);
      std::iota(cols.begin(), cols.end(), 0);
      d.drawn = bridge.render_decimated_window(std::nullopt, kFrame, rows, cols, {.apply_mask = true, .add_residuals = true});
      reader::QORVReader native("native_cpu");
      d.native_error = test::error_of<core::ValueError>([&] { native.load(file); });
    });
    const fs::path tifs = dir / (file.stem().string() + "-tifs");
    const test::CliRun run = test::run_qorv(
        dir, fmt::format("export '{}' '{}' --time {}", file.string(), tifs.string(), kFrame));
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto& e : fs::directory_iterator(tifs)) d.exported = read_tif(e.path());
    return d;
  };
  const auto same = [](const core::NdArray<float>& a, const core::NdArray<float>& b) {
    if (a.shape() != b.shape()) return false;
    for (std::int64_t k = 0; k < a.size(); ++k) {
      if (!(a[k] == b[k] || (std::isnan(a[k]) && std::isnan(b[k])))) return false;
    }
    return true;
  };

  const Decoded mode0 = decode(with_mode("mode0", 0));
  const Decoded mode1 = decode(trained);
  EXPECT_FALSE(same(mode0.single, mode1.single)) << "mode 0 and mode 1 place the cells alike";
  EXPECT_NE(mode0.native_error.find("norm_mode=0"), std::string::npos) << mode0.native_error;
  // A stored value reads as its integer: 7 and -1 as the global mapping of
  // mode 0, true and the text "1" as the mode 1 the chunk was trained in.
  struct Stored {
    std::string label;
    core::Json mode;
    const Decoded* reads_as;
  };
  for (const Stored& c : std::vector<Stored>{{"seven", 7, &mode0},
                                             {"minus-one", -1, &mode0},
                                             {"true", true, &mode1},
                                             {"text", "1", &mode1}}) {
    SCOPED_TRACE(c.label);
    const Decoded d = decode(with_mode(c.label, c.mode));
    EXPECT_TRUE(same(d.single, c.reads_as->single));
    EXPECT_TRUE(same(d.series, c.reads_as->series));
    EXPECT_TRUE(same(d.drawn, c.reads_as->drawn));
    EXPECT_TRUE(same(d.exported, c.reads_as->exported));
    EXPECT_EQ(d.native_error, c.reads_as->native_error);
  }
  // Like mode 0, an unlisted mode needs the transform to place a cell.
  reader::QORVReader r("tcnn_cuda");
  test::captured_stdout([&] { r.load(with_mode("untransformed", 7, false)); });
  EXPECT_EQ(test::error_of<core::RuntimeError>([&] { r.reconstruct_single_frame(kFrame); }),
            "GeoTransform is required for tcnn norm_mode 0, 1, or 2");
  reader::register_field_network(nullptr);
}
