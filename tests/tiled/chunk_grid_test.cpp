// Axis splitting, halo extents and chunk names.
#include <gtest/gtest.h>

#include "qorv/tiled/chunk_grid.hpp"

namespace qorv::tiled {
namespace {

TEST(ChunkGrid, SplitAxisExamples) {
  struct Case {
    std::int64_t length, tile;
    std::vector<Range> want;
  };
  for (const Case& c : std::vector<Case>{
           {5401, 1800, {{0, 1800}, {1800, 3600}, {3600, 5401}}},
           {5401, 1000, {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}, {4000, 5000}, {5000, 5401}}},
           {438, 200, {{0, 200}, {200, 400}, {400, 438}}},
           {419, 200, {{0, 200}, {200, 419}}},
           {420, 200, {{0, 200}, {200, 400}, {400, 420}}},
           {400, 200, {{0, 200}, {200, 400}}},
           {12288 + 1228, 12288, {{0, 13516}}},
           {12288 + 1229, 12288, {{0, 12288}, {12288, 13517}}},
           {77, 0, {{0, 77}}},
           {77, -1, {{0, 77}}},
           {77, 77, {{0, 77}}},
           {0, 100, {}},
       }) {
    EXPECT_EQ(split_axis(c.length, c.tile), c.want) << c.length << " / " << c.tile;
  }
}

TEST(ChunkGrid, HalosAreClampedAndTimeHaloNeedsSegments) {
  const ChunkGrid g = make_grid(10, 200, 200, 100, 5, 16, 2);
  EXPECT_EQ(g.n_chunks(), 8);
  EXPECT_EQ(g.extent({0, 0, 1}), (Extent{0, 7, 0, 116, 84, 200}));
  EXPECT_EQ(g.extent({1, 1, 0}), (Extent{3, 10, 84, 200, 0, 116}));
  const ChunkGrid one_segment = make_grid(10, 200, 200, 100, -1, 0, 4);
  EXPECT_EQ(one_segment.extent({0, 1, 1}), (Extent{0, 10, 100, 200, 100, 200}));
  // A single frame is never split in time.
  EXPECT_EQ(make_grid(1, 5, 5, 0, 1, 0, 0).n_t(), 1);
  EXPECT_EQ(g.ids().at(1), (ChunkId{0, 0, 1}));
  EXPECT_EQ(chunk_entry_name({0, 1, 2}), "chunks/t0000_y0001_x0002.qorvc");
  EXPECT_EQ(staged_blob_name({0, 1, 2}), "t0000_y0001_x0002.qorvc");
  EXPECT_EQ(chunk_label({0, 1, 2}), "[0, 1, 2]");
}

// How many chunks a reader blends at one cell at most: the product over the
// axes of the halo windows holding one position.
TEST(ChunkGrid, BlendSharesCountTheDeepestHaloOverlap) {
  struct Case {
    std::int64_t tile, t_tile, overlap, t_overlap, shares;
  };
  const Case cases[] = {
      {100, 5, 0, 0, 1},    // no halo: cores are copied
      {100, -1, 0, 4, 1},   // a time halo needs several segments
      {100, 5, 16, 0, 4},   // two chunks per spatial axis
      {100, 5, 16, 2, 8},   // and two in time
      {50, -1, 60, 0, 16},  // a halo wider than a tile: all four per axis at 90
      {100, 5, 0, -2, 1},   // a negative time halo widens nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tile << " " << c.t_tile << " " << c.overlap << " " << c.t_overlap);
    EXPECT_EQ(make_grid(10, 200, 200, c.tile, c.t_tile, c.overlap, c.t_overlap).blend_shares(), c.shares);
  }
}

}  // namespace
}  // namespace qorv::tiled
