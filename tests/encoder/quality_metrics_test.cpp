// Quality metrics: the record, frame choice, position sampling, the sampled
// in-memory metrics and the streaming metrics.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/field_fixtures.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/quality/quality_metrics.hpp"

namespace qorv::encoder {
namespace {

using core::Json;
using core::ScopedEnv;

// Sums become a record by division by the count: an sse of 9 over 1 gives an rmse of 3. A count of
// zero or less yields no record, so nothing is divided by zero. A positive count without bands
// still yields a record, with an empty array.
TEST(QualityMetrics, FinalizeRecord) {
  const std::vector<double> sse{4.0, 9.0}, sae{2.0, 3.0}, mx{1.5, 2.5};
  EXPECT_EQ(core::dumps(*finalize_metrics(sse, sae, mx, 1, "model")),
            R"({"unit": "physical", "source": "model", "n_valid": 1, "bands": [{"rmse": 2.0, "mae": 2.0, "max": 1.5}, )"
            R"({"rmse": 3.0, "mae": 3.0, "max": 2.5}]})");
  EXPECT_FALSE(finalize_metrics(sse, sae, mx, 0, "model"));
  EXPECT_FALSE(finalize_metrics(sse, sae, mx, -5, "model"));
  EXPECT_EQ((*finalize_metrics(sse, sae, mx, 12.0, "x"))["n_valid"], 12);
  EXPECT_EQ((*finalize_metrics({}, {}, {}, 3, "x"))["bands"], Json::array());

  // Errors of 1e-300 square to 0 in double: the RMSE is never read below
  // the MAE it bounds, in either record form.
  const std::vector<double> tiny_sse{0.0}, tiny_sae{2.9e-300}, tiny_max{1.6e-300}, n{2.0};
  // The MAE is 2.9e-300 / 2 = 1.45e-300 while the root of the zero sum is 0, so the RMSE is raised
  // to the MAE.
  EXPECT_EQ((*finalize_metrics(tiny_sse, tiny_sae, tiny_max, 2, "x"))["bands"][0]["rmse"], 1.45e-300);
  // This form takes one count per band instead of a single count for the record.
  EXPECT_EQ((*finalize_band_metrics(tiny_sse, tiny_sae, tiny_max, n, "x"))["bands"][0]["rmse"], 1.45e-300);
}

// Frame i lies at i times the step (n - 1) / (k - 1), rounded half to even, so the first and last
// frames are kept when two or more are asked for. Three of 4 gives 0, 1.5 -> 2 and 3. Asking for
// more frames than exist returns each one once.
TEST(QualityMetrics, EvenlySpacedFrames) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(evenly_spaced_frames(24, 100), (V{0, 4, 9, 13, 17, 22, 26, 30, 34, 39, 43, 47, 52, 56, 60, 65, 69, 73, 77,
                                              82, 86, 90, 95, 99}));
  EXPECT_EQ(evenly_spaced_frames(3, 4), (V{0, 2, 3}));
  EXPECT_EQ(evenly_spaced_frames(3, 6), (V{0, 2, 5}));
  EXPECT_EQ(evenly_spaced_frames(4, 10), (V{0, 3, 6, 9}));
  // Exact arithmetic gives 11 x 25 / 22 = 12.5, which rounds to 12, and 21 x 34 / 28 = 25.5, which
  // rounds to 26. The expected 13 and 25 rest on dividing for the step first; multiplying before
  // dividing would change both frames.
  EXPECT_EQ(evenly_spaced_frames(23, 26)[11], 13);  // 12.500000000000002 in doubles
  EXPECT_EQ(evenly_spaced_frames(29, 35)[21], 25);  // 25.499999999999996
  EXPECT_EQ(evenly_spaced_frames(1, 50), (V{0}));
  EXPECT_EQ(evenly_spaced_frames(9, 3), (V{0, 1, 2}));
  EXPECT_TRUE(evenly_spaced_frames(0, 5).empty());
  EXPECT_TRUE(evenly_spaced_frames(5, 0).empty());
  EXPECT_THROW(evenly_spaced_frames(-1, 5), core::ValueError);
}

// Sample i is entry floor(i x n / limit) in the list of n valid positions. Six positions with
// limit 4 give 0, 1.5, 3 and 4.5, hence 0, 1, 3, 4. Unlike the frame choice, this rounds down and
// need not reach the last entry.
TEST(QualityMetrics, PositionSampling) {
  const auto flags = [](std::vector<int> v) {
    // A span owns nothing, so the arrays stay in a static vector that outlives each call. When the
    // vector grows it moves the pointers, not the arrays, and earlier spans stay valid.
    // std::vector<bool> packs its bits and could not back a span of bool.
    static std::vector<std::unique_ptr<bool[]>> keep;
    keep.emplace_back(new bool[v.size()]);
    for (std::size_t i = 0; i < v.size(); ++i) keep.back()[i] = v[i] != 0;
    return std::span<const bool>(keep.back().get(), v.size());
  };
  using V = std::vector<std::int64_t>;
  // 10 valid positions, limit 4: list indices 0, 2, 5, 7.
  EXPECT_EQ(sample_positions(flags({1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1}), 4), (V{0, 3, 7, 9}));
  EXPECT_EQ(sample_positions(flags({1, 1, 1, 1, 1, 1}), 4), (V{0, 1, 3, 4}));
  EXPECT_EQ(sample_positions(flags({0, 1, 0, 1}), 1), (V{1}));
  // A limit above the number of valid positions returns them all, as positions 1 and 3, not as
  // list indices 0 and 1.
  EXPECT_EQ(sample_positions(flags({0, 1, 0, 1}), 9), (V{1, 3}));
  EXPECT_TRUE(sample_positions(flags({0, 0}), 9).empty());
}

// Two bands, three pixels with errors (1, 3), (2, 4) and (2, NaN).
TEST(QualityMetrics, SampledRecordCountsEachBand) {
  test::FieldCube cube(1, 1, 3, 2);
  const float e[3][2] = {{1, 3}, {2, 4}, {2, NAN}};
  // The stand-in model predicts 0, so each error is the target itself.
  for (int x = 0; x < 3; ++x)
    for (int c = 0; c < 2; ++c) cube.at(0, 0, x, c) = e[x][c];
  const auto r = quality_metrics_in_memory(cube.field(), 24, 1048576);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source"], "sampled(1 frame, up to 1048576 spatial queries/frame)");
  // The pixel with a NaN band still counts here through its other band, so the record says 3 where
  // band 1 says 2.
  EXPECT_EQ((*r)["n_valid"], 3);
  EXPECT_DOUBLE_EQ((*r)["bands"][0]["rmse"].get<double>(), std::sqrt(3.0));
  EXPECT_DOUBLE_EQ((*r)["bands"][0]["mae"].get<double>(), 5.0 / 3.0);
  EXPECT_EQ((*r)["bands"][0]["n_valid"], 3);
  // (9 + 16) / 2 = 12.5: the NaN is left out of both the sum and the divisor.
  EXPECT_DOUBLE_EQ((*r)["bands"][1]["rmse"].get<double>(), std::sqrt(12.5));
  EXPECT_EQ((*r)["bands"][1]["max"].get<double>(), 4.0);
  EXPECT_EQ((*r)["bands"][1]["n_valid"], 2);
}

TEST(QualityMetrics, WholeFramesWithBandCounts) {
  // T = 6, three frames asked: 0, 2.5 -> 2 (half to even) and 5.
  test::FieldCube cube(6, 50, 50, 2);
  cube.at(5, 49, 49, 0) = 1.0f;
  // The NaN sits in frame 2, so the 7499 below also proves that 2.5 went to frame 2 and not to
  // frame 3.
  cube.at(2, 0, 0, 1) = NAN;
  ScopedEnv per_frame("PYQORV_NATIVE_QUALITY_SAMPLES_PER_FRAME", "64");  // not a limit here
  const auto r = quality_metrics_in_memory(cube.field(), 3, 1000, {.whole_frames = true});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source"], "sampled(3f)");
  EXPECT_EQ((*r)["bands"][0]["n_valid"], 7500);
  EXPECT_EQ((*r)["bands"][1]["n_valid"], 7499);
  // With whole frames the total adds up the bands, 7500 + 7499; the sampled record above counts
  // pixels instead.
  EXPECT_EQ((*r)["n_valid"], 14999);
  // Under a limit of 64 the last sampled position would be floor(63 x 2500 / 64) = 2460, and this
  // value at 2499 would be missed.
  EXPECT_EQ((*r)["bands"][0]["max"].get<double>(), 1.0);  // the last position of frame 5
  EXPECT_EQ((*quality_metrics_in_memory(cube.field(), 1, 1000, {.whole_frames = true}))["source"], "sampled(1f)");
}

TEST(QualityMetrics, SampledLimitsAndBatches) {
  test::FieldCube cube(6, 50, 50, 1);
  cube.at(5, 0, 0, 0) = 1.0f;
  {
    ScopedEnv per_frame("PYQORV_NATIVE_QUALITY_SAMPLES_PER_FRAME", " 64 ");
    const auto r = quality_metrics_in_memory(cube.field(), 3, 1000);
    EXPECT_EQ((*r)["source"], "sampled(3 frames, up to 64 spatial queries/frame)");
    // 3 frames x 64 positions.
    EXPECT_EQ((*r)["n_valid"], 192);
    EXPECT_EQ((*r)["bands"][0]["max"].get<double>(), 1.0);  // position 0 is always sampled
  }
  // Reset so that the calls made in the block above are not counted.
  cube.forward_calls = 0;
  quality_metrics_in_memory(cube.field(), 1, 1000);
  EXPECT_EQ(cube.forward_calls, 3);  // 2500 positions: 1000, 1000, 500
  for (const char* bad : {"0", "-5"}) {
    ScopedEnv per_frame("PYQORV_NATIVE_QUALITY_SAMPLES_PER_FRAME", bad);
    try {
      quality_metrics_in_memory(cube.field(), 3, 1000);
      FAIL();
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "PYQORV_NATIVE_QUALITY_SAMPLES_PER_FRAME must be positive");
    }
  }
  for (const char* bad : {"1.5", ""}) {
    ScopedEnv batch_cap("PYQORV_NATIVE_QUALITY_BATCH_MAX", bad);
    EXPECT_THROW(quality_metrics_in_memory(cube.field(), 3, 1000), core::ValueError);
  }
  EXPECT_THROW(quality_metrics_in_memory(cube.field(), 3, 0), core::ValueError);
  EXPECT_THROW(quality_metrics_in_memory(cube.field(), -1, 10), core::ValueError);
  // Zero frames is a legal request that yields no record, whereas a negative frame count or a
  // batch of zero is an error.
  EXPECT_FALSE(quality_metrics_in_memory(cube.field(), 0, 10));
}

TEST(QualityMetrics, StreamingWholeFrames) {
  // 5 x 5 pixels in 2 x 2 blocks: 36 slots a frame, 25 of them inside.
  test::FieldCube cube(2, 5, 5, 1, 2, 2, false);
  // This pixel is the one inside slot of the corner block, so losing partly filled blocks would
  // lose the maximum.
  cube.at(1, 4, 4, 0) = 3.0f;
  cube.at(0, 2, 2, 0) = NAN;
  const auto r = quality_metrics_streaming(cube.streaming(), 24, 1048576);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source"], "streaming-sampled(2 frames)");
  // 2 frames x 25 pixels less the NaN; the mean error divides by the same 49.
  EXPECT_EQ((*r)["n_valid"], 49);
  EXPECT_EQ((*r)["bands"][0]["max"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ((*r)["bands"][0]["mae"].get<double>(), 3.0 / 49);
  EXPECT_EQ((*quality_metrics_streaming(cube.streaming(), 1, 7))["source"], "streaming-sampled(1 frame)");
  EXPECT_FALSE(quality_metrics_streaming(cube.streaming(), 0, 7));
  EXPECT_THROW(quality_metrics_streaming(cube.streaming(), 2, 0), core::ValueError);
}

}  // namespace
}  // namespace qorv::encoder
