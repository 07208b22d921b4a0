// Overview grid sizes, sampled rows and columns, and the overview transform.
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/overview/overview_grid.hpp"
#include "support/test_helpers.hpp"

namespace qorv::overview {
namespace {

// Checks the sampling grid with plain numbers, then feeds such grids to the overview transform.
// The stride is the smallest whole step that brings the longer side within the limit, and the
// samples are spread from the first source row or column to the last. The transform therefore
// scales by source size over overview size, which need not equal the stride.
TEST(OverviewGrid, SizesAndSamples) {
  struct Case {
    std::int64_t h, w, max_dim, stride, oh, ow;
  };
  // 5000 / 2048 is 2.44, so the stride is 3 and the height is 5000 / 3 rounded up, 1667. One row
  // past the limit, 2049, already doubles the stride.
  const Case cases[] = {
      {5000, 3000, 2048, 3, 1667, 1000},
      {6, 6, 3, 2, 3, 3},
      {7, 4, 100, 1, 7, 4},
      {7, 4, 1, 7, 1, 1},
      {2049, 10, 2048, 2, 1025, 5},
  };
  for (const auto& c : cases) {
    const OverviewGrid g = overview_grid(c.h, c.w, c.max_dim);
    EXPECT_EQ(g.stride, c.stride) << c.h << "x" << c.w << "/" << c.max_dim;
    EXPECT_EQ(g.oh, c.oh);
    EXPECT_EQ(g.ow, c.ow);
    ASSERT_EQ(static_cast<std::int64_t>(g.rows.size()), c.oh);
    EXPECT_EQ(g.rows.front(), 0);
    EXPECT_EQ(g.rows.back(), c.oh == 1 ? 0 : c.h - 1);
    // Finding no neighbour pair with left >= right means the rows strictly increase, so no source
    // row is sampled twice.
    EXPECT_TRUE(std::adjacent_find(g.rows.begin(), g.rows.end(), std::greater_equal<>()) == g.rows.end());
    EXPECT_EQ(g.cols.back(), c.oh == 1 && c.ow == 1 ? 0 : c.w - 1);
  }
  EXPECT_EQ(overview_grid(6, 6, 3).rows, (std::vector<std::int64_t>{0, 2, 5}));  // 2.5 rounds to 2
  EXPECT_EQ(overview_grid(7, 4, 100).cols, (std::vector<std::int64_t>{0, 1, 2, 3}));
  const auto big = overview_grid(5000, 3000, 2048);
  EXPECT_EQ(big.rows[1], 3);  // round(4999 / 1666)
  EXPECT_EQ(big.cols[1], 3);  // round(2999 / 999)
  for (std::int64_t bad : {0, -3}) {
    EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { overview_grid(10, 10, bad); }), "max_dim must be positive");
  }
}

TEST(OverviewGrid, TransformTilesTheFullExtent) {
  const auto g = overview_grid(5000, 3000, 2048);
  const format::Affine t(10, 0.5, 300000, -0.25, -10, 5000000);
  const format::Affine o = overview_transform(t, 5000, 3000, g);
  EXPECT_DOUBLE_EQ(o.a(), 10 * 3.0);
  // 1667 rows of stride 3 would cover 5001 source rows, so the pixel height uses the exact ratio.
  EXPECT_DOUBLE_EQ(o.e(), -10 * (5000.0 / 1667.0));
  EXPECT_EQ(o.b(), 0.5);
  EXPECT_EQ(o.d(), -0.25);
  EXPECT_EQ(o.c(), 300000);
  EXPECT_EQ(o.f(), 5000000);
  // Without a source transform the result is the plain identity, not one scaled by the grid.
  EXPECT_EQ(overview_transform(std::nullopt, 5000, 3000, g), format::Affine(1, 0, 0, 0, 1, 0));
  const auto one = overview_grid(7, 4, 1);
  // The single pixel spans all 4 columns, 10 * 4, although the stride is 7.
  EXPECT_EQ(overview_transform(t, 7, 4, one).a(), 40);
}

}  // namespace
}  // namespace qorv::overview
