// Losses, samplers, importance weights and fit of the GPU compressor on the
// CPU device: in memory, through the producer thread, and after a device
// out-of-memory fallback.
#include <cmath>
#include <numbers>
#include <filesystem>
#include <limits>
#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "gpugrid/gpugrid_fixtures.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/gpugrid/losses.hpp"
#include "qorv/encoder/gpugrid/samplers.hpp"

using namespace qorv;
using namespace qorv::encoder::gpugrid;
using test::error_of;

namespace {

// The row count comes from an integer division, so the length of v must be a multiple of cols.
// Otherwise reshape gets a shape that does not hold all the values and throws.
torch::Tensor t2(std::vector<float> v, std::int64_t cols) {
  const auto rows = static_cast<std::int64_t>(v.size()) / cols;
  return torch::tensor(v).reshape({rows, cols});
}

// The uniform step budget a fit printed.
std::int64_t uniform_budget(const std::string& out) {
  // The searched text is 13 characters long, hence the offset below. stoll stops at the first
  // non-digit, so "1000 uniform + 62 importance" gives 1000 and the importance steps stay out.
  // Without the line the result is -1, which no trained step count can equal.
  const auto at = out.find("Total Steps: ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 13));
}

// Passes no band weights, so a loss that needs them, such as MSE_RRMSE, has to go through
// select_loss directly.
float loss_of(const std::string& type, const torch::Tensor& p, const torch::Tensor& t) {
  return select_loss(type, std::nullopt).compute_loss(p, t).item<float>();
}

}  // namespace

TEST(GpuLosses, MaskedMseAndSpectralAngle) {
  const float nan = std::nanf("");
  // The masked error is a mean of row means, not a mean over all finite values. Row one gives 1.
  // Row two skips its two NaN targets and gives (9 + 1) / 2 = 5, so the loss is (1 + 5) / 2 = 3.
  // Pooling the six finite values would give 14 / 6 instead.
  const torch::Tensor p = t2({1, 1, 1, 1, 0, 0, 3, 1}, 4);
  const torch::Tensor t = t2({0, 0, 0, 0, nan, nan, 0, 0}, 4);
  EXPECT_FLOAT_EQ(criterion_mse(p, t).item<float>(), 3.0f);
  // With no finite target at all the loss is 0 and not NaN, so such a batch cannot poison the
  // weights.
  EXPECT_FLOAT_EQ(criterion_mse(t2({2, 5}, 2), t2({nan, nan}, 2)).item<float>(), 0.0f);
  // A row without finite targets adds 0 but still counts in the divisor: (0 + 1) / 2 = 0.5.
  EXPECT_FLOAT_EQ(criterion_mse(t2({2, 5, 1, 1}, 2), t2({nan, nan, 0, 0}, 2)).item<float>(), 0.5f);
  SAMLoss sam;
  // The clamp bound 0.9999999 in single precision is 0.99999988.
  const double edge = std::acos(static_cast<double>(0.9999999f));
  // Parallel vectors do not reach an angle of 0, and opposed ones do not reach pi, because the
  // cosine is clamped just inside -1 and 1, where the slope of acos is still finite. A zero vector
  // has cosine 0 and gives pi / 2 instead of a division by zero.
  EXPECT_NEAR(sam->forward(t2({1, 2}, 2), t2({2, 4}, 2)).item<float>(), edge, 1e-6);
  EXPECT_NEAR(sam->forward(t2({1, 2}, 2), t2({-1, -2}, 2)).item<float>(), std::numbers::pi - edge, 1e-5);
  EXPECT_NEAR(sam->forward(t2({0, 0}, 2), t2({1, 2}, 2)).item<float>(), std::numbers::pi / 2, 1e-6);
}

TEST(GpuLosses, SelectionByName) {
  // The error is divided by the target, but by no less than 0.05. Target 0 gives (0.05 / 0.05)^2 =
  // 1, and target 0.5 gives (0.05 / 0.5)^2 = 0.01.
  EXPECT_FLOAT_EQ(loss_of("MSE_REL", t2({0.05f, 0.55f}, 2), t2({0, 0.5f}, 2)), (1.0f + 0.01f) / 2);
  // The same rule with a floor of 0.03, so an error of 0.03 on a zero target counts as exactly 1.
  EXPECT_FLOAT_EQ(loss_of("MSE_REL03", t2({0.03f}, 1), t2({0}, 1)), 1.0f);
  // Only the third column uses the 0.03 floor. The first two keep 0.05 and give (0.03 / 0.05)^2 =
  // 0.36 each.
  EXPECT_NEAR(loss_of("MSE_REL_B3_03", t2({0.03f, 0.03f, 0.03f}, 3), t2({0, 0, 0}, 3)), (0.36 + 0.36 + 1.0) / 3,
              1e-6);
  // With two columns there is no third one to treat differently, and the loss still works instead
  // of failing on the missing index.
  EXPECT_NEAR(loss_of("MSE_REL_B3_03", t2({0.03f, 0.03f}, 2), t2({0, 0}, 2)), 0.36, 1e-6);
  EXPECT_FLOAT_EQ(loss_of("L1", t2({0.1f, -0.3f}, 2), t2({0, 0}, 2)), 0.2f);
  // The squared error 4 of the second column ends up as 20, while the 9 in the third column adds
  // nothing: this loss reads the first two columns only.
  EXPECT_FLOAT_EQ(loss_of("MSE_LAI_FPAR", t2({0, 2, 9}, 3), t2({0, 0, 0}, 3)), 20.0f);
  // One output column: the FPAR column does not exist.
  EXPECT_EQ(error_of<core::IndexError>([&] { loss_of("MSE_LAI_FPAR", t2({1, 2}, 1), t2({0, 0}, 1)); }),
            "index 1 is out of bounds for dimension 1 with size 1");
  const torch::Tensor p = t2({1, 2, 3, 4}, 2), t = t2({2, 1, 3, 5}, 2);
  SAMLoss sam;
  // The angle enters with weight 0.01 beside the squared error, which is (1 + 0.5) / 2 = 0.75 for
  // these two rows.
  EXPECT_NEAR(loss_of("MSE_SAM", p, t), criterion_mse(p, t).item<float>() + 0.01 * sam->forward(p, t).item<float>(),
              1e-6);
  EXPECT_FLOAT_EQ(loss_of("SAM", p, t), sam->forward(p, t).item<float>());
  EXPECT_FLOAT_EQ(loss_of("S2_SR", p, t), criterion_mse(p, t).item<float>());
  const torch::Tensor w = torch::ones({2});
  // Unit weights reduce the weighted loss to the plain mean squared error, which isolates the
  // weighting from the rest of the formula.
  EXPECT_FLOAT_EQ(select_loss("MSE_RRMSE", w).compute_loss(p, t).item<float>(), (p - t).pow(2).mean().item<float>());
  // Names are matched exactly: neither case nor a leading blank is forgiven, and RMSE is not taken
  // for a near neighbour.
  for (const char* bad : {"mse", " MSE", "RMSE"}) {
    EXPECT_NE(error_of<core::ValueError>([&] { select_loss(bad, std::nullopt); }).find("Unknown loss_type"),
              std::string::npos);
  }
}

TEST(GpuLosses, RrmseWeights) {
  core::NdArray<float> v({2, 4}, 0.5f);
  encoder::ValueArray values(v);
  core::NdArray<bool> mask({2}, true);
  // One range pair serves all four bands. The stored 0.5 is turned back into physical units first,
  // 0.5 * 10000 = 5000, and the band power is the mean of its square. Bands of equal power get
  // equal weights of 1.
  const RrmseWeights w = rrmse_weights(values, mask, core::Json::array({0, 10000}), false, false);
  for (double x : w.weights) EXPECT_DOUBLE_EQ(x, 1.0);
  EXPECT_DOUBLE_EQ(w.band_power[0], 5000.0 * 5000.0);
  // Once ranges are given per band their number must match the value columns; three pairs against
  // four columns are refused.
  EXPECT_EQ(error_of<core::ValueError>([&] {
              rrmse_weights(values, mask, core::Json::array({{0, 1}, {0, 2}, {0, 3}}), false, false);
            }),
            "MSE_RRMSE output dimension does not match band data ranges");
  EXPECT_EQ(error_of<core::ValueError>([&] { rrmse_weights(values, mask, core::Json::array({0, 1}), true, false); }),
            "MSE_RRMSE is not supported together with use_log");
}

TEST(GpuSamplers, StridesAndWalks) {
  // Lengths up to 2, including zero and negative ones, have no useful stride other than 1, so the
  // function must return it without searching.
  for (std::int64_t nn : {-3, 0, 1, 2}) EXPECT_EQ(rand_coprime_stride(nn), 1);
  // The stride is drawn at random, so one call proves little. For 4 and 6 the only coprime strides
  // above 1 are 3 and 5, which makes the result certain there; for 10 several are allowed.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rand_coprime_stride(4), 3);
    EXPECT_EQ(rand_coprime_stride(6), 5);
    const std::int64_t s = rand_coprime_stride(10);
    EXPECT_TRUE(s == 3 || s == 7 || s == 9 || s == 1) << s;
  }
  // The worked walk: offset 3, stride 7 over 10 entries.
  std::vector<std::int64_t> walk;
  // A stride coprime to the length visits each entry once before repeating: 3, then (3 + 7) % 10 =
  // 0, then 7, and so on through all ten.
  for (std::int64_t k = 0; k < 10; ++k) walk.push_back(walk_index(3, k, 7, 10));
  EXPECT_EQ(walk, (std::vector<std::int64_t>{3, 0, 7, 4, 1, 8, 5, 2, 9, 6}));
  // Beyond 3e9 positions k * stride no longer fits 64 bits; the index stays exact.
  const std::int64_t n = 5000000000LL;
  // The product is about 2.5e19, above the 64-bit limit of about 9.2e18, so the expected value is
  // computed in 128 bits. Modulo n the factors are -1 and -3, so the index is 1 + 3 = 4.
  EXPECT_EQ(walk_index(1, n - 1, n - 3, n), (1 + static_cast<__int128>(n - 1) * (n - 3)) % n);
}

TEST(GpuSamplers, StandardSamplerCoversEveryValidPositionPerCycle) {
  core::NdArray<float> values({12, 1});
  // Each value equals its own position, so a drawn target tells which position it came from.
  for (int i = 0; i < 12; ++i) values[i] = static_cast<float>(i);
  core::NdArray<bool> mask({12}, true);
  // Three of twelve positions are masked out, which leaves the nine of one cycle.
  for (int i : {1, 5, 6}) mask[i] = false;
  core::NdArray<float> xyz({6, 2}, 0.25f);
  StandardSampler sampler(encoder::ValueArray(values), mask, xyz, torch::tensor({0.0f, 1.0f}), 6, 12);
  // A multiset keeps repeats, so a position drawn twice within the cycle fails the comparison just
  // as a missing one does.
  std::multiset<int> seen;
  for (int call = 0; call < 3; ++call) {  // 4 + 4 + 1 samples make one cycle of 9
    // The third call returns one row, not four: a batch ends at the end of the cycle and does not
    // wrap into the next. Code that uses the sampler must take the row count from the batch.
    const Batch b = sampler(4);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.coords.size(1), 3);
    for (std::int64_t r = 0; r < b.targets.size(0); ++r) {
      const int p = static_cast<int>(b.targets[r][0].item<float>());
      seen.insert(p);
      // The third coordinate is the time. Six spatial rows serve two frames, so positions 6 to 11
      // belong to the second time, 1.0.
      EXPECT_FLOAT_EQ(b.coords[r][2].item<float>(), p >= 6 ? 1.0f : 0.0f);
    }
  }
  EXPECT_EQ(seen, (std::multiset<int>{0, 2, 3, 4, 7, 8, 9, 10, 11}));
  EXPECT_EQ(sampler(100).targets.size(0), 9);  // a new full cycle
  core::NdArray<bool> none({12}, false);
  StandardSampler empty(encoder::ValueArray(values), none, xyz, torch::tensor({0.0f, 1.0f}), 6, 12);
  // A mask without a valid position yields an empty batch, which callers have to test for before
  // they use its tensors.
  EXPECT_TRUE(empty(4).empty());
}

TEST(GpuSamplers, CumulativeDrawAndRowErrors) {
  torch::manual_seed(7);
  // The argument holds running sums, not weights: {1, 4} stands for weights 1 and 3, so index 1 is
  // drawn with probability 3 / 4. As the indices are 0 and 1, their mean is that share. At 4000
  // draws the standard deviation is about 0.007, so the tolerance of 0.03 is wide.
  const torch::Tensor idx = cumulative_draw(torch::tensor({1.0f, 4.0f}), 4000);
  const double share = idx.to(torch::kFloat64).mean().item<double>();
  EXPECT_NEAR(share, 0.75, 0.03);
  const float nan = std::nanf("");
  const torch::Tensor e = row_errors(t2({3, 1, 7, 7, 0}, 5), t2({0, 0, nan, nan, 0}, 5));
  EXPECT_FLOAT_EQ(e[0].item<float>(), 10.0f / 3);  // (9 + 1 + 0) over the three finite targets
}

TEST(GpuFit, InMemoryTrainingLowersTheError) {
  test::QuietBars quiet;
  auto c = test::cpu_compressor();
  test::set_cube(*c, 3, 8, 8, 1);
  // Data first, then the model, then fit: the other fit tests keep this order as well.
  test::captured_stdout([&] {
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
  });
  std::optional<core::Json> before;
  // Measured on the untrained model, as the baseline for the comparison at the end.
  test::captured_stdout([&] { before = c->compute_quality_metrics(); });
  bool ok = false;
  const std::string out = test::captured_stdout(
      [&] { ok = c->fit_tcnn({.epochs = 1, .batch_size = 64, .lr = 0.02, .lr_hash = 0.05, .importance_sampling = true}); });
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("Training Start: epochs=1, LR_hash=0.05 / LR_mlp=0.02 (Device: cpu)"), std::string::npos);
  EXPECT_NE(out.find("[Mode: In-Memory] Loading all data to device (cpu)..."), std::string::npos);
  EXPECT_NE(out.find("  [importance] ON: uniform warmup"), std::string::npos);
  EXPECT_NE(out.find("Training Done."), std::string::npos);
  // The steps actually taken must match the printed uniform budget; the extra importance steps are
  // not counted in it.
  EXPECT_EQ(c->trained_uniform_steps, uniform_budget(out));
  // The cube has 3 * 8 * 8 = 192 positions, far below the million samples from which one pass per
  // epoch suffices. The data is therefore repeated until the single epoch holds at least 2005
  // steps.
  EXPECT_GE(c->trained_uniform_steps, 2005);
  std::optional<core::Json> after;
  test::captured_stdout([&] { after = c->compute_quality_metrics(); });
  ASSERT_TRUE(before && after);
  EXPECT_LT((*after)["bands"][0]["rmse"].get<double>(), (*before)["bands"][0]["rmse"].get<double>() * 0.5);
}

// Rates no trainer gives a meaning to, and a value range single precision
// does not hold (an undeclared float32 fill), stop fit before its first step.
TEST(GpuFit, WhatNoTrainingCanUseIsRefusedBeforeTheFirstStep) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    FitOptions options;
    float fill;  // 0: none
    std::string message;
  };
  for (const Case& k : std::vector<Case>{
           {{.epochs = 1, .lr = -1.0}, 0.0f, "lr must be a finite number of at least 0, not -1.0"},
           {{.epochs = 1, .lr = nan}, 0.0f, "lr must be a finite number of at least 0, not nan"},
           {{.epochs = 1, .lr = 0.01, .lr_hash = -1.0}, 0.0f, "lr_hash must be a finite number of at least 0, not -1.0"},
           {{.epochs = 1}, -std::numeric_limits<float>::max(),
            "band 0's range [-3.4028235e+38, "}}) {
    auto c = test::cpu_compressor();
    test::set_cube(*c, 2, 4, 4, 1);
    // A single cell is enough, because the band's range is taken from its smallest and largest
    // value.
    if (k.fill != 0.0f) c->volume.f32()(1, 0, 0, 0) = k.fill;
    std::string err;
    const std::string out = test::captured_stdout([&] {
      c->prepare_training_data_optimized();
      c->build_qorv_model(test::tiny_model());
      // Only fit runs inside error_of, so a refusal already raised by the preparation or the model
      // build would not pass for the expected one.
      err = error_of<core::ValueError>([&] { c->fit_tcnn(k.options); });
    });
    // Compares the beginning only, since the range message goes on with the upper end and the
    // advice checked next.
    EXPECT_EQ(err.substr(0, k.message.size()), k.message) << err;
    if (k.fill != 0.0f) EXPECT_NE(err.find("nothing is trained: declare such values as the files' no-data"), std::string::npos);
    // The start line must be absent, which shows that the refusal came before training was
    // announced.
    EXPECT_EQ(out.find("Training Start"), std::string::npos) << out;
  }
}

TEST(GpuFit, NoValidSampleSkipsTraining) {
  auto c = test::cpu_compressor();
  test::set_cube(*c, 1, 2, 2, 1);
  // True marks a missing value here, the reverse of cpu_mask, where true marks a valid one. It has
  // to be set before the preparation, which derives the valid samples from it.
  c->nodata_mask_vol = core::NdArray<bool>({1, 2, 2}, true);
  // Starts as true so that the false below can only come from fit, which reports an empty data set
  // by its return value and not by throwing.
  bool ok = true;
  const std::string out = test::captured_stdout([&] {
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
    ok = c->fit_tcnn({.epochs = 1});
  });
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("Warning: No valid pixels found! Skipping training."), std::string::npos);
}

TEST(GpuFit, StreamingThroughTheProducerThread) {
  test::QuietBars quiet;
  // With a cutoff of 0 GB even this tiny cube is too large for the in-memory mode. The variable
  // must stay set until fit has made its choice, so the guard lives to the end of the test.
  core::ScopedEnv cutoff("PYQORV_STREAM_THRESHOLD_GB", "0");
  auto c = test::cpu_compressor();
  test::set_cube(*c, 2, 6, 6, 1);
  bool ok = false;
  const std::string out = test::captured_stdout([&] {
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
    // A warm-up share of 0 turns importance sampling on from the first step, so the whole run
    // draws by error within each streamed pool.
    ok = c->fit_tcnn({.epochs = 1, .batch_size = 4096, .early_stop = true, .early_stop_patience = 1,
                      .early_stop_warmup_epochs = 0, .importance_sampling = true, .imp_warmup_frac = 0.0});
  });
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("  [router] in-memory cutoff 0.0 GB"), std::string::npos);
  // Fifty batches of 4096 would be 204800 rows; the super batch does not go below 4194304.
  EXPECT_NE(out.find("[Mode: Threaded Streaming] Double-Buffering Enabled.\n -> Super Batch Size: 4194304"),
            std::string::npos);
  EXPECT_NE(out.find("[importance] ON (streaming, per-pool): uniform warmup 0 steps (0%), then error^1.0"),
            std::string::npos);
}

TEST(GpuFit, ProducerThatFindsNothingEndsTheRun) {
  test::QuietBars quiet;
  core::ScopedEnv cutoff("PYQORV_STREAM_THRESHOLD_GB", "0");
  auto c = test::cpu_compressor();
  test::set_cube(*c, 1, 2, 2, 1);
  test::captured_stdout([&] {
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
  });
  // Replaced after the preparation, which would otherwise build the mask from the cube again. It
  // needs one entry for each of the 1 * 2 * 2 positions.
  c->cpu_mask = core::NdArray<bool>({4}, false);  // counted as valid below, but nothing to draw
  std::string err;
  const std::string out = test::captured_stdout(
      [&] { err = error_of<core::RuntimeError>([&] { c->fit_tcnn({.epochs = 1, .force_zero_training = true}); }); });
  // The failure happens on the producer thread, where the caller cannot catch it. It is printed
  // there, and fit then throws on the calling thread instead of waiting for batches that never
  // come.
  EXPECT_NE(err.find("the batch producer stopped"), std::string::npos) << err;
  EXPECT_NE(out.find("Producer Thread Error: "), std::string::npos);
}

TEST(GpuFit, OutOfMemoryFallsBackWithoutRestartingTheBudget) {
  test::QuietBars quiet;
  auto fake = std::make_shared<test::FakeDevice>();
  // The count covers every copy the fake device sees, so a change in how many tensors are loaded
  // up front moves the failing step and this sum with it.
  fake->fail_on_copy = 4 + 10;  // four data copies, then the tenth batch index copy
  auto c = test::cpu_compressor("float32", fake);
  test::set_cube(*c, 2, 6, 6, 1);
  bool ok = false;
  const std::string out = test::captured_stdout([&] {
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
    ok = c->fit_tcnn({.epochs = 1, .batch_size = 4096});
  });
  EXPECT_TRUE(ok);
  const auto oom = out.find("OOM in in-memory mode! Falling back to Streaming...");
  // Asserted, not just expected, because the next search starts from this position and so proves
  // that streaming began after the failure.
  ASSERT_NE(oom, std::string::npos);
  EXPECT_NE(out.find("[Mode: Threaded Streaming]", oom), std::string::npos);
  // A fallback that started again from zero would take more steps than the one budget printed.
  EXPECT_EQ(c->trained_uniform_steps, uniform_budget(out));  // 10 in memory, the rest streamed
}

TEST(GpuFit, StreamingSourceTrainsFromItsTimeChunkPool) {
  test::QuietBars quiet;
  test::TempDir dir;
  test::ZarrSpec spec;
  spec.times.clear();
  for (int t = 0; t < 30; ++t) spec.times.push_back(t);
  spec.lats = {50.0, 49.9, 49.8, 49.7};
  spec.lons = {10.0, 10.1, 10.2, 10.3, 10.4};
  test::ZarrVar var;
  var.type = GDT_Float32;
  // The values lie between 10 and 30, well inside the declared range of 0 to 40, so the range
  // printed by the preparation can only be the declared one.
  for (int i = 0; i < 30 * 4 * 5; ++i) var.values.push_back(20.0 + 10.0 * std::sin(0.1 * i));
  spec.vars = {var};
  const std::string store = dir.str("s.zarr");
  test::write_zarr(store, spec);

  auto c = test::cpu_compressor();
  bool ok = false;
  const std::string out = test::captured_stdout([&] {
    c->load_dataset_zarr_streaming(store, {.valid_range = encoder::ValueRange{0.0, 40.0}});
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model());
    ok = c->fit_tcnn({.epochs = 1, .batch_size = 64});
  });
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("    Band 0: Range [0.0000, 40.0000] (from input_valid_range)"), std::string::npos);
  // The source alone decides here: the cutoff variable is not set, and the cube is tiny.
  EXPECT_NE(out.find("Force Streaming Mode: zarr_streaming source detected."), std::string::npos);
  // 30 frames in chunks of 24: one chunk; the trailing six frames never enter a pool.
  std::vector<std::int64_t> first(24);
  std::iota(first.begin(), first.end(), 0);
  EXPECT_EQ(c->streaming_pool_time_indices, first);
  // The full value array is never built for such a source; training sees only the pool of its
  // chosen frames.
  EXPECT_FALSE(c->cpu_values);
  test::TempDir out_dir;
  EXPECT_EQ(error_of<core::NotImplementedError>([&] {
              test::captured_stdout(
                  [&] { c->save_qorv((out_dir / "s.qorv").string(), {.save_residuals = true}); });
            }),
            "save_residuals is not yet supported in zarr_streaming mode (would require streaming the full archive a "
            "second time).");
  // The refusal must come before anything is written, so no partial container is left behind.
  EXPECT_FALSE(std::filesystem::exists(out_dir / "s.qorv"));
}
