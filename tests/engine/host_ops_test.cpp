// The fused batch gather and the one-pixel residual filter.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "qorv/core/errors.hpp"
#include "qorv/engine/batch_gather.hpp"
#include "qorv/engine/residual_filter.hpp"

namespace qorv::engine {
namespace {

TEST(BatchGather, WritesTheUniformPassBatch) {
  // 2 frames of 3 positions, 2 channels; valid positions 1, 2, 4, 5.
  const std::vector<std::int64_t> valid = {1, 2, 4, 5};
  std::vector<float> values(12);
  std::iota(values.begin(), values.end(), 0.0f);
  const std::vector<float> spatial = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  const std::vector<float> times = {0.0f, 1.0f};
  std::vector<float> coords(3 * 5), targets(2 * 5);
  BatchGather gather(4);
  // Rows i take index (offset + (start + i) * stride) mod 4 = (1 + (2 + i) * 3) mod 4.
  gather.fill(valid, values, spatial, times, 3, 2, 3, 1, coords, targets);
  const std::int64_t expect_k[5] = {3, 2, 1, 0, 3};
  for (int i = 0; i < 5; ++i) {
    const std::int64_t p = valid[expect_k[i]];
    EXPECT_EQ(coords[3 * i], spatial[2 * (p % 3)]) << i;
    EXPECT_EQ(coords[3 * i + 1], spatial[2 * (p % 3) + 1]) << i;
    EXPECT_EQ(coords[3 * i + 2], times[p / 3]) << i;
    EXPECT_EQ(targets[2 * i], values[2 * p]) << i;
    EXPECT_EQ(targets[2 * i + 1], values[2 * p + 1]) << i;
  }
  // A position outside the arrays fails before anything is written.
  const std::vector<std::int64_t> bad = {1, 9};
  std::vector<float> untouched(15, -1.0f), t2(10, -1.0f);
  EXPECT_THROW(gather.fill(bad, values, spatial, times, 3, 0, 1, 0, untouched, t2), core::IndexError);
  EXPECT_EQ(untouched, std::vector<float>(15, -1.0f));
  std::vector<float> seven(7);
  EXPECT_THROW(gather.fill(valid, values, spatial, times, 3, 0, 1, 0, coords, seven), core::ValueError);
  // The strided index is exact past 2^64: (0 + 4 * 2^63) mod 3 = 2^65 mod 3 = 2,
  // where a wrapped 64-bit product would give 0.
  const std::vector<std::int64_t> three = {0, 1, 2};
  std::vector<float> c3(3), t3(2);
  gather.fill(three, values, spatial, times, 3, 4, std::uint64_t{1} << 63, 0, c3, t3);
  EXPECT_EQ(t3[0], values[2 * 2]);
  std::vector<float> none_c(3), none_t(2);
  EXPECT_THROW(gather.fill(std::vector<std::int64_t>{}, values, spatial, times, 3, 0, 1, 0, none_c, none_t),
               core::ValueError);
  // float16 targets are moved as they are.
  const std::vector<std::uint16_t> v16 = {10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61};
  std::vector<std::uint16_t> t16(2);
  std::vector<float> c1(3);
  gather.fill(valid, v16, spatial, times, 3, 0, 1, 2, c1, t16);
  EXPECT_EQ(t16, (std::vector<std::uint16_t>{50, 51}));  // valid[2] = 4
}

TEST(ResidualFilter, MatchesThePerBandRule) {
  // Thresholds [0.5, 0.1]; pixel 7 with [0.5, -0.05]: band 0 escapes.
  auto r = native_residual_filter_1x1(std::vector<std::int64_t>{7}, std::vector<float>{0.5f, -0.05f},
                                      std::vector<float>{0.5f, 0.1f});
  EXPECT_EQ(r.batch_indices, std::vector<std::int64_t>{14});
  EXPECT_EQ(r.batch_values, std::vector<float>{0.5f});
  EXPECT_DOUBLE_EQ(r.model_sse[0], 0.25);
  EXPECT_DOUBLE_EQ(r.model_sae[1], static_cast<double>(0.05f));
  EXPECT_DOUBLE_EQ(r.model_max[0], 0.5);
  EXPECT_EQ(r.residual_sse[0], 0.0);
  EXPECT_EQ(r.residual_max[0], 0.0);
  EXPECT_DOUBLE_EQ(r.residual_sse[1], static_cast<double>(0.05f) * static_cast<double>(0.05f));

  // Zero threshold: every value escapes, exact zeros included; NaN values
  // are neither counted nor outliers; order is by row, then band.
  r = native_residual_filter_1x1(std::vector<std::int64_t>{2, 5}, std::vector<float>{0.0f, NAN, -1.0f, 0.25f},
                                 std::vector<float>{0.0f, 1.0f});
  EXPECT_EQ(r.batch_indices, (std::vector<std::int64_t>{4, 10}));
  EXPECT_EQ(r.batch_values, (std::vector<float>{0.0f, -1.0f}));
  EXPECT_DOUBLE_EQ(r.model_sse[1], 0.0625);
  EXPECT_DOUBLE_EQ(r.residual_sae[1], 0.25);
  EXPECT_EQ(r.residual_sse[0], 0.0);
  EXPECT_THROW(native_residual_filter_1x1(std::vector<std::int64_t>{1}, std::vector<float>{1.0f},
                                          std::vector<float>{1.0f, 1.0f}),
               core::ValueError);
}

}  // namespace
}  // namespace qorv::engine
