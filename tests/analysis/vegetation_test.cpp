// Band indices: worked values, the epsilon in the denominator, NaN for
// non-finite quotients, float32 arithmetic, broadcasting.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qorv/analysis/vegetation.hpp"
#include "support/test_helpers.hpp"

namespace qorv::analysis {
namespace {

using core::NdArray;

NdArray<float> f32(std::vector<float> v, core::Shape shape = {}) {
  if (shape.empty()) shape = {static_cast<std::int64_t>(v.size())};
  return NdArray<float>::from_vector(shape, v);
}

TEST(VegetationIndices, WorkedValuesInFloat32) {
  const auto nir = f32({0.5f}), red = f32({0.1f}), blue = f32({0.05f});
  EXPECT_EQ(compute_ndvi(red, nir)[0], (0.5f - 0.1f) / ((0.5f + 0.1f) + 1e-8f));
  EXPECT_NEAR(compute_ndvi(red, nir)[0], 0.6666666f, 1e-7);
  EXPECT_NEAR(compute_evi(blue, red, nir)[0], 0.5797101f, 1e-7);
  // Only c1 changed: the other coefficients keep their defaults.
  const float c1 = compute_evi(blue, red, nir, {.c1 = 3.0})[0];
  EXPECT_FLOAT_EQ(c1, 2.5f * 0.4f / (((0.5f + 3.0f * 0.1f) - 7.5f * 0.05f) + 1.0f));
}

TEST(VegetationIndices, DenominatorEdgesAndNonFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float red, nir, want;
    bool want_nan;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f, false},          // denominator is the epsilon alone
      {-0.5f, 0.5f, 1e8f, false},         // band terms cancel: large but finite
      {-0.2f, 0.6f, 1.9999999f, false},   // never clipped to [-1, 1]
      {nan, 0.5f, 0.0f, true},
      {0.1f, inf, 0.0f, true},            // inf / inf
  };
  for (const auto& c : cases) {
    const float v = compute_ndvi(f32({c.red}), f32({c.nir}))[0];
    if (c.want_nan) {
      EXPECT_TRUE(std::isnan(v)) << c.red << " " << c.nir;
    } else {
      EXPECT_NEAR(v, c.want, std::abs(c.want) * 1e-6 + 1e-7) << c.red << " " << c.nir;
    }
  }
  EXPECT_EQ(compute_ndwi(f32({0.0f}), f32({0.0f}))[0], 0.0f);
  EXPECT_EQ(compute_ndmi(f32({0.0f}), f32({0.0f}))[0], 0.0f);
  // A finite numerator over an infinite denominator stays a (signed) zero.
  const float evi = compute_evi(f32({-inf}), f32({0.1f}), f32({0.5f}))[0];
  EXPECT_EQ(evi, 0.0f);
}

TEST(VegetationIndices, OrderOfOperandsFollowsEachFormula) {
  const auto a = f32({0.6f}), b = f32({0.2f});
  EXPECT_GT(compute_ndwi(a, b)[0], 0.0f);  // green - nir
  EXPECT_GT(compute_ndmi(a, b)[0], 0.0f);  // nir - swir
  EXPECT_LT(compute_ndvi(a, b)[0], 0.0f);  // nir - red, red first
}

TEST(VegetationIndices, BroadcastingAndShapes) {
  const auto plane = f32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {3, 4});
  const auto row = f32({1, 1, 1, 1}, {1, 4});
  const auto r = compute_ndvi(row, plane);
  ASSERT_EQ(r.shape(), (core::Shape{3, 4}));
  EXPECT_FLOAT_EQ(r(2, 3), (12.0f - 1.0f) / (13.0f + 1e-8f));
  const auto scalar = NdArray<float>::from_vector({}, {1.0f});
  EXPECT_EQ(compute_ndvi(scalar, plane).shape(), (core::Shape{3, 4}));
  const auto wrong = f32(std::vector<float>(12, 1.0f), {4, 3});
  EXPECT_EQ(test::error_of<core::ValueError>([&] { compute_ndvi(plane, wrong); }),
            "operands could not be broadcast together with shapes (4, 3) (3, 4)");
  // A separate array, inputs untouched.
  const auto before = plane.clone();
  const auto out = compute_ndmi(plane, plane);
  EXPECT_NE(out.data(), plane.data());
  EXPECT_TRUE(std::equal(plane.begin(), plane.end(), before.begin()));
}

TEST(VegetationIndices, Float64StaysFloat64) {
  const auto nir = NdArray<double>::from_vector({1}, {0.5}), red = NdArray<double>::from_vector({1}, {0.1});
  EXPECT_DOUBLE_EQ(compute_ndvi(red, nir)[0], 0.4 / (0.6 + 1e-8));
}

}  // namespace
}  // namespace qorv::analysis
