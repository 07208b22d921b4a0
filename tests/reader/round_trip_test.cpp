// Compress-then-decode on a real series: a chunk trained and saved by the
// compressor decodes through the reader with every valid value within the
// residual threshold of the original and every missing cell NaN.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "encoder/fit_fixtures.hpp"
#include "qorv/core/datetime.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/reader/reader.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

struct Case {
  std::vector<double> block;
  std::string mask_mode;
};

class RoundTrip : public testing::TestWithParam<Case> {};

TEST_P(RoundTrip, DecodesWithinTheThreshold) {
  const Case& k = GetParam();
  const fs::path dir = fs::temp_directory_path() /
                       ("qorv_round_trip_" + std::to_string(static_cast<int>(k.block[0])) + k.mask_mode);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const double threshold = 0.5;  // degrees C
  core::ProgressBar::set_global_enabled(false);
  testing::internal::CaptureStdout();
  encoder::QORVCompressor c({.train_dtype = "float32",
                             .global_start_date = core::from_isoformat("1999-01-01"),
                             .global_end_date = core::from_isoformat("2000-01-01"),
                             .train_mode = "native_cpu"});
  c.load_dataset_folder(std::string(QORV_TEST_DATA) + "/bcsd_tas", {.scale_factor = 1.0});
  const core::NdArray<float> cube = c.volume.to_f32().clone();
  const core::NdArray<bool> missing = c.nodata_mask_vol.clone();
  c.prepare_training_data_optimized({.block_size = k.block});
  encoder::ModelOptions model = test::tiny_model_options();
  model.block_size = k.block;
  c.build_qorv_model(model);
  c.fit({.epochs = 2, .batch_size = 4096, .early_stop = false});
  const fs::path path = dir / "tas.qorv";
  c.save_qorv(path.string(), {.mask_mode = k.mask_mode, .save_residuals = true, .residual_threshold = threshold});
  const fs::path rectified = dir / "tas-rectified.qorv";
  ASSERT_TRUE(fs::exists(rectified));

  reader::QORVReader plain("native_cpu"), r("native_cpu");
  plain.load(path);
  r.load(rectified);
  testing::internal::GetCapturedStdout();
  core::ProgressBar::set_global_enabled(true);
  EXPECT_TRUE(r.has_residuals());
  EXPECT_EQ(r.mask_is_static(), k.mask_mode == "static");

  const std::int64_t T = cube.shape(0), H = cube.shape(1), W = cube.shape(2);
  std::int64_t corrected = 0;
  for (std::int64_t t = 0; t < T; ++t) {
    const auto f = r.reconstruct_single_frame(t);
    const auto g = plain.reconstruct_single_frame(t);
    for (std::int64_t y = 0; y < H; ++y) {
      for (std::int64_t x = 0; x < W; ++x) {
        if (missing(t, y, x)) {
          ASSERT_TRUE(std::isnan(f(y, x, 0))) << t << " " << y << " " << x;
          continue;
        }
        const double err = std::fabs(static_cast<double>(f(y, x, 0)) - cube(t, y, x, 0));
        // Corrections are stored to a per-frame step far below the threshold.
        ASSERT_LE(err, threshold * 1.001) << t << " " << y << " " << x;
        if (f(y, x, 0) != g(y, x, 0)) ++corrected;
      }
    }
  }
  EXPECT_GT(corrected, 0);
  // A batch read of all frames, and of listed frames with one band, holds
  // exactly the bits of the single-frame reads.
  const auto all = r.reconstruct_frames({});
  ASSERT_EQ(all.shape(), (core::Shape{T, H, W, 1}));
  const auto picked = r.reconstruct_frames({T - 1, 0, 3}, {.band_idx = 1});
  ASSERT_EQ(picked.shape(), (core::Shape{3, H, W}));
  const std::vector<std::int64_t> order = {T - 1, 0, 3};
  for (std::int64_t t = 0; t < T; ++t) {
    const auto f = r.reconstruct_single_frame(t);
    ASSERT_EQ(std::memcmp(f.data(), all.data() + t * H * W, sizeof(float) * H * W), 0) << t;
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto f = r.reconstruct_single_frame(order[k], {.band_idx = 1});
    ASSERT_EQ(std::memcmp(f.data(), picked.data() + k * H * W, sizeof(float) * H * W), 0) << order[k];
  }
  EXPECT_THROW(r.reconstruct_frames({T}), core::IndexError);
  // A pixel series holds that pixel of every frame, for every pixel of a row
  // and a column (the first series builds the pixel index).
  for (std::int64_t y = 0; y < H; ++y) {
    for (std::int64_t x = 0; x < W; ++x) {
      if (y != 10 && x != 20) continue;
      const auto series = r.reconstruct_pixel_series(y, x);
      for (std::int64_t t = 0; t < T; ++t) {
        const float want = all[((t * H + y) * W + x)];
        if (std::isnan(want)) {
          ASSERT_TRUE(std::isnan(series(t, 0))) << t << " " << y << " " << x;
        } else {
          ASSERT_EQ(series(t, 0), want) << t << " " << y << " " << x;
        }
      }
    }
  }
  fs::remove_all(dir);
}

// A compressor given no global time window takes the data's first and last
// dates, trains on times spread over [0, 1] and writes the window, so the
// container decodes.
TEST(RoundTripWindow, WithoutAGlobalWindowTheSeriesSpansTheTimeAxis) {
  const fs::path dir = fs::temp_directory_path() / "qorv_round_trip_window";
  fs::remove_all(dir);
  core::ProgressBar::set_global_enabled(false);
  testing::internal::CaptureStdout();
  encoder::QORVCompressor c({.train_dtype = "float32", .train_mode = "native_cpu"});
  c.load_dataset_folder(std::string(QORV_TEST_DATA) + "/bcsd_tas", {.scale_factor = 1.0});
  const auto t_norms = c.meta_info.t_norms();
  c.prepare_training_data_optimized();
  c.build_qorv_model(test::tiny_model_options());
  c.fit({.epochs = 1, .batch_size = 4096, .early_stop = false});
  const fs::path path = dir / "tas.qorv";
  c.save_qorv(path.string());
  reader::QORVReader r("native_cpu");
  r.load(path);
  const std::string out = testing::internal::GetCapturedStdout();
  core::ProgressBar::set_global_enabled(true);
  EXPECT_NE(out.find("No global time window given: using the data's dates, 1999-01-31T10:30:00 to "
                     "1999-12-31T10:30:00.\n"),
            std::string::npos);
  ASSERT_EQ(t_norms.size(), 12u);
  EXPECT_EQ(t_norms.front(), 0.0);
  EXPECT_EQ(t_norms.back(), 1.0);
  EXPECT_GT(t_norms[6], 0.4);
  const auto frame = r.reconstruct_single_frame(11);
  EXPECT_EQ(frame.shape(), (core::Shape{33, 81, 1}));
  EXPECT_EQ(core::to_float(r.dataset_meta()->at("t_norms")[11]), 1.0);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoundTrip,
                         testing::Values(Case{{1, 1}, "static"}, Case{{2, 2}, "dynamic"}),
                         [](const auto& info) {
                           return "block" + std::to_string(static_cast<int>(info.param.block[0])) + "_" +
                                  info.param.mask_mode;
                         });

}  // namespace
