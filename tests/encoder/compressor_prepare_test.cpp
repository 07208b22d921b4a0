// Training-data preparation: band ranges and normalisation, block layout,
// coordinate cache, time table and the layout keys of meta_info.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/loaders/band_normalization.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "encoder/fit_fixtures.hpp"

namespace qorv::encoder {
namespace {

using core::ScopedEnv;
using test::error_of;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A compressor holding a (T, H, W, C) float32 cube whose value at
// (t, y, x, c) is `value(t, y, x, c)`, no pixel missing unless `missing`.
template <typename V>
std::unique_ptr<QORVCompressor> with_cube(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t C, V value,
                                          std::vector<std::int64_t> missing = {}, const char* dtype = "float32") {
  std::unique_ptr<QORVCompressor> c;
  test::captured_stdout([&] { c = std::make_unique<QORVCompressor>(CompressorOptions{.train_dtype = dtype, .train_mode = "native_cpu"}); });
  core::NdArray<float> cube({T, H, W, C});
  for (std::int64_t t = 0; t < T; ++t)
    for (std::int64_t y = 0; y < H; ++y)
      for (std::int64_t x = 0; x < W; ++x)
        for (std::int64_t b = 0; b < C; ++b) cube(t, y, x, b) = value(t, y, x, b);
  core::NdArray<bool> mask({T, H, W}, false);
  for (auto p : missing) mask[p] = true;
  c->volume = ValueArray(cube);
  c->nodata_mask_vol = mask;
  std::vector<double> t_norms;
  for (std::int64_t t = 0; t < T; ++t) t_norms.push_back(static_cast<double>(t) / static_cast<double>(T));
  c->meta_info.set_t_norms(t_norms);
  c->meta_info.set_height(H);
  c->meta_info.set_width(W);
  c->meta_info.set_n_bands(C);
  return c;
}

std::string prepare(QORVCompressor& c, PrepareOptions o = {}) {
  return test::captured_stdout([&] { c.prepare_training_data_optimized(o); });
}

TEST(PrepareTrainingData, PixelLayoutWithUnitBlocks) {
  auto c = with_cube(2, 3, 4, 2, [](auto t, auto y, auto x, auto b) { return float(100 * t + 10 * y + x + 0.5 * b); });
  const ValueArray cube = c->volume;
  const std::string out = prepare(*c);
  EXPECT_EQ(out,
            "[Native] Preparing training data (Force Zero Training: False)...\n"
            "    Band 0: Range [0.0000, 123.0000]\n"
            "    Band 1: Range [0.5000, 123.5000]\n"
            " -> Native spatial cache created: Shape (12, 2)\n"
            "Ready for Native Training.\n");
  ASSERT_EQ(c->cpu_values.shape(), (core::Shape{24, 2}));
  // Row (t * 3 + y) * 4 + x, normalised in place in the caller's cube.
  EXPECT_EQ(c->cpu_values.f32().data(), cube.f32().data());
  EXPECT_FLOAT_EQ(c->cpu_values.f32()((1 * 3 + 2) * 4 + 3, 0), 123.0f / (123.0f + 1e-6f));
  EXPECT_FLOAT_EQ(c->cpu_values.f32()(4, 1), 10.0f / (123.0f + 1e-6f));
  EXPECT_NE(c->cpu_mask.data(), c->native_pixel_mask.data());
  EXPECT_EQ(std::memcmp(c->cpu_mask.data(), c->native_pixel_mask.data(), 24), 0);
  EXPECT_EQ(c->xyz_cache.shape(), (core::Shape{12, 2}));
  EXPECT_FALSE(c->volume);
  EXPECT_FALSE(c->nodata_mask_vol);
  EXPECT_EQ(c->meta_info.keys(), (std::vector<std::string>{"t_norms", "height", "width", "n_bands", "norm_mode",
                                                           "use_log", "original_shape", "data_range", "block_size",
                                                           "pixel_norm_params"}));
  EXPECT_EQ(c->meta_info.height(), 3);
  EXPECT_EQ(core::dumps(c->meta_info.at("block_size")), "[1, 1]");
  EXPECT_EQ(core::dumps(c->meta_info.at("pixel_norm_params")), "{\"H\": 3, \"W\": 4}");
  EXPECT_EQ(c->time_lut.size(), 2);
  EXPECT_EQ(c->time_lut[1], 0.5f);
  // The cube is consumed.
  EXPECT_EQ(error_of<core::RuntimeError>([&] { prepare(*c); }),
            "native data preparation requires an in-memory volume and mask");
}

TEST(PrepareTrainingData, BlockLayoutWithPadding) {
  // H = 5, W = 7, block (2, 2): pixel (4, 6) of frame 0 is the only real
  // pixel of block row 2, block column 3. Pixel (1, 1) is missing.
  auto c = with_cube(1, 5, 7, 1, [](auto, auto y, auto x, auto) { return float(y * 7 + x); }, {8});
  const std::string out = prepare(*c, {.block_size = {2, 2}});
  EXPECT_NE(out.find(" -> Native block reshape: 5x7 -> 3x4, output=4\n"), std::string::npos);
  EXPECT_NE(out.find(" -> Native spatial cache created: Shape (12, 2)\n"), std::string::npos);
  ASSERT_EQ(c->cpu_values.shape(), (core::Shape{12, 4}));
  const auto& v = c->cpu_values.f32();
  const float den = 34.0f + 1e-6f;
  EXPECT_FLOAT_EQ(v(2 * 4 + 3, 0), 34.0f / den);
  EXPECT_EQ(v(2 * 4 + 3, 1), 0.0f);
  EXPECT_EQ(v(2 * 4 + 3, 2), 0.0f);
  EXPECT_EQ(v(2 * 4 + 3, 3), 0.0f);
  // Block (0, 0) holds pixels (0,0), (0,1), (1,0), (1,1) in outputs 0..3;
  // the missing one is zero.
  EXPECT_FLOAT_EQ(v(0, 1), 1.0f / den);
  EXPECT_FLOAT_EQ(v(0, 2), 7.0f / den);
  EXPECT_EQ(v(0, 3), 0.0f);
  EXPECT_TRUE(c->cpu_mask[11]);
  EXPECT_EQ(c->native_pixel_mask.size(), 35);
  EXPECT_FALSE(c->native_pixel_mask[8]);
  EXPECT_EQ(core::dumps(c->meta_info.at("padded_shape")), "[1, 6, 8, 1]");
  EXPECT_EQ(c->meta_info.height(), 3);
  EXPECT_EQ(c->meta_info.width(), 4);
  EXPECT_EQ(core::dumps(c->meta_info.at("original_shape")), "[1, 5, 7, 1]");
  // Wb = 4, Hb = 3: x = 0.125, 0.375, ...; y = 1/6, 1/2, 5/6.
  EXPECT_EQ(c->xyz_cache(1, 0), 0.375f);
  EXPECT_EQ(c->xyz_cache(4, 1), 0.5f);
  EXPECT_EQ(c->xyz_cache(3, 0), 0.875f);

  // Block (2, 1): outputs 0..C-1 are the upper pixel, C..2C-1 the lower.
  auto tall = with_cube(1, 2, 1, 2, [](auto, auto y, auto, auto b) { return float(y * 2 + b); });
  prepare(*tall, {.block_size = {2.9, 1}});
  EXPECT_EQ(core::dumps(tall->meta_info.at("block_size")), "[2, 1]");
  ASSERT_EQ(tall->cpu_values.shape(), (core::Shape{1, 4}));
  EXPECT_EQ(tall->cpu_values.f32()(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(tall->cpu_values.f32()(0, 2), 2.0f / (2.0f + 1e-6f));

  // A block whose real pixels are all missing does not count.
  auto hole = with_cube(1, 2, 4, 1, [](auto, auto y, auto x, auto) { return float(y + x); }, {2, 3, 6, 7});
  prepare(*hole, {.block_size = {2, 2, 7}});
  EXPECT_TRUE(hole->cpu_mask[0]);
  EXPECT_FALSE(hole->cpu_mask[1]);
}

TEST(PrepareTrainingData, EntryChecksAndBlockRefusal) {
  auto c = with_cube(1, 2, 2, 1, [](auto...) { return 1.0f; });
  EXPECT_EQ(error_of<core::ValueError>([&] { prepare(*c, {.norm_mode = 2}); }),
            "native training integration currently requires cords_norm_mode=3");
  EXPECT_EQ(core::dumps(c->meta_info.at("norm_mode")), "2");
  EXPECT_THROW(prepare(*c, {.block_size = {2}}), core::IndexError);
  for (const std::vector<double>& bad : {std::vector<double>{0, 1}, std::vector<double>{2, -1}}) {
    EXPECT_EQ(error_of<core::ValueError>([&] { prepare(*c, {.block_size = bad}); }).rfind("block_size must be at least 1", 0),
              0u);
    EXPECT_TRUE(c->volume);  // the cube is untouched
    EXPECT_FALSE(c->meta_info.contains("use_log"));
  }
  prepare(*c, {.norm_mode = 3.0});
  EXPECT_TRUE(c->cpu_values);
  // The time table must cover every frame.
  auto short_t = with_cube(2, 1, 1, 1, [](auto...) { return 1.0f; });
  short_t->meta_info.set_t_norms({0.0});
  EXPECT_THROW(prepare(*short_t), core::ValueError);
}

TEST(PrepareTrainingData, RangesMissingValuesAndLog) {
  // Band 0: 0..9 over ten pixels; pixel 3 is missing, pixel 5 holds NaN in
  // band 0 and +inf in band 1; band 2 is constant; band 3 has no finite cell.
  auto value = [](auto, auto, auto x, auto b) -> float {
    if (b == 0) return x == 5 ? kNaN : float(x);
    if (b == 1) return x == 5 ? std::numeric_limits<float>::infinity() : float(x) * 2;
    if (b == 2) return 4.0f;
    return kNaN;
  };
  auto c = with_cube(1, 1, 10, 4, value, {3});
  const std::string out = prepare(*c);
  EXPECT_NE(out.find("    Band 0: Range [0.0000, 9.0000]\n    Band 1: Range [0.0000, 18.0000]\n"
                     "    Band 2: Range [4.0000, 4.0000]\n    Band 3: Range [0.0000, 1.0000]\n"),
            std::string::npos);
  const auto& v = c->cpu_values.f32();
  for (int b = 0; b < 4; ++b) EXPECT_EQ(v(3, b), 0.0f) << b;  // missing pixel
  EXPECT_TRUE(std::isnan(v(5, 0)));
  EXPECT_TRUE(std::isnan(v(5, 1)));
  EXPECT_EQ(v(7, 2), 0.0f);
  EXPECT_TRUE(std::isnan(v(7, 3)));
  EXPECT_FALSE(c->cpu_mask[3]);
  EXPECT_EQ(core::dumps(c->meta_info.at("data_range")), "[[0.0, 9.0], [0.0, 18.0], [4.0, 4.0], [0.0, 1.0]]");

  // With force_zero_training the missing pixel counts as 0.0.
  auto forced = with_cube(1, 1, 3, 1, [](auto, auto, auto x, auto) { return float(x + 2); }, {0});
  const std::string fout = prepare(*forced, {.force_zero_training = true});
  EXPECT_NE(fout.find("(Force Zero Training: True)"), std::string::npos);
  EXPECT_NE(fout.find("Range [0.0000, 4.0000]"), std::string::npos);
  EXPECT_TRUE(forced->cpu_mask[0]);
  EXPECT_EQ(forced->cpu_values.f32()[0], 0.0f);

  // use_log: ranges in log1p units; a value at or below -1 in a missing
  // pixel is no value to take the log of (pixels 10 and 11).
  auto logged = with_cube(1, 1, 12, 1, [](auto, auto, auto x, auto) { return x < 10 ? float(x) : float(9 - x); },
                          {10, 11});
  const std::string lout = prepare(*logged, {.use_log = true});
  EXPECT_NE(lout.find("Range [0.0000, 2.3026]"), std::string::npos);
  EXPECT_EQ(logged->meta_info.at("use_log"), true);
  EXPECT_FALSE(logged->meta_info.contains("n_without_log"));
  EXPECT_EQ(lout.find("masked with"), std::string::npos) << lout;

  // A valid one has no logarithm: a missing value, whose pixel (its other
  // band's value too) stops counting, as a NaN's would; one line per band
  // says how many and the lowest, also when no-data pixels train as 0.0.
  for (const bool forced_zero : {false, true}) {
    auto left = with_cube(1, 1, 12, 2, [](auto, auto, auto x, auto b) {
      return b == 0 ? 1.0f : (x < 10 ? float(x) : float(9 - x));
    });
    const std::string out = prepare(*left, {.use_log = true, .force_zero_training = forced_zero});
    EXPECT_NE(out.find(" -> band 1: 2 valid values at or below -1 (the lowest -2) have no log(1 + x) for use_log: "
                       "left out as missing, with their pixels\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(" -> band 0:"), std::string::npos) << out;
    // Band 0's two valid values go with those pixels, said and recorded
    // per band as the left-out ones are.
    EXPECT_NE(out.find(" -> 2 valid values masked with their pixel (another band has no log(1 + x) there)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(core::dumps(left->meta_info.at("n_without_log")), "[0, 2]");
    EXPECT_EQ(core::dumps(left->meta_info.at("n_masked_with_pixel")), "[2, 0]");
    EXPECT_NE(out.find("Range [0.0000, 2.3026]"), std::string::npos) << out;
    ASSERT_EQ(left->cpu_mask.size(), 12);
    for (std::int64_t i = 0; i < 12; ++i) EXPECT_EQ(left->cpu_mask[i], i < 10) << i;
    for (std::int64_t v = 0; v < left->cpu_values.size(); ++v) {
      EXPECT_TRUE(std::isfinite(left->cpu_values.f32()[v])) << v;
    }
  }
}

TEST(PrepareTrainingData, Float16CubeAndTargets) {
  auto c = with_cube(1, 2, 2, 1, [](auto, auto y, auto x, auto) { return float(y * 2 + x); }, {}, "float16");
  c->volume = c->volume.astype(ValueType::float16);
  prepare(*c);
  ASSERT_TRUE(c->cpu_values.is_f16());
  // Arithmetic in the cube's element type: 3 / (3 + eps16) rounds to 1.
  EXPECT_EQ(static_cast<float>(c->cpu_values.f16()[3]), 1.0f);
  EXPECT_EQ(static_cast<float>(c->cpu_values.f16()[1]), static_cast<float>(core::float16(1.0f / 3.0f)));
}

TEST(PrepareTrainingData, WorkerCountsAndParallelEquality) {
  {
    ScopedEnv unset("PYQORV_NATIVE_PREP_THREADS", std::nullopt);
    EXPECT_EQ(detail::prep_threads(2000000, 4), 2);
    EXPECT_EQ(detail::prep_threads(5000000, 16), 5);
    EXPECT_EQ(detail::prep_threads(1999999, 16), 1);
    EXPECT_EQ(detail::prep_ranges(2000000, 2),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1000000}, {1000000, 2000000}}));
  }
  {
    ScopedEnv sixteen("PYQORV_NATIVE_PREP_THREADS", "16");
    EXPECT_EQ(detail::prep_threads(1999999, 4), 1);
  }
  {
    ScopedEnv many("PYQORV_NATIVE_PREP_THREADS", "64");
    EXPECT_EQ(detail::prep_threads(3000000, 4), 3);
  }
  for (const char* bad : {"0", "-2"}) {
    ScopedEnv b("PYQORV_NATIVE_PREP_THREADS", bad);
    EXPECT_EQ(error_of<core::ValueError>([] { native_prep_threads(10); }), "PYQORV_NATIVE_PREP_THREADS must be positive");
  }
  {
    ScopedEnv word("PYQORV_NATIVE_PREP_THREADS", "four");
    EXPECT_EQ(error_of<core::ValueError>([] { native_prep_threads(10); }),
              "invalid literal for int() with base 10: 'four'");
  }

  // Same cube, one worker and three: identical values and ranges.
  const std::int64_t n = 3000001;
  core::NdArray<float> base({n, 2});
  core::NdArray<bool> valid({n}, true);
  for (std::int64_t i = 0; i < n; ++i) {
    base(i, 0) = static_cast<float>(std::sin(0.001 * static_cast<double>(i)) * 50.0);
    base(i, 1) = i % 1000 == 7 ? kNaN : static_cast<float>(i % 977);
    if (i % 4099 == 0) valid[i] = false;
  }
  ValueArray one(base.clone()), three(base.clone());
  const auto r1 = normalize_bands(one, valid, 1);
  const auto r3 = normalize_bands(three, valid, 3);
  EXPECT_EQ(r1, r3);
  EXPECT_EQ(std::memcmp(one.f32().data(), three.f32().data(), static_cast<std::size_t>(n) * 2 * sizeof(float)), 0);
  EXPECT_TRUE(test::qorv_threads_after_join().empty());
}

}  // namespace
}  // namespace qorv::encoder
