// A real series trained through HashField on the CPU device and saved by the
// GPU compressor decodes through the reader, by the native engine and by the
// network mode, with every valid value within the residual threshold; the records describe the stored weights; saving refuses what
// the container cannot hold.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "gpugrid/gpugrid_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/models/HashField.hpp"
#include "qorv/reader/reader.hpp"
#include "support/host_field_network.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::error_of;

namespace {

// One layout of the round trip. The block shape goes to both the data preparation and the network,
// which must agree because one training row holds the values of a whole block. The mask mode only
// reaches the save.
struct Case {
  std::vector<double> block;
  std::string mask_mode;
};

// Lets the reader's network engine run the HashField type through the shared host helper; the
// native engine gets default options instead.
reader::ReaderOptions network_mode() { return testing_support::host_network_options<models::HashField>(); }

class GpuRoundTrip : public testing::TestWithParam<Case> {};

}  // namespace

// Trains and saves one series, then decodes it with each engine. One epoch of a tiny network
// cannot be relied on to fit the data, so the error bound has to come from the stored corrections.
// The order of calls matters: the network is built for the prepared rows, training needs both, and
// the save needs the network.
TEST_P(GpuRoundTrip, DecodesWithinTheThreshold) {
  const Case& k = GetParam();
  test::TempDir dir;
  test::QuietBars quiet;
  const double threshold = 0.5;
  auto c = test::cpu_compressor("float32");
  const auto [cube, missing] = test::load_test_series(*c, "bcsd_tas", {.scale_factor = 1.0}, "1999-01-01", "2000-01-01");
  std::string out = test::captured_stdout([&] {
    c->prepare_training_data_optimized({.block_size = k.block});
    c->build_qorv_model(test::tiny_model(k.block));
    c->fit_tcnn({.epochs = 1, .batch_size = 256, .lr = 0.02});
    c->save_qorv((dir / "tas.qorv").string(),
                 {.mask_mode = k.mask_mode, .save_residuals = true, .residual_threshold = threshold});
  });
  // A save with corrections puts them in a second file whose name gains "-rectified", and that
  // file is the one decoded below.
  const fs::path rectified = dir / "tas-rectified.qorv";
  ASSERT_TRUE(fs::exists(rectified)) << out;
  // Both log lines sit in one search string, so the second must follow the first directly.
  EXPECT_NE(out.find(" -> Computing Residuals for Ultra version (sparse)...\nComputing Physical Residuals (Threshold="),
            std::string::npos);
  ASSERT_TRUE(c->quality_metrics_base && c->quality_metrics_resid);
  // A reference into the compressor's own record, so the compressor must outlive the count check
  // at the end.
  const auto& base_band = (*c->quality_metrics_base)["bands"][0];
  EXPECT_TRUE(base_band.contains("n_valid"));

  const std::int64_t T = cube.shape(0), H = cube.shape(1), W = cube.shape(2);
  std::int64_t valid = 0;
  for (const bool network : {false, true}) {
    reader::QORVReader r(network ? "tcnn_cuda" : "native_cpu", network ? network_mode() : reader::ReaderOptions{});
    out = test::captured_stdout([&] { r.load(rectified); });
    EXPECT_TRUE(r.has_residuals());
    // Reset for each engine, so the final count covers the cube once and not twice.
    valid = 0;
    for (std::int64_t t = 0; t < T; ++t) {
      core::NdArray<float> f;
      test::captured_stdout([&] { f = r.reconstruct_single_frame(t); });
      for (std::int64_t y = 0; y < H; ++y) {
        for (std::int64_t x = 0; x < W; ++x) {
          // A missing pixel must decode to NaN. It then skips the comparison, which NaN would
          // fail, and stays out of the count.
          if (missing(t, y, x)) {
            ASSERT_TRUE(std::isnan(f(y, x, 0))) << network << " " << t << " " << y << " " << x;
            continue;
          }
          ++valid;
          // The bound is 0.5 * 1.001 = 0.5005, which leaves a little room for float rounding. A
          // valid value decoded as NaN fails here too, since NaN compares false.
          ASSERT_LE(std::fabs(static_cast<double>(f(y, x, 0)) - cube(t, y, x, 0)), threshold * 1.001)
              << network << " " << t << " " << y << " " << x;
        }
      }
    }
  }
  // The records count the cube's valid values, not pad cells or NoData.
  EXPECT_EQ(base_band["n_valid"].get<std::int64_t>(), valid);
  EXPECT_EQ((*c->quality_metrics_resid)["n_valid"].get<std::int64_t>(), valid);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GpuRoundTrip,
                         testing::Values(Case{{1, 1}, "static"}, Case{{2, 2}, "dynamic"}),
                         [](const auto& info) {
                           // Yields names such as block1_static and block2_dynamic. Only the first
                           // block side is used, so a further case with the same first side and
                           // mask mode would produce a duplicate name, which GoogleTest rejects.
                           return "block" + std::to_string(static_cast<int>(info.param.block[0])) + "_" +
                                  info.param.mask_mode;
                         });

// The corrections must be measured against the float32 source and not its half-precision copy.
// Between 16 and 32 half precision steps by 1/64, so 29.007 becomes 29.0, an error of 0.007 that
// already exceeds the 0.005 threshold. One compressor loads in float32 and hands its cube to the
// float16 one that trains and saves.
TEST(GpuRoundTripHalf, HoldsTheThresholdOfTheValuesAsRead) {
  test::TempDir dir;
  test::QuietBars quiet;
  // Half precision moves temperatures near 29 by up to 0.0078.
  const double threshold = 0.005;
  auto exact = test::cpu_compressor("float32");
  auto c = test::cpu_compressor("float16");
  core::NdArray<float> cube;
  core::NdArray<bool> missing;
  std::string out = test::captured_stdout([&] {
    exact->global_start_date = c->global_start_date = core::from_isoformat("1999-01-01");
    exact->global_end_date = c->global_end_date = core::from_isoformat("2000-01-01");
    exact->load_dataset_folder(std::string(QORV_TEST_DATA) + "/bcsd_tas", {.scale_factor = 1.0});
    // The frames' times were normalised on the window as the load applied it.
    c->global_end_date = exact->global_end_date;
    // Copied before the hand-over, because preparation gives up the volume and the comparison
    // below needs the values as read.
    cube = exact->volume.to_f32().clone();
    missing = exact->nodata_mask_vol.clone();
    // A chunk that stores corrections arrives read in float32.
    c->volume = exact->volume;
    // The float16 compressor never loads the folder itself, so the mask, metadata and transform
    // have to come along with the volume.
    c->nodata_mask_vol = exact->nodata_mask_vol;
    c->meta_info = exact->meta_info;
    c->trans_matrix = exact->trans_matrix;
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
    c->fit_tcnn({.epochs = 1, .batch_size = 256, .lr = 0.02});
    c->save_qorv((dir / "tas.qorv").string(), {.save_residuals = true, .residual_threshold = threshold});
  });
  // Proves that training really used half-precision values; with float32 values the check below
  // would say nothing about rounding.
  ASSERT_TRUE(c->cpu_values.is_f16());
  reader::QORVReader r("native_cpu");
  const fs::path rectified = dir / "tas-rectified.qorv";
  ASSERT_TRUE(fs::exists(rectified)) << out;
  test::captured_stdout([&] { r.load(rectified); });
  // Pixels over the limit are counted instead of stopping at the first, so a failure can report
  // the largest error of the whole series.
  std::int64_t over = 0;
  double worst = 0;
  for (std::int64_t t = 0; t < cube.shape(0); ++t) {
    core::NdArray<float> f;
    test::captured_stdout([&] { f = r.reconstruct_single_frame(t); });
    for (std::int64_t y = 0; y < cube.shape(1); ++y) {
      for (std::int64_t x = 0; x < cube.shape(2); ++x) {
        if (missing(t, y, x)) continue;
        const double err = std::fabs(static_cast<double>(f(y, x, 0)) - cube(t, y, x, 0));
        worst = std::max(worst, err);
        // The comparison adds 0 or 1; the limit is 0.005 * 1.001 = 0.005005.
        over += err > threshold * 1.001;
      }
    }
  }
  EXPECT_EQ(over, 0) << "largest error " << worst;
}

// Preparation and network build accept deformation; training and saving each refuse it with the
// same text.
TEST(GpuSave, RefusesDeformationWeightsItCannotStore) {
  test::TempDir dir;
  auto c = test::cpu_compressor();
  test::set_cube(*c, 2, 4, 4, 1);
  encoder::ModelOptions m = test::tiny_model();
  m.enable_deformation = true;
  test::captured_stdout([&] {
    c->prepare_training_data_optimized();
    c->build_qorv_model(m);
  });
  // One refusal, the chunk contract's, before training and at the save.
  const std::string refusal =
      "model_config.enable_deformation is true, but a chunk stores no deformation weights (only the spatial and "
      "temporal grids and the decoder), so the field trained with them cannot be rebuilt from it";
  EXPECT_EQ(error_of<core::ValueError>([&] { c->fit({.epochs = 1, .batch_size = 16}); }), refusal);
  EXPECT_EQ(error_of<core::ValueError>([&] { c->save_qorv((dir / "x.qorv").string()); }), refusal);
  // The refusal has to come before the output file is created, so no partial file is left behind.
  EXPECT_FALSE(fs::exists(dir / "x.qorv"));
}

// Saves an untrained network, since the metrics need weights but no fit. In this cube 3 pixels of
// frame 0 and 4 of frame 1 hold no data, which leaves 25 of 32 valid per band and 50 over both
// bands.
TEST(GpuSave, MetricsWithoutResidualsCarryPerBandCounts) {
  test::TempDir dir;
  auto c = test::cpu_compressor();
  test::set_cube(*c, 2, 4, 4, 2);
  encoder::SavedChunk saved;
  test::captured_stdout([&] {
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
    saved = c->save_chunk_blob((dir / "blob.bin").string());
  });
  const core::Json& q = saved.chunk_meta.extras.at("quality_metrics");
  EXPECT_EQ(q["bands"].size(), 2u);
  EXPECT_EQ(q["n_valid"].get<std::int64_t>(),
            q["bands"][0]["n_valid"].get<std::int64_t>() + q["bands"][1]["n_valid"].get<std::int64_t>());
  // The stored configuration merges the network's own record.
  EXPECT_EQ(saved.chunk_meta.model_config["n_output_dims"], 2);
}

// A chunk of the chunked encoder (band scales of an integer source, sensor
// identifiers per frame) saved with corrections: the residual pass runs once,
// at the threshold as requested, and the dataset record names no sensors.
TEST(GpuSave, ResidualLinesAndDatasetRecordOfAChunk) {
  test::TempDir dir;
  test::QuietBars quiet;
  auto c = test::cpu_compressor();
  test::set_cube(*c, 3, 5, 4, 2);
  // One scale per band and, below, one sensor identifier per frame, matching the cube's 2 bands
  // and 3 frames. They are set before preparation and the save.
  c->meta_info.set("band_scales", core::Json::array({0.01, 0.02}));
  c->meta_info.set("src_dtype", "uint16");
  c->meta_info.set("sensor_id", core::Json::array({1, 2, 1}));
  encoder::SavedChunk saved;
  const std::string out = test::captured_stdout([&] {
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
    saved = c->save_chunk_blob((dir / "blob.bin").string(), {.save_residuals = true, .residual_threshold = 0.05});
  });
  const std::string computing = " -> Computing Residuals for Ultra version (sparse)...\n";
  const std::size_t first = out.find(computing);
  ASSERT_NE(first, std::string::npos) << out;
  // The search resumes one character after the first hit, so any further hit means a second
  // residual pass.
  EXPECT_EQ(out.find(computing, first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("Residual selection threshold"), std::string::npos) << out;
  const std::size_t pass = out.find("Computing Physical Residuals (Threshold=0.05,");
  const std::size_t value_mode = out.find(" -> Residual value mode: native DN (per-band scale=[0.01, 0.02])\n");
  // The threshold line must start exactly where the previous line ends, with nothing printed
  // between them.
  EXPECT_EQ(pass, first + computing.size()) << out;
  // Needed beside the order check below: npos is the largest size_t, so a missing line would pass
  // as "greater" on its own.
  EXPECT_NE(value_mode, std::string::npos) << out;
  EXPECT_GT(value_mode, pass) << out;

  EXPECT_FALSE(saved.meta.sensors.has_value());
  ASSERT_TRUE(saved.meta.time.has_value());
  EXPECT_FALSE(saved.meta.time->sensor_id.has_value());
  // The null default makes this hold whether the key is absent or present with a null value.
  EXPECT_EQ(saved.meta.to_dict()["time"].value("sensor_id", core::Json(nullptr)), core::Json(nullptr));
}
