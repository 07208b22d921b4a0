// The reader meets the GPU compressor's training coordinates exactly, in
// every coordinate mode and in block layout, and containers of real
// projected frames (metre coordinates in the millions, where float32
// arithmetic drifts) keep every corrected value within their stored bound
// on every decoding path.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>

#include <gtest/gtest.h>

#include "gpugrid/gpugrid_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#include "qorv/encoder/sections/residual_section.hpp"
#include "qorv/format/container.hpp"
#include "qorv/models/HashField.hpp"
#include "qorv/overview/overview_render.hpp"
#include "qorv/reader/network_coords.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "support/host_field_network.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

reader::ReaderOptions hashfield_reader_options() { return testing_support::host_network_options<models::HashField>(); }

struct CoordCase {
  int norm_mode;
  std::vector<double> block;
};

// Saving needs a program network that reads the container's mode.
class NetworkRegistered {
 public:
  NetworkRegistered() { encoder::gpugrid::register_torch_field_network(); }
  ~NetworkRegistered() { reader::register_field_network(nullptr); }
  NetworkRegistered(const NetworkRegistered&) = delete;
  NetworkRegistered& operator=(const NetworkRegistered&) = delete;
};

class TrainingCoordinates : public testing::TestWithParam<CoordCase> {
  NetworkRegistered network_;
};

}  // namespace

TEST_P(TrainingCoordinates, TheReaderRebuildsThemBitForBit) {
  const CoordCase& k = GetParam();
  test::TempDir dir;
  test::QuietBars quiet;
  auto c = test::cpu_compressor("float32");
  test::set_cube(*c, 3, 13, 11, 1);
  // The projected grid of the CBERS-4 series (Albers metres far from the
  // origin), read as degrees by the spherical modes.
  c->trans_matrix = core::Json::array({63.997345128560703, 0.0, 5795477.178281157, 0.0, -64.002339493732919,
                                       9775707.952383108});
  c->meta_info.set("trans_matrix", c->trans_matrix);
  c->meta_info.set("transform", c->trans_matrix);
  const fs::path path = dir / "coords.qorv";
  test::captured_stdout([&] {
    c->prepare_training_data_optimized({.norm_mode = k.norm_mode, .block_size = k.block});
    c->build_qorv_model(test::tiny_model(k.block));
    c->save_qorv(path.string());
  });
  const core::NdArray<float> trained = c->xyz_cache.clone();

  reader::QORVReader r("tcnn_cuda", hashfield_reader_options());
  test::captured_stdout([&] { r.load(path); });
  ASSERT_TRUE(r.dataset_meta());
  const auto bh = static_cast<std::int64_t>(k.block[0]), bw = static_cast<std::int64_t>(k.block[1]);
  const std::int64_t Hc = (13 + bh - 1) / bh, Wc = (11 + bw - 1) / bw;
  std::vector<std::int64_t> rows, cols;
  for (std::int64_t y = 0; y < Hc; ++y) {
    for (std::int64_t x = 0; x < Wc; ++x) {
      rows.push_back(y);
      cols.push_back(x);
    }
  }
  const core::NdArray<float> decoded = reader::network_spatial_coords(*r.dataset_meta(), rows, cols, Hc, Wc);
  ASSERT_EQ(decoded.shape(), trained.shape());
  EXPECT_EQ(decoded.shape(1), k.norm_mode >= 2 ? 2 : 3);
  for (std::int64_t i = 0; i < decoded.size(); ++i) {
    ASSERT_EQ(std::memcmp(&decoded[i], &trained[i], sizeof(float)), 0)
        << "value " << i << ": " << decoded[i] << " decoded, " << trained[i] << " trained";
  }
}

INSTANTIATE_TEST_SUITE_P(NormModes, TrainingCoordinates,
                         testing::Values(CoordCase{0, {1, 1}}, CoordCase{1, {1, 1}}, CoordCase{2, {1, 1}},
                                         CoordCase{3, {1, 1}}, CoordCase{2, {2, 2}}, CoordCase{1, {2, 3}}),
                         [](const auto& info) {
                           return "norm" + std::to_string(info.param.norm_mode) + "_block" +
                                  std::to_string(static_cast<int>(info.param.block[0])) + "x" +
                                  std::to_string(static_cast<int>(info.param.block[1]));
                         });

TEST(NetworkCoords, PlanarParametersCoverTheCellCentres) {
  const core::Json transform = core::Json::array({0.5, 0.0, 10.0, 0.0, -0.5, 50.0});
  const core::Json p = reader::local_planar_params(transform, 4, 3);
  EXPECT_DOUBLE_EQ(p["lon_min"].get<double>(), 10.25);
  EXPECT_DOUBLE_EQ(p["lon_span"].get<double>(), 1.0 + 1e-6);
  EXPECT_DOUBLE_EQ(p["lat_min"].get<double>(), 48.25);
  EXPECT_DOUBLE_EQ(p["lat_span"].get<double>(), 1.5 + 1e-6);
  const core::Json meta{{"norm_mode", 2}, {"transform", transform}, {"local_planar_params", p}};
  const std::vector<std::int64_t> rows{0, 3, 0, 9}, cols{0, 2, 2, -4};
  const core::NdArray<float> xy = reader::network_spatial_coords(meta, rows, cols, 4, 3);
  // First column west, first row north (y grows northward); outside: clamped.
  EXPECT_EQ(xy(0, 0), 0.0f);
  EXPECT_EQ(xy(0, 1), static_cast<float>(1.5 / (1.5 + 1e-6)));
  EXPECT_EQ(xy(1, 0), static_cast<float>(1.0 / (1.0 + 1e-6)));
  EXPECT_EQ(xy(1, 1), 0.0f);
  EXPECT_EQ(xy(3, 0), 0.0f);
  EXPECT_EQ(xy(3, 1), 0.0f);
  EXPECT_EQ(test::error_of<core::RuntimeError>([&] {
              reader::network_spatial_coords(core::Json{{"norm_mode", 2}, {"transform", transform}}, rows, cols, 4, 3);
            }),
            "local_planar_params are required for norm_mode=2");
  EXPECT_EQ(test::error_of<core::RuntimeError>(
                [&] { reader::network_spatial_coords(core::Json{{"norm_mode", 1}}, rows, cols, 4, 3); }),
            "GeoTransform is required for tcnn norm_mode 0, 1, or 2");
}

// Eight real CBERS-4 frames (Albers metres near 5e6, read as degrees by the
// spherical modes) with a tight threshold: a coordinate a few float32 steps
// off decodes another value at every pixel, and the corrections no longer
// bring it within the bound. The single-chunk reader, the dataset and the
// multi-chunk bridge (the viewer's and the overview's decode) all give the
// stored values back within it, the bridge the dataset's own values.
class RealFrames : public testing::TestWithParam<int> {
  NetworkRegistered network_;
};

TEST_P(RealFrames, EveryDecodeStaysWithinTheStoredBound) {
  const int norm_mode = GetParam();
  test::TempDir dir;
  test::QuietBars quiet;
  const double threshold = 0.005;
  auto c = test::cpu_compressor("float32");
  const auto [cube, missing] =
      test::load_test_series(*c, "cbers4_crop", {.expected_bands = 4, .scale_factor = 0.0001}, "2017-08-01", "2018-01-01");
  const std::string out = test::captured_stdout([&] {
    c->prepare_training_data_optimized({.norm_mode = norm_mode});
    // A fine grid (512 cells across at the finest level, about 25 per
    // pixel) that a coordinate off by a few 1e-5 moves to other values.
    encoder::ModelOptions model = test::tiny_model();
    model.xy_hash_size = 14;
    model.xy_base_resolution = 16;
    model.xy_n_levels = 6;
    model.xy_per_level_scale = 2.0;
    c->build_qorv_model(model);
    c->fit_tcnn({.epochs = 2, .batch_size = 256, .lr = 0.02});
    c->save_qorv((dir / "cbers.qorv").string(), {.save_residuals = true, .residual_threshold = threshold});
  });
  const fs::path rectified = dir / "cbers-rectified.qorv";
  ASSERT_TRUE(fs::exists(rectified)) << out;

  reader::QORVReader r("tcnn_cuda", hashfield_reader_options());
  test::captured_stdout([&] { r.load(rectified); });
  ASSERT_TRUE(r.residual_info());
  const std::vector<double> bound = encoder::flatten_threshold(core::require(*r.residual_info(), "threshold"));
  dataset::QORVDataset ds(rectified.string(), "tcnn_cuda");
  viewer::MultiChunkReaderShim bridge(ds);
  const std::int64_t T = cube.shape(0), H = cube.shape(1), W = cube.shape(2), C = cube.shape(3);
  std::vector<std::int64_t> rows(static_cast<std::size_t>(H)), cols(static_cast<std::size_t>(W));
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  std::int64_t valid = 0, over_reader = 0, over_dataset = 0, over_bridge = 0, unlike = 0;
  for (std::int64_t t = 0; t < T; ++t) {
    core::NdArray<float> single, frame, drawn;
    test::captured_stdout([&] {
      single = r.reconstruct_single_frame(t);
      frame = ds.read(t);
      drawn = bridge.render_decimated_window(std::nullopt, t, rows, cols, {.apply_mask = true, .add_residuals = true});
    });
    ASSERT_EQ(drawn.shape(), frame.shape());
    for (std::int64_t y = 0; y < H; ++y) {
      for (std::int64_t x = 0; x < W; ++x) {
        if (missing(t, y, x)) continue;
        for (std::int64_t b = 0; b < C; ++b) {
          ++valid;
          const double want = cube(t, y, x, b);
          const double limit = bound.size() == 1 ? bound[0] : bound[static_cast<std::size_t>(b)];
          over_reader += std::fabs(static_cast<double>(single(y, x, b)) - want) > limit;
          over_dataset += std::fabs(static_cast<double>(frame(y, x, b)) - want) > limit;
          over_bridge += std::fabs(static_cast<double>(drawn(y, x, b)) - want) > limit;
          unlike += std::fabs(drawn(y, x, b) - frame(y, x, b)) > 1e-6f * std::max(1.0f, std::fabs(frame(y, x, b)));
        }
      }
    }
  }
  EXPECT_GT(valid, 10000);
  EXPECT_EQ(over_reader, 0) << "of " << valid << " valid values";
  EXPECT_EQ(over_dataset, 0) << "of " << valid << " valid values";
  EXPECT_EQ(over_bridge, 0) << "of " << valid << " valid values";
  EXPECT_EQ(unlike, 0) << "of " << valid << " valid values differ between the bridge and the dataset";

  // The encoder's own bake opens the container in the mode that decodes it,
  // as `qorv overview --bake` does.
  ds.close();
  test::captured_stdout([&] { EXPECT_TRUE(overview::bake_overview(rectified, {.max_dim = W, .verbose = false})); });
  const auto baked = overview::read_overview(format::Container::open(rectified));
  ASSERT_TRUE(baked);
  EXPECT_EQ(baked->array.shape(), (core::Shape{H, W, C}));
}

INSTANTIATE_TEST_SUITE_P(GpuModes, RealFrames, testing::Values(0, 1, 2),
                         [](const auto& info) { return "norm" + std::to_string(info.param); });
