// Band-wise relative-error loss weights.
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/batches/loss_weights.hpp"

namespace qorv::encoder {
namespace {

// Nests each pair in an outer array, so even one row gives [[lo, hi]]. The flat [lo, hi] form that
// serves every output has to be built by hand, as PowerWeightsAndScale does for its single pair.
core::Json pairs(std::initializer_list<std::pair<double, double>> rows) {
  core::Json j = core::Json::array();
  for (const auto& [lo, hi] : rows) j.push_back(core::Json::array({lo, hi}));
  return j;
}

// The 0.0 start value makes accumulate sum in double; a float start would round at each addition.
double mean(const std::vector<float>& w) { return std::accumulate(w.begin(), w.end(), 0.0) / static_cast<double>(w.size()); }

TEST(LossWeights, PowerWeightsAndScale) {
  // Two bands; band two holds 1000 times band one in physical units.
  core::NdArray<float> v({3, 2});
  const float fractions[] = {0.2f, 0.5f, 0.8f};
  for (int p = 0; p < 3; ++p) v(p, 0) = v(p, 1) = fractions[p];
  const std::vector<std::int64_t> all = {0, 1, 2};
  // Power is the squared range width times the mean square: 0.93 / 3 = 0.31 for band one and 1e6 *
  // 0.31 for band two. Width squared over power is 1 / 0.31 = 3.23 for both, so after scaling to
  // mean 1 both weights are 1. relative_scale is that 3.23.
  const auto r = native_rrmse_loss_weights(ValueArray(v), all, pairs({{0, 1}, {0, 1000}}));
  EXPECT_NEAR(r.weights[0], 1.0f, 1e-6);
  EXPECT_NEAR(r.weights[1], 1.0f, 1e-6);
  EXPECT_NEAR(r.band_power[0], (0.04 + 0.25 + 0.64) / 3, 1e-7);
  EXPECT_NEAR(r.band_power[1], 1e6 * (0.04 + 0.25 + 0.64) / 3, 1e-1);
  EXPECT_NEAR(r.relative_scale, 1.0 / ((0.04 + 0.25 + 0.64) / 3), 1e-5);

  // No counted sample: every power is the floor, weights follow scale^2.
  const auto empty = native_rrmse_loss_weights(ValueArray(v), std::vector<std::int64_t>{}, pairs({{0, 1}, {0, 3}}));
  // With both powers at 1e-4 the raw weights are 1 / 1e-4 = 1e4 and 9 / 1e-4 = 9e4. Their mean is
  // 5e4, which gives 0.2 and 1.8.
  EXPECT_EQ(empty.band_power, (std::vector<double>{1e-4, 1e-4}));
  EXPECT_NEAR(empty.weights[0], 0.2f, 1e-6);
  EXPECT_NEAR(empty.weights[1], 1.8f, 1e-6);

  // A single pair serves every output; a flat band gets weight 0 and the
  // others keep mean 1 over all outputs.
  const auto single = native_rrmse_loss_weights(ValueArray(v), all, core::Json::array({0.0, 2.0}));
  EXPECT_EQ(single.weights.size(), 2u);
  const auto flat = native_rrmse_loss_weights(ValueArray(v), all, pairs({{5, 5}, {0, 1}}));
  EXPECT_EQ(flat.weights[0], 0.0f);
  EXPECT_NEAR(mean(flat.weights), 1.0, 1e-6);
}

TEST(LossWeights, BlockOutputsTakeBandModuloRanges) {
  // Block (2, 2) with three bands: 12 outputs, output k uses band k mod 3.
  core::NdArray<float> v({2, 12}, 0.5f);
  // 0.5 is exact in float16, so the half-precision input costs no accuracy: the third band's power
  // is 4^2 * 0.25 = 4.
  const auto r = native_rrmse_loss_weights(ValueArray(v.astype<core::float16>()), std::vector<std::int64_t>{0, 1},
                                           pairs({{0, 1}, {0, 2}, {0, 4}}));
  ASSERT_EQ(r.weights.size(), 12u);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(r.weights[static_cast<std::size_t>(k)], r.weights[static_cast<std::size_t>(k % 3)]);
  EXPECT_NEAR(r.band_power[2], 4.0, 1e-9);
  try {
    // Five ranges cannot be dealt out evenly over 12 outputs (12 mod 5 = 2), while three ranges
    // divide them into four full rounds.
    native_rrmse_loss_weights(ValueArray(v), std::vector<std::int64_t>{0}, pairs({{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}));
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "MSE_RRMSE output dimension does not match band data ranges");
  }
}

TEST(LossWeights, Refusals) {
  core::NdArray<float> v({2, 1}, 0.5f);
  const std::vector<std::int64_t> all = {0, 1};
  try {
    native_rrmse_loss_weights(ValueArray(v), all, pairs({{0, 1}}), true);
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "MSE_RRMSE is not supported together with use_log");
  }
  // Every range empty (or not finite): the weights would all be NaN.
  EXPECT_THROW(native_rrmse_loss_weights(ValueArray(v), all, pairs({{3, 3}})), core::ValueError);
  EXPECT_THROW(native_rrmse_loss_weights(ValueArray(v), all, pairs({{0, INFINITY}})), core::ValueError);
  // Rows are 0 and 1, so sample index 2 is one past the end.
  EXPECT_THROW(native_rrmse_loss_weights(ValueArray(v), std::vector<std::int64_t>{2}, pairs({{0, 1}})),
               core::IndexError);
  EXPECT_THROW(native_rrmse_loss_weights(ValueArray(v), all, core::Json::array({1.0})), core::IndexError);
}

TEST(LossWeights, MissingTargetsDoNotPoisonTheWeights) {
  core::NdArray<float> v({3, 2}, 0.5f);
  v(1, 0) = std::nanf("");
  const auto r = native_rrmse_loss_weights(ValueArray(v), std::vector<std::int64_t>{0, 1, 2}, pairs({{0, 2}, {0, 2}}));
  EXPECT_TRUE(std::isfinite(r.weights[0]));
  // The missing value leaves both the sum and the count: 2^2 * (0.25 + 0.25) / 2 = 1. Dividing by
  // all three samples would give 0.67 instead.
  EXPECT_DOUBLE_EQ(r.band_power[0], 1.0);
  EXPECT_DOUBLE_EQ(r.band_power[1], 1.0);
  EXPECT_NEAR(r.weights[0], 1.0f, 1e-6);
}

}  // namespace
}  // namespace qorv::encoder
