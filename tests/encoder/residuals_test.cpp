// The residual passes: block-slot mapping, thresholds and physical units,
// outlier selection on every route, the statistics before and after
// correction, non-finite targets and the streaming pass.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/field_fixtures.hpp"
#include "support/test_helpers.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/quality/decoded_error.hpp"
#include "qorv/encoder/quality/residuals.hpp"
#include "qorv/encoder/sections/residual_section.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/engine/engine.hpp"

namespace qorv::encoder {
namespace {

using core::Json;
using core::ScopedEnv;

class Residuals : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override { core::ProgressBar::set_global_enabled(true); }

  template <typename F>
  static auto quiet(F&& f) {
    ::testing::internal::CaptureStdout();
    try {
      auto r = f();
      last_output() = ::testing::internal::GetCapturedStdout();
      return r;
    } catch (...) {
      last_output() = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  static std::string& last_output() {
    static std::string s;
    return s;
  }
};

TEST_F(Residuals, BlockSlotMapping) {
  // H = W = 5, 2 x 2 blocks: block 8 of frame 0 has only slot 0 inside.
  const core::NdArray<bool> no_mask;
  BlockGrid g{.bh = 2, .bw = 2, .height = 5, .width = 5, .grid_width = 3};
  std::vector<std::int64_t> frames{0}, blocks{8};
  SlotInfo s = block_slot_info(g, frames, blocks);
  EXPECT_EQ(std::vector<bool>(s.valid.begin(), s.valid.end()), (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(std::vector<std::int64_t>(s.pixel_index.begin(), s.pixel_index.end()),
            (std::vector<std::int64_t>{24, 25, 29, 30}));
  // A pixel mask decides inside the frame; a padding slot past its end reads
  // the last flag and stays invalid.
  core::NdArray<bool> mask({25}, true);
  mask[24] = false;
  g.pixel_mask = &mask;
  s = block_slot_info(g, frames, blocks);
  EXPECT_FALSE(s.valid[0]);
  EXPECT_EQ(block_slot_info(g, {}, {}).valid.shape(), (core::Shape{0, 4}));
  EXPECT_EQ(block_size_of(std::nullopt), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_THROW(block_size_of(Json::parse(R"({"block_size": [2]})")), core::ValueError);
}

TEST_F(Residuals, ThresholdVectorAndPhysicalUnits) {
  EXPECT_EQ(threshold_vector(0.005, 3), std::vector<float>(3, 0.005f));
  EXPECT_EQ(threshold_vector(Json::array({0.01}), 3), std::vector<float>(3, 0.01f));
  EXPECT_EQ(threshold_vector(Json::parse("[[0.01], [0.02], [0.03]]"), 3), (std::vector<float>{0.01f, 0.02f, 0.03f}));
  for (const char* bad : {"[0.01, 0.02]", "[]"}) {
    try {
      threshold_vector(Json::parse(bad), 3);
      FAIL() << bad;
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, 23), "residual threshold has ");
    }
  }
  std::vector<float> v{0.5f, 0.5f};
  PhysicalUnits(Json::parse("[[0, 10], [0, 100]]"), 2, 1, false, true).convert(v);
  EXPECT_EQ(v, (std::vector<float>{5.0f, 50.0f}));
  v = {0.5f, 0.5f};
  PhysicalUnits(Json::parse("[0, 10]"), 2, 1, false, true).convert(v);
  EXPECT_EQ(v, (std::vector<float>{5.0f, 5.0f}));
  v = {0.0f, 0.5f};
  PhysicalUnits(Json::parse("[[0, 2]]"), 1, 2, true, false).convert(v);
  volatile float one = 1.0f;  // the library's float expm1, not a folded constant
  EXPECT_EQ(v, (std::vector<float>{0.0f, std::expm1(static_cast<float>(one))}));
  EXPECT_THROW(PhysicalUnits(Json::parse("[0, 10]"), 1, 1, false, false), core::ValueError);
}

// Two bands, thresholds [0.5, 0.1], pixel 7 with errors [0.5, -0.05]: band 0
// escapes (|0.5| is not below 0.5) as index 14, band 1 stays.
TEST_F(Residuals, OnePixelSelectionOnBothRoutes) {
  for (const char* engine_switch : {"1", "0"}) {
    ScopedEnv env("PYQORV_RESIDUAL_ENGINE", engine_switch);
    test::FieldCube cube(1, 2, 4, 2);
    cube.at(0, 1, 3, 0) = 0.5f;
    cube.at(0, 1, 3, 1) = -0.05f;
    InMemoryField f = cube.field();
    f.engine = &engine::native_module();
    const ResidualPass p = quiet([&] { return residual_pass_in_memory(f, Json::array({0.5, 0.1}), 1048576); });
    EXPECT_EQ(p.track.indices, (std::vector<std::int64_t>{14}));
    EXPECT_EQ(p.track.values, (std::vector<float>{0.5f}));
    ASSERT_TRUE(p.base && p.resid);
    const double e1 = static_cast<double>(-0.05f);
    EXPECT_EQ((*p.base)["n_valid"], 8);
    EXPECT_DOUBLE_EQ((*p.base)["bands"][0]["rmse"].get<double>(), std::sqrt(0.25 / 8));
    EXPECT_DOUBLE_EQ((*p.base)["bands"][1]["max"].get<double>(), -e1);
    EXPECT_EQ((*p.resid)["bands"][0]["max"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ((*p.resid)["bands"][1]["mae"].get<double>(), -e1 / 8);
    EXPECT_EQ((*p.resid)["source"], "residual");
    EXPECT_EQ(last_output(), " -> Total Pixels to scan: 8\n -> Outlier escape track: 1 values (6.2500% of values)\n");
  }
}

// The values a pass leaves to the field are counted against the threshold
// the run asks for, which a selection may keep below: errors 0.3 and -0.2
// stay at a selection threshold of 0.5 and are past an asked 0.25 in band 1
// only. Without an asked threshold the selection one counts.
TEST_F(Residuals, ValuesLeftToTheFieldAreCountedAgainstTheAskedThreshold) {
  for (const char* engine_switch : {"1", "0"}) {
    SCOPED_TRACE(engine_switch);
    ScopedEnv env("PYQORV_RESIDUAL_ENGINE", engine_switch);
    test::FieldCube cube(1, 2, 4, 2);
    cube.at(0, 1, 3, 0) = 0.3f;
    cube.at(0, 0, 1, 1) = 0.3f;
    cube.at(0, 1, 2, 1) = 0.2f;
    InMemoryField f = cube.field();
    f.engine = &engine::native_module();
    ResidualPass p = quiet([&] { return residual_pass_in_memory(f, 0.5, 1048576, {}, Json::array({0.35, 0.25})); });
    EXPECT_TRUE(p.track.indices.empty());
    EXPECT_EQ(p.track.kept_past, (std::vector<std::int64_t>{0, 1}));
    ASSERT_EQ(p.track.kept_worst.size(), 2u);
    // The worst error is taken among the values whose bound passes the
    // asked threshold: none in band 0.
    EXPECT_EQ(p.track.kept_worst[0], 0.0);
    EXPECT_NEAR(p.track.kept_worst[1], 0.3, 1e-6);
    // The bound adds the allowance; the plain error does not.
    for (std::size_t c = 0; c < 2; ++c) EXPECT_GE(p.track.kept_error[c], p.track.kept_worst[c]);
    p = quiet([&] { return residual_pass_in_memory(f, 0.5, 1048576); });
    EXPECT_EQ(p.track.kept_past, (std::vector<std::int64_t>{0, 0}));
    p = quiet([&] { return residual_pass_streaming(cube.streaming(), 0.5, 16, 0.25); });
    EXPECT_EQ(p.track.kept_past, (std::vector<std::int64_t>{1, 1}));
  }
}

// Integers near 2e9, where float32 steps by 128: against the source's own
// values the field's exact 2e9 misses 2e9 + 30 by 30, a value the selection
// leaves (its float32 is 2e9), and 2e9 + 100 by 28 after its correction of
// 128. Both are past 0.005 from single precision, in either route and in
// the warning; the prepared targets alone (all 2e9 as loaded) show neither.
// One-pixel rows (engine filter or not) and 2 x 2 blocks alike.
TEST_F(Residuals, ValuesAreMeasuredAgainstTheSourcesOwn) {
  for (const auto& [engine_switch, block] : {std::pair{"1", 1}, {"0", 1}, {"1", 2}}) {
    SCOPED_TRACE(fmt::format("{} {}", engine_switch, block));
    ScopedEnv env("PYQORV_RESIDUAL_ENGINE", engine_switch);
    test::FieldCube cube(1, 2, 4, 1, block, block);
    cube.meta_info["data_range"] = Json::array({Json::array({2e9, 2e9 + 1.0})});
    SourceValues source{.values = core::NdArray<double>({1, 2, 4, 1}, 2e9)};
    source.values[3] = 2e9 + 30.0;
    source.values[6] = 2e9 + 100.0;
    InMemoryField f = cube.field();
    f.engine = &engine::native_module();
    const ResidualPass blind = quiet([&] { return residual_pass_in_memory(f, 0.005, 1048576); });
    EXPECT_TRUE(blind.track.indices.empty());
    EXPECT_EQ(blind.track.kept_past, (std::vector<std::int64_t>{0}));

    f.source_values = &source;
    const ResidualPass p = quiet([&] { return residual_pass_in_memory(f, 0.005, 1048576); });
    EXPECT_TRUE(p.track.exact_reference);
    EXPECT_EQ(p.track.indices, (std::vector<std::int64_t>{6}));
    EXPECT_EQ(p.track.values, (std::vector<float>{128.0f}));
    EXPECT_EQ(p.track.reference, (std::vector<double>{2e9 + 100.0}));
    EXPECT_EQ(p.track.kept_past, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(p.track.kept_worst, (std::vector<double>{30.0}));
    EXPECT_EQ(p.track.kept_single, (std::vector<std::int64_t>{1}));

    const ResidualEncoding enc =
        quiet([&] { return encode_residual_section(p.track, {1, 2, 4, 1}, kPerFrameInt16, {}, {.threshold = {0.005}}); });
    EXPECT_EQ(enc.past, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(enc.single, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(enc.over, (std::vector<std::int64_t>{0}));
    quiet([&] {
      warn_unheld_threshold(enc, 0.005, 1);
      return 0;
    });
    EXPECT_EQ(last_output(),
              "Warning: the stored corrections cannot hold the residual threshold: band 0: 2 values off by up to 30 "
              "(threshold 0.005), from single precision, which resolves only 128 at 2e+09; the asked residual "
              "threshold 0.005 is raised to 30.00003, the bound they meet.\n");
  }
}

// Normalisation divided by (max - min + 1e-6) and a reader scales outputs
// back by (max - min): a field that gives the normalised value exactly still
// misses the value as loaded by up to 1e-6, which a tight threshold must see.
TEST_F(Residuals, TargetsAreTheValuesAsLoaded) {
  test::FieldCube cube(1, 1, 1, 1);
  cube.meta_info["data_range"] = Json::parse("[[0.0, 1.0]]");
  cube.prediction = 0.6f;
  cube.at(0, 0, 0, 0) = 0.6f;
  const double loaded = 0.6f * (1.0 + 1e-6);
  const ResidualPass p = quiet([&] { return residual_pass_in_memory(cube.field(), 5e-7, 16); });
  ASSERT_EQ(p.track.indices, (std::vector<std::int64_t>{0}));
  // What a reader decodes, corrected, is the value as loaded.
  EXPECT_NEAR(0.6f + p.track.values[0], loaded, 1e-7);
}

// A valid value the field decodes to no finite number (a range too wide for
// float32 turns its output into infinity), or so far off that no
// correction brings it back, is no missing data: the pass refuses the
// chunk, by band, with what to change, on either selection path.
TEST_F(Residuals, ValuesDecodedBeyondSinglePrecisionRefuseTheChunk) {
  struct Case {
    const char* what;
    const char* range;
    float prediction;
    const char* said;
  };
  for (const Case& c : std::vector<Case>{
           {"infinite field", "[[-3e38, 3e38]]", 1.0f, "band 0: the field decodes 2 valid values beyond single"},
           // A finite field value whose distance to its target, 1.7e38,
           // leaves single precision.
           {"correction past the largest float", "[[-1.7e38, 1.7e38]]", -0.001f,
            "band 0: the field decodes 1 valid value beyond single"},
       }) {
    for (const char* fast : {"1", "0"}) {
      SCOPED_TRACE(std::string(c.what) + " fast path " + fast);
      ScopedEnv env("PYQORV_RESIDUAL_FAST_PATH", fast);
      test::FieldCube cube(1, 1, 2, 1);
      cube.meta_info["data_range"] = Json::parse(c.range);
      cube.prediction = c.prediction;
      if (c.prediction < 0) {
        cube.at(0, 0, 1, 0) = 1.0f;
        cube.values = cube.raw;
      }
      const std::string e =
          test::error_of<ChunkRefused>([&] { quiet([&] { return residual_pass_in_memory(cube.field(), 0.5, 16); }); });
      EXPECT_NE(e.find(c.said), std::string::npos) << e;
      EXPECT_NE(e.find("the chunk is not stored: declare such values as the files' no-data value"), std::string::npos)
          << e;
    }
  }
}

TEST_F(Residuals, NonFiniteTargetsCountAsNoData) {
  for (const char* fast : {"1", "0"}) {
    ScopedEnv env("PYQORV_RESIDUAL_FAST_PATH", fast);
    test::FieldCube cube(1, 1, 3, 2);
    cube.at(0, 0, 0, 1) = NAN;       // one band missing: the pixel still counts
    cube.at(0, 0, 1, 0) = NAN;       // both bands missing: no data at all
    cube.at(0, 0, 1, 1) = INFINITY;
    cube.at(0, 0, 2, 0) = 2.0f;
    const ResidualPass p = quiet([&] { return residual_pass_in_memory(cube.field(), 0.5, 16); });
    EXPECT_EQ(p.track.indices, (std::vector<std::int64_t>{4}));
    EXPECT_EQ((*p.base)["n_valid"], 2);
    EXPECT_EQ(core::dumps(*p.base).find("NaN"), std::string::npos);
    EXPECT_DOUBLE_EQ((*p.base)["bands"][0]["max"].get<double>(), 2.0);
  }
}

TEST_F(Residuals, BandCountsAndZeroErrorsOfTheGpuStyle) {
  const ResidualStyle gpu{.band_counts = true,
                          .zero_error_kept = true,
                          .outlier_unit = "pixels",
                          .line_without_outliers = false,
                          .progress_label = "Residual Stream"};
  // 20 pixels, 2 bands; band 1 is NaN at 4 pixels that band 0 covers, and
  // 1 at 15 of the other 16 (error 1 against a prediction of 0).
  test::FieldCube cube(1, 4, 5, 2);
  for (std::int64_t k = 0; k < 20; ++k) cube.at(0, k / 5, k % 5, 1) = k < 4 ? NAN : (k < 19 ? 1.0f : 0.0f);
  for (const char* fast : {"1", "0"}) {
    ScopedEnv env("PYQORV_RESIDUAL_FAST_PATH", fast);
    ResidualPass p = quiet([&] { return residual_pass_in_memory(cube.field(), 2.0, 7, gpu); });
    EXPECT_TRUE(p.track.indices.empty());
    EXPECT_EQ(last_output(), " -> Total Pixels to scan: 20\n");  // no outlier line without outliers
    for (const auto* rec : {&*p.base, &*p.resid}) {
      EXPECT_EQ((*rec)["n_valid"], 36);
      EXPECT_EQ((*rec)["bands"][0]["n_valid"], 20);
      EXPECT_EQ((*rec)["bands"][1]["n_valid"], 16);
      EXPECT_NEAR((*rec)["bands"][1]["rmse"].get<double>(), std::sqrt(15.0 / 16.0), 1e-5);
      EXPECT_NEAR((*rec)["bands"][1]["mae"].get<double>(), 15.0 / 16.0, 1e-5);
      EXPECT_EQ((*rec)["bands"][0]["rmse"].get<double>(), 0.0);
    }

    // Threshold 0: every non-zero finite error escapes; exact zeros never do.
    p = quiet([&] { return residual_pass_in_memory(cube.field(), 0.0, 7, gpu); });
    EXPECT_EQ(p.track.indices.size(), 15u);
    for (const std::int64_t i : p.track.indices) EXPECT_EQ(i % 2, 1);
    EXPECT_EQ(last_output(), " -> Total Pixels to scan: 20\n -> Outlier escape track: 15 values (37.5000% of pixels)\n");
    EXPECT_EQ((*p.resid)["n_valid"], 36);
    EXPECT_EQ((*p.resid)["bands"][1]["rmse"].get<double>(), 0.0);
  }
}

TEST_F(Residuals, BlockPathOrderPaddingAndEmptyBatches) {
  // 2 x 2 blocks, H = 2, W = 4, C = 1, threshold 0: every value escapes, by
  // block, then slot.
  test::FieldCube cube(1, 2, 4, 1, 2, 2);
  ResidualPass p = quiet([&] { return residual_pass_in_memory(cube.field(), 0.0, 1048576); });
  EXPECT_EQ(p.track.indices, (std::vector<std::int64_t>{0, 1, 4, 5, 2, 3, 6, 7}));
  EXPECT_EQ((*p.resid)["bands"][0]["rmse"].get<double>(), 0.0);

  // Odd sizes: padding slots are neither counted nor selected.
  test::FieldCube odd(2, 3, 3, 1, 2, 2);
  p = quiet([&] { return residual_pass_in_memory(odd.field(), 0.0, 3); });
  EXPECT_EQ(p.track.indices.size(), 18u);
  EXPECT_EQ((*p.base)["n_valid"], 18);
  EXPECT_EQ(*std::max_element(p.track.indices.begin(), p.track.indices.end()), 17);

  // A flagged block whose pixels the pixel mask all refuses adds nothing.
  test::FieldCube masked(1, 2, 2, 1, 2, 2);
  masked.pixel_mask.fill(false);
  p = quiet([&] { return residual_pass_in_memory(masked.field(), 0.0, 1048576); });
  EXPECT_EQ(masked.forward_calls, 1);
  EXPECT_TRUE(p.track.indices.empty());
  EXPECT_FALSE(p.base);

  // Rows flagged invalid are never evaluated; nothing counted means no records.
  test::FieldCube none(2, 2, 2, 1);
  none.mask.fill(false);
  none.pixel_mask.fill(false);
  p = quiet([&] { return residual_pass_in_memory(none.field(), 0.0, 1048576); });
  EXPECT_EQ(none.forward_calls, 0);
  EXPECT_TRUE(p.track.indices.empty());
  EXPECT_FALSE(p.base);
  EXPECT_FALSE(p.resid);
  EXPECT_EQ(last_output(), " -> Total Pixels to scan: 8\n -> Outlier escape track: 0 values (0.0000% of values)\n");
}

TEST_F(Residuals, RefusesBatchesBelowOneAndWrongThresholds) {
  test::FieldCube cube(1, 2, 2, 1);
  for (std::int64_t b : {0, -3}) {
    EXPECT_THROW(quiet([&] { return residual_pass_in_memory(cube.field(), 0.5, b); }), core::ValueError);
    EXPECT_THROW(quiet([&] { return residual_pass_streaming(cube.streaming(), 0.5, b); }), core::ValueError);
  }
  EXPECT_THROW(quiet([&] { return residual_pass_in_memory(cube.field(), Json::array({0.1, 0.2}), 16); }),
               core::ValueError);
}

TEST_F(Residuals, StreamingPassMatchesTheBlockPath) {
  test::FieldCube cube(3, 3, 5, 2, 2, 2, false);
  float v = 0.0f;
  for (std::int64_t t = 0; t < 3; ++t)
    for (std::int64_t y = 0; y < 3; ++y)
      for (std::int64_t x = 0; x < 5; ++x)
        for (std::int64_t c = 0; c < 2; ++c) cube.at(t, y, x, c) = (v += 0.37f) - std::floor(v);
  cube.at(1, 2, 4, 1) = NAN;
  const ResidualPass mem = quiet([&] { return residual_pass_in_memory(cube.field(), 0.6, 1048576); });
  const ResidualPass str = quiet([&] { return residual_pass_streaming(cube.streaming(2), 0.6, 5); });
  EXPECT_EQ(last_output(), " -> Streaming outlier track: " + std::to_string(str.track.indices.size()) + " values (" +
                               core::fixed(100.0 * static_cast<double>(str.track.indices.size()) / 90.0, 4) + "%)\n");
  EXPECT_FALSE(mem.track.indices.empty());
  EXPECT_EQ(str.track.indices, mem.track.indices);
  EXPECT_EQ(str.track.values, mem.track.values);
  EXPECT_EQ((*str.base)["n_valid"], 45);
  EXPECT_NEAR((*str.base)["bands"][1]["rmse"].get<double>(), (*mem.base)["bands"][1]["rmse"].get<double>(), 1e-12);
  EXPECT_EQ(core::dumps(*str.resid).find("NaN"), std::string::npos);
}

}  // namespace
}  // namespace qorv::encoder

// Half a rounding step, read off the bits, is the step frexp and ldexp give
// at every magnitude: both element types, their subnormal floors, signs,
// zero, a subnormal double and the largest doubles.
TEST(HalfStep, IsHalfAStepOfTheTypeAtEveryMagnitude) {
  const auto reference = [](double x, int bits) {
    if (!std::isfinite(x)) return std::numeric_limits<double>::infinity();
    if (x == 0.0) return 0.0;
    int e = 0;
    std::frexp(std::fabs(x), &e);
    return std::ldexp(1.0, std::max(e, bits == 11 ? -13 : -125) - bits - 1);
  };
  std::vector<double> xs{0.0, -0.0, 1.0, -1.0, 0.5, 0.75, 3.0, 65504.0, 1e-5, 6.1e-5, 1e-40, 1.2e-38, 2e9,
                         -3.4028235e38, 5e-324, 1e308, std::numeric_limits<double>::max(),
                         std::numeric_limits<double>::infinity(), std::nan("")};
  for (int k = -1074; k <= 1023; k += 7) xs.push_back(std::ldexp(1.37, k));
  for (const double x : xs) {
    for (const int bits : {11, 24}) {
      EXPECT_EQ(qorv::encoder::half_step(x, bits), reference(x, bits)) << x << " at " << bits << " bits";
    }
  }
}

// The error a value surely has, against a source that lies within the slack
// of the reference and on a float32 value: nothing inside the window; the
// whole distance where the window holds one float32 value (large
// magnitudes, the values the old warning overstated); the nearest float32
// edge of a wider window; never more than the bound.
TEST(LeastDecodedError, MeasuresTheNearestSourceTheWindowHolds) {
  const double inf = std::numeric_limits<double>::infinity();
  const float big = 2.0e9f;  // float32 steps of 128 here
  const double step = 128.0;
  struct Case {
    const char* what;
    double reference;
    float field, slack;
    double least;
  };
  const std::vector<Case> cases{
      {"inside the window", 1.0, 1.004f, 0.01f, 0.0},
      {"a small value past the window", 1.0, 1.5f, 0.25f, 0.5 - 0.25},
      {"one float32 in the window: exact", static_cast<double>(big) + 0.06, big, 0.1f, 0.0},
      {"one float32 in the window, decoded a step off", static_cast<double>(big) + 0.06,
       std::nextafter(big, 3e9f), 0.1f, step},
      {"a window of several float32 values", static_cast<double>(big), big + 1024.0f, 300.0f, 1024.0 - 256.0},
      {"no slack", 2.0, 2.25f, 0.0f, 0.25},
      {"a decoded value not finite", 1.0, inf, 0.0f, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double least = qorv::encoder::least_decoded_error(c.reference, c.field, 0.0f, c.slack);
    EXPECT_EQ(least, c.least);
    EXPECT_LE(least, qorv::encoder::decoded_error(c.reference, c.field, 0.0f, c.slack));
  }
}
