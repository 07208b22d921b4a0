// Golden values of the grid layout, corner addressing and the size rule.
#include "qorv/engine/grid_layout.hpp"

#include <gtest/gtest.h>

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
