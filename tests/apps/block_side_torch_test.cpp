// A block side is refused only where the reader of the run's train mode
// cannot decode it: a "tcnn_cuda" run with blocks past the native engine's
// side encodes, reads by default through the LibTorch network (and
// `qorv info` says why) within its bound, from the library and from the
// command line alike; the same run in "native_cpu" is refused before
// training.
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

constexpr double kTasBound = 0.5;  // kelvin

// 12 monthly frames of 81 x 33 float32 temperatures, nodata 1e20.
fs::path tas_series() { return fs::path(QORV_TEST_DATA) / "bcsd_tas"; }

// A small model; the planner sizes what is left (for the run's mode).
tiled::EncodeTiledOptions block_run(const std::string& train_mode) {
  tiled::EncodeTiledOptions o;
  o.block_size = {65, 65};
  o.bake_preview = false;
  o.save_residuals = true;
  o.residual_threshold = kTasBound;
  o.params_override = core::loads(fmt::format(R"({{
    "xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 3, "xy_per_level_scale": 1.6,
    "xy_features_per_level": 2, "t_hash_size": 10, "t_base_resolution": 2, "t_n_levels": 2,
    "t_per_level_scale": 1.6, "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 16,
    "n_hidden_layers": 1, "epochs": 2, "lr": 0.01, "batch_size": 64,
    "early_stop": false, "train_mode": "{}"}})",
                                              train_mode));
  return o;
}

class BlockSide : public testing::Test {
 protected:
  void SetUp() override {
    core::ProgressBar::set_global_enabled(false);
    encoder::gpugrid::register_torch_field_network();
    encoder::gpugrid::register_gpugrid_compressor();
  }
  void TearDown() override { reader::register_field_network(nullptr); }
  test::TempDir dir;
};

// The container reads by default through the LibTorch network and holds
// every value of the series within the bound.
void expect_read_through_the_network_within_bound(const fs::path& out) {
  const reader::ModeChoice choice = dataset::QORVDataset::reading_mode(out.string(), "native_cpu");
  EXPECT_EQ(choice.mode, "tcnn_cuda") << choice.reason;
  dataset::QORVDataset ds(out.string(), choice.mode);
  auto src = encoder::open_source(tas_series());
  std::int64_t checked = 0, over = 0;
  double worst = 0;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const core::NdArray<float> want = src->read_window(t, 0, src->H, 0, src->W);
    core::NdArray<float> got;
    test::captured_stdout([&] { got = ds.read(dataset::TimeValue(t)); });
    ASSERT_EQ(got.size(), want.size());
    for (std::int64_t i = 0; i < want.size(); ++i) {
      if (want[i] == *src->nodata) {
        EXPECT_TRUE(std::isnan(got[i])) << t << " " << i;
        continue;
      }
      ++checked;
      const double err = std::fabs(static_cast<double>(got[i]) - want[i]);
      worst = std::max(worst, err);
      over += err > kTasBound * 1.001;
    }
  }
  EXPECT_GT(checked, 1000);
  EXPECT_EQ(over, 0) << "largest error " << worst;
}

TEST_F(BlockSide, PastTheNativeSideEncodesInTheGpuModeAndReadsThroughItsReader) {
  const fs::path out = dir / "tas.qorv";
  test::captured_stdout([&] { tiled::encode_tiled(tas_series(), out, block_run("tcnn_cuda")); });
  expect_read_through_the_network_within_bound(out);

  const test::CliRun info = test::run_qorv(dir, fmt::format("info '{}'", out.string()));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("  reading mode:  tcnn_cuda (Native V1 cannot interpret block_size [65, 65] (the engine "
                          "decodes sides of 1 to 64)"),
            std::string::npos)
      << info.out;
}

// The command line's train mode is applied before anything checks the
// block: `qorv auto-encode --mode tcnn_cuda` plans and encodes the block
// the library encodes in that mode, and the saved plan records both.
TEST_F(BlockSide, PastTheNativeSideIsPlannedAndEncodedFromTheCommandLine) {
  const fs::path out = dir / "tas.qorv";
  const test::CliRun r = test::run_qorv(
      dir, fmt::format("auto-encode '{}' '{}' --mode tcnn_cuda --block 65 --epochs 1 --residual-threshold {} "
                       "--save-config '{}'",
                       tas_series().string(), out.string(), kTasBound, (dir / "plan.yaml").string()),
      300);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Training mode: tcnn_cuda\n"), std::string::npos) << r.out;
  const encoder::QORVConfig cfg = encoder::QORVConfig::from_yaml(dir / "plan.yaml");
  EXPECT_EQ(cfg.block_size, (std::pair<std::int64_t, std::int64_t>{65, 65}));
  EXPECT_EQ(cfg.params.value("train_mode", ""), "tcnn_cuda");
  expect_read_through_the_network_within_bound(out);
}

TEST_F(BlockSide, PastTheNativeSideIsRefusedInANativeModeBeforeTraining) {
  const fs::path out = dir / "tas.qorv";
  std::string message;
  const std::string log = test::captured_stdout(
      [&] { message = test::error_of<core::ValueError>([&] { tiled::encode_tiled(tas_series(), out, block_run("native_cpu")); }); });
  EXPECT_EQ(message,
            "block_size must be at most 64 in train mode native_cpu, whose containers the native engine reads, got "
            "(65, 65)");
  EXPECT_EQ(log.find("Training"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out.string() + ".parts"));
}

}  // namespace
