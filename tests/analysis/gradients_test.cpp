// Temporal differences and Sobel gradients: the worked images, correlation
// signs, border clamping, NaN reach, band independence and errors.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qorv/analysis/gradients.hpp"
#include "support/test_helpers.hpp"

namespace qorv::analysis {
namespace {

using core::NdArray;

// The callback gets (row, column) as int64 and its result is cast to T, so integer formulas can
// fill a float image.
template <typename T = float>
NdArray<T> image(std::int64_t h, std::int64_t w, auto value) {
  NdArray<T> a({h, w});
  for (std::int64_t r = 0; r < h; ++r)
    for (std::int64_t c = 0; c < w; ++c) a(r, c) = static_cast<T>(value(r, c));
  return a;
}

// Copies one row out of contiguous row-major storage; the stride is shape(1), so this fits 2-D
// arrays only.
std::vector<float> row_of(const NdArray<float>& a, std::int64_t r) {
  return {a.data() + r * a.shape(1), a.data() + (r + 1) * a.shape(1)};
}

// The images are linear ramps, so each result is the slope times the kernel weight. For 1 to 9,
// the columns either side of the centre differ by 2, and the weights 1 + 2 + 1 give 8. At a border
// the clamped neighbour is the pixel itself, so the difference halves and gives 4. Rows step by 3,
// hence 24 inside and 12 at the edges.
TEST(SpatialGradient, WorkedImages) {
  const auto nine = image(3, 3, [](auto r, auto c) { return 3 * r + c + 1; });
  auto [gx, gy] = compute_spatial_gradient(nine);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(row_of(gx, r), (std::vector<float>{4, 8, 4}));
  EXPECT_EQ(row_of(gy, 0), (std::vector<float>{12, 12, 12}));
  EXPECT_EQ(row_of(gy, 1), (std::vector<float>{24, 24, 24}));
  EXPECT_EQ(row_of(gy, 2), (std::vector<float>{12, 12, 12}));

  auto [cx, cy] = compute_spatial_gradient(image(4, 5, [](auto, auto c) { return c; }));
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(row_of(cx, r), (std::vector<float>{4, 8, 8, 8, 4}));
    EXPECT_EQ(row_of(cy, r), (std::vector<float>(5, 0.0f)));
  }
  auto [rx, ry] = compute_spatial_gradient(image(4, 5, [](auto r, auto) { return r; }));
  // Expected gy by row: the clamped first and last rows see half the interior difference.
  const float want[] = {4, 8, 8, 4};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(row_of(ry, r), (std::vector<float>(5, want[r])));
    EXPECT_EQ(row_of(rx, r), (std::vector<float>(5, 0.0f)));
  }
}

// A single 1 at (3, 3) reads back one kernel weight per output pixel. At (3, 2) the impulse lies
// to the right and gives +2, at (3, 4) to the left and gives -2; a flipped kernel, as in true
// convolution, would swap these signs.
TEST(SpatialGradient, ImpulseShowsCorrelationSigns) {
  const auto img = image(7, 7, [](auto r, auto c) { return r == 3 && c == 3 ? 1 : 0; });
  auto [gx, gy] = compute_spatial_gradient(img);
  EXPECT_EQ(gx(2, 2), 1);
  EXPECT_EQ(gx(3, 2), 2);
  EXPECT_EQ(gx(4, 2), 1);
  EXPECT_EQ(gx(3, 4), -2);
  EXPECT_EQ(gy(2, 3), 2);
  EXPECT_EQ(gy(4, 3), -2);
  EXPECT_EQ(gy(4, 4), -1);
  float rest = 0;
  for (std::int64_t r = 0; r < 7; ++r)
    for (std::int64_t c = 0; c < 7; ++c)
      if (std::abs(r - 3) > 1 || c == 3) rest += std::abs(gx(r, c));
  EXPECT_EQ(rest, 0.0f);
}

TEST(SpatialGradient, DegenerateSizes) {
  // With one row, clamping makes the rows above and below the same row, so gy cancels to exactly 0
  // whatever the values; a single column does the same to gx.
  auto [x1, y1] = compute_spatial_gradient(image(1, 4, [](auto, auto c) { return c * c; }));
  EXPECT_EQ(row_of(y1, 0), (std::vector<float>(4, 0.0f)));
  auto [x2, y2] = compute_spatial_gradient(image(4, 1, [](auto r, auto) { return r * r; }));
  for (int r = 0; r < 4; ++r) EXPECT_EQ(x2(r, 0), 0.0f);
  auto [x3, y3] = compute_spatial_gradient(image(1, 1, [](auto, auto) { return 5; }));
  EXPECT_EQ(x3(0, 0), 0.0f);
  EXPECT_EQ(y3(0, 0), 0.0f);
  EXPECT_THROW(compute_spatial_gradient(NdArray<float>({0, 3})), core::ValueError);
  EXPECT_THROW(compute_spatial_gradient(NdArray<float>({4})), core::IndexError);
  // An empty band axis is accepted and keeps its shape, unlike the empty row axis above.
  const auto none = compute_spatial_gradient(NdArray<float>({3, 2, 0}));
  EXPECT_EQ(none.first.shape(), (core::Shape{3, 2, 0}));
}

TEST(SpatialGradient, NanReachesItsNeighbourhoodOnly) {
  auto img = image(5, 6, [](auto r, auto c) { return r + 2 * c; });
  img(0, 2) = std::numeric_limits<float>::quiet_NaN();
  auto [gx, gy] = compute_spatial_gradient(img);
  for (std::int64_t r = 0; r < 5; ++r)
    for (std::int64_t c = 0; c < 6; ++c) {
      // The NaN at (0, 2) touches rows 0 to 1 and columns 1 to 3. This includes gx(1, 2), where
      // its weight is 0: zero times NaN is still NaN, so skipping zero weights would fail here.
      const bool near = r <= 1 && c >= 1 && c <= 3;
      EXPECT_EQ(std::isnan(gx(r, c)), near) << r << "," << c;
      EXPECT_EQ(std::isnan(gy(r, c)), near) << r << "," << c;
    }
}

TEST(SpatialGradient, BandsAreIndependentAndPrecisionIsOneRounding) {
  NdArray<float> cube({4, 5, 2});
  for (std::int64_t r = 0; r < 4; ++r)
    for (std::int64_t c = 0; c < 5; ++c) {
      cube(r, c, 0) = 0.1f * static_cast<float>(r * c) + 1e-4f;
      cube(r, c, 1) = static_cast<float>(c);
    }
  // Only band 1 is spoiled; band 0 must stay finite at the same pixels.
  cube(0, 0, 1) = std::numeric_limits<float>::quiet_NaN();
  auto [gx, gy] = compute_spatial_gradient(cube);
  auto band0 = image(4, 5, [&](auto r, auto c) { return cube(r, c, 0); });
  auto [bx, by] = compute_spatial_gradient(band0);
  for (std::int64_t r = 0; r < 4; ++r)
    for (std::int64_t c = 0; c < 5; ++c) {
      // Exact equality: a band inside the cube must give the same bits as that band computed
      // alone.
      EXPECT_EQ(gx(r, c, 0), bx(r, c));
      EXPECT_EQ(gy(r, c, 0), by(r, c));
    }
  // The sum is formed in double and rounded once.
  double want = 0;
  const int k[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
  // The 3 x 3 window starts at (1, 1), so it is centred on (2, 2) and needs no clamping.
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) want += static_cast<double>(cube(1 + a, 1 + b, 0)) * k[a][b];
  EXPECT_EQ(gx(2, 2, 0), static_cast<float>(want));
  EXPECT_TRUE(std::isnan(gx(1, 1, 1)));
  EXPECT_FALSE(std::isnan(gx(1, 1, 0)));
}

TEST(TemporalGradient, SeriesShapesAndErrors) {
  // The ends use one-sided differences, 1 - 0 and 9 - 4; inside, the neighbours' difference is
  // halved: (4 - 0) / 2 = 2 and (9 - 1) / 2 = 4.
  const auto g = compute_temporal_gradient(NdArray<float>::from_vector({4}, {0, 1, 4, 9}));
  EXPECT_EQ(std::vector<float>(g.begin(), g.end()), (std::vector<float>{1, 2, 4, 5}));
  const auto two = compute_temporal_gradient(NdArray<float>::from_vector({2}, {3, 5}));
  EXPECT_EQ(std::vector<float>(two.begin(), two.end()), (std::vector<float>{2, 2}));
  // Fewer than two frames leave nothing to subtract, and a 0-d array has no time axis.
  EXPECT_THROW(compute_temporal_gradient(NdArray<float>({1})), core::IndexError);
  EXPECT_THROW(compute_temporal_gradient(NdArray<float>({0, 3})), core::IndexError);
  EXPECT_THROW(compute_temporal_gradient(NdArray<float>::from_vector({}, {1.0f})), core::IndexError);

  NdArray<double> cube({3, 2, 2, 2});
  for (std::int64_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<double>(i * i);
  const auto gc = compute_temporal_gradient(cube);
  ASSERT_EQ(gc.shape(), cube.shape());
  // Each frame holds 2 * 2 * 2 = 8 values, so a flat step of 8 moves one frame along the leading
  // time axis. For i = 0 the three frames give 64, 128 and 192.
  for (std::int64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(gc[8 + i], (cube[16 + i] - cube[i]) / 2);
    EXPECT_EQ(gc[i], cube[8 + i] - cube[i]);
    EXPECT_EQ(gc[16 + i], cube[16 + i] - cube[8 + i]);
  }
  EXPECT_EQ(compute_temporal_gradient(NdArray<float>({3, 0})).shape(), (core::Shape{3, 0}));
}

TEST(TemporalGradient, NanAndFloat32Arithmetic) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto g = compute_temporal_gradient(NdArray<float>::from_vector({5}, {0, 1, nan, 3, 4}));
  EXPECT_TRUE(std::isnan(g[1]));
  // The central difference skips its own frame, so the NaN at index 2 spoils its neighbours while
  // g[2] is (3 - 1) / 2 = 1.
  EXPECT_FALSE(std::isnan(g[2]));
  EXPECT_TRUE(std::isnan(g[3]));
  const auto first = compute_temporal_gradient(NdArray<float>::from_vector({3}, {nan, 1, 2}));
  EXPECT_TRUE(std::isnan(first[0]));
  // Frame 0 enters both its own forward difference and the central one of frame 1; the last frame
  // uses 2 - 1 only.
  EXPECT_TRUE(std::isnan(first[1]));
  EXPECT_FALSE(std::isnan(first[2]));
  const auto f = compute_temporal_gradient(NdArray<float>::from_vector({3}, {0.1f, 0.7f, 0.3f}));
  EXPECT_EQ(f[1], (0.3f - 0.1f) / 2.0f);
}

}  // namespace
}  // namespace qorv::analysis
