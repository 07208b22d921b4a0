// Golden values of the grid layout, corner addressing and the size rule.
#include "qorv/engine/grid_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::engine {
namespace {

TEST(GridLayout, DeformationGridExample) {
  const GridLayout g = make_grid_layout(3, 4, 2, 14, 16, 1.5);
  ASSERT_EQ(g.levels.size(), 4u);
  const std::int64_t res[] = {16, 24, 36, 54};
  const std::int64_t sizes[] = {4096, 13824, 16384, 16384};
  const bool hashed[] = {false, false, true, true};
  const std::int64_t offsets[] = {0, 8192, 35840, 68608};
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(g.levels[l].resolution, res[l]) << l;
    EXPECT_EQ(g.levels[l].scale, static_cast<float>(res[l] - 1)) << l;
    EXPECT_EQ(g.levels[l].table_size, sizes[l]) << l;
    EXPECT_EQ(g.levels[l].hashed, hashed[l]) << l;
    EXPECT_EQ(g.levels[l].offset, offsets[l]) << l;
  }
  EXPECT_EQ(g.total_params, 101376);
  EXPECT_EQ(g.output_dim(), 8);
  EXPECT_EQ(f32_log2(1.5f), 0.5849625f);
}

TEST(GridLayout, AlignmentAndSinglePrecisionChain) {
  const GridLayout a = make_grid_layout(2, 3, 2, 6, 5, 2.0);
  EXPECT_EQ(a.levels[0].table_size, 32);  // 25 vertices -> 32 rows
  EXPECT_EQ(a.levels[1].table_size, 64);
  EXPECT_FALSE(a.levels[0].hashed);
  EXPECT_TRUE(a.levels[1].hashed);
  EXPECT_EQ(a.levels[2].offset, 192);
  EXPECT_EQ(a.total_params, 320);

  // Level 3 of base 8, scale 1.5 is 27.0 in float32 (28 in double).
  const GridLayout b = make_grid_layout(2, 4, 2, 19, 8, 1.5);
  const std::int64_t res[] = {8, 12, 18, 27};
  for (int l = 0; l < 4; ++l) EXPECT_EQ(b.levels[l].resolution, res[l]) << l;

  // Dense size exactly 2^log2: not hashed.
  const GridLayout c = make_grid_layout(2, 1, 2, 14, 128, 2.0);
  EXPECT_FALSE(c.levels[0].hashed);
  EXPECT_EQ(c.levels[0].table_size, 16384);

  // Equal scale 1.0: every level alike.
  const GridLayout d = make_grid_layout(2, 3, 4, 10, 7, 1.0);
  for (const auto& lv : d.levels) EXPECT_EQ(lv.resolution, 7);
  EXPECT_EQ(d.levels[2].offset, 2 * d.levels[1].offset);
}

TEST(GridLayout, CornerRows) {
  const GridLayout g = make_grid_layout(3, 4, 2, 14, 16, 1.5);
  const GridLevel& l0 = g.levels[0];
  const std::int64_t c0[] = {8, 4, 15}, c4[] = {8, 4, 16}, c6[] = {8, 5, 16};
  EXPECT_EQ(corner_row(l0, 3, c0), 3912);
  EXPECT_EQ(corner_row(l0, 3, c4), 72);  // one past the last vertex wraps
  EXPECT_EQ(corner_row(l0, 3, c6), 88);
  const std::int64_t h[] = {18, 9, 35};
  EXPECT_EQ(corner_row(g.levels[2], 3, h), 15988);

  GridLevel big;
  big.hashed = true;
  big.table_size = std::int64_t{1} << 32;
  const std::int64_t a[] = {3, 5}, b[] = {0, 1}, neg[] = {-1, 0};
  EXPECT_EQ(corner_row(big, 2, a), 387276918);
  EXPECT_EQ(corner_row(big, 2, b), 2654435761);
  EXPECT_EQ(corner_row(big, 2, neg), 4294967295);

  GridLevel dense;
  dense.resolution = 5;
  dense.table_size = 32;
  const std::int64_t minus[] = {-1, 0}, top[] = {5, 5};
  EXPECT_EQ(corner_row(dense, 2, minus), 31);
  EXPECT_EQ(corner_row(dense, 2, top), 30);
}

// Cells and rows of points far off the grid (a large spatial_scale puts
// them there): the vertex is floor(p) converted to int64 as the tensor
// twin converts it (INT64_MIN beyond 2^63, for infinities and NaN), and
// the dense index wraps modulo 2^64 as int64 tensor arithmetic does.
TEST(GridLayout, FarOutCellsAndRowsFollowInt64Arithmetic) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, scale;
    std::int64_t vertex;
    float fraction;  // NaN: NaN
  };
  for (const Case& c : {Case{0.125f, 15.0f, 2, 0.375f}, Case{1.0f, 0x1p31f, 2147483648, 0.0f},
                        Case{0.5f, 3e9f, 1500000000, 0.0f}, Case{1.0f, 1e12f, 999999995904, 0.0f},
                        Case{-1.0f, 0x1p62f, -(std::int64_t{1} << 62), 0.0f},
                        Case{1.0f, 0x1.fffffep62f, std::numeric_limits<std::int64_t>::max() - (std::int64_t{1} << 39) + 1, 0.0f},
                        Case{1.0f, 0x1p63f, kMin, 0.0f}, Case{-1.0f, 0x1p63f, kMin, 0.0f},
                        Case{0.25f, 1e30f, kMin, 0.0f}, Case{1e30f, 1e10f, kMin, nan}, Case{1.0f, inf, kMin, nan},
                        Case{nan, 15.0f, kMin, nan}}) {
    SCOPED_TRACE(::testing::Message() << c.x << " * " << c.scale);
    const AxisCell cell = axis_cell(c.x, c.scale);
    EXPECT_EQ(cell.vertex, c.vertex);
    if (std::isnan(c.fraction)) {
      EXPECT_TRUE(std::isnan(cell.fraction));
    } else {
      EXPECT_EQ(cell.fraction, c.fraction);
    }
  }

  // Hashed rows keep the low 32 bits of each coordinate's product.
  const std::int64_t far[] = {(std::int64_t{1} << 40) + 3, (std::int64_t{1} << 32) + 1};
  EXPECT_EQ(corner_row(true, 0, std::int64_t{1} << 32, 2, far), 3 ^ 2654435761);
  const std::int64_t lowest[] = {kMin, kMin}, next[] = {kMin + 1, kMin};
  EXPECT_EQ(corner_row(true, 0, 4096, 2, lowest), 0);
  EXPECT_EQ(corner_row(true, 0, 4096, 2, next), 1);
  // Dense rows: INT64_MIN + 3 INT64_MIN wraps to 0 (the exact sum,
  // -4 2^63, would leave 16 modulo 24); a lone INT64_MIN leaves -8, so 16.
  EXPECT_EQ(corner_row(false, 3, 24, 2, lowest), 0);
  const std::int64_t min_x[] = {kMin, 0};
  EXPECT_EQ(corner_row(false, 3, 24, 2, min_x), 16);
}

TEST(GridLayout, WeightCountRule) {
  using core::Json;
  const Json t = {{"t_n_levels", 3}, {"t_features_per_level", 2}, {"t_hash_size", 12},
                  {"t_base_resolution", 3}, {"t_per_level_scale", 1.5}};
  EXPECT_EQ(grid_weight_count(t, "t", 3), 1008);
  const Json xy = {{"xy_n_levels", 2}, {"xy_features_per_level", 2}, {"xy_hash_size", 8},
                   {"xy_base_resolution", 16.9}, {"xy_per_level_scale", 2.0}};
  EXPECT_EQ(grid_weight_count(xy, "xy", 2), 1024);
  Json none = xy;
  none["xy_n_levels"] = 0;
  EXPECT_EQ(grid_weight_count(none, "xy", 2), 0);
  Json negative = xy;
  negative["xy_hash_size"] = -1;
  EXPECT_THROW(grid_weight_count(negative, "xy", 2), core::ValueError);
  EXPECT_THROW(grid_weight_count(Json::object(), "xy", 2), core::KeyError);
}

}  // namespace
}  // namespace qorv::engine
