// Member prefetch: argument checks, routing of points and boxes to members,
// the counts of warmed chunks, serial and parallel warming.
#include <cmath>

#include <gtest/gtest.h>

#include "collection/collection_fixtures.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

using test::error_of;
using test::TempDir;
using test::write_tile;

core::NdArray<double> points(std::vector<double> xy) {
  const auto n = static_cast<std::int64_t>(xy.size() / 2);
  core::NdArray<double> a(core::Shape{n, 2});
  std::copy(xy.begin(), xy.end(), a.data());
  return a;
}

// Three tiles side by side, each cut into 2 x 2 chunks: west edges at 100,
// 200 and 300, rows 380..500.
struct Tiles {
  TempDir dir;
  Tiles() {
    test::GridSpec spec;
    spec.y_cuts = {6};
    spec.x_cuts = {5};
    for (int i = 0; i < 3; ++i) write_tile(dir / ("t" + std::to_string(i) + ".qorv"), i, 0, {}, spec);
  }
};

TEST(CollectionPrefetch, ArgumentChecksComeFirst) {
  QORVCollection gpu;
  QORVCollection cpu({.mode = "native_cpu"});
  const std::vector<double> box{0, 0, 1, 1};
  EXPECT_EQ(error_of<core::ValueError>([&] { gpu.prefetch({}); }), "provide exactly one of points= or bbox=");
  EXPECT_EQ(error_of<core::ValueError>([&] { gpu.prefetch({.points = points({0, 0}), .bbox = box}); }),
            "provide exactly one of points= or bbox=");
  EXPECT_EQ(error_of<core::ValueError>([&] { gpu.prefetch({.bbox = box, .workers = 0}); }),
            "workers must be positive");
  EXPECT_EQ(error_of<core::ValueError>([&] { gpu.prefetch({.bbox = box, .workers = 2}); }),
            "parallel model prefetch currently requires mode='native_cpu'");
  EXPECT_EQ(gpu.prefetch({.bbox = box, .workers = 1}), 0);
  EXPECT_EQ(cpu.prefetch({.bbox = box, .workers = 2}), 0);
  for (const auto& bad : {std::vector<double>{1, 0, 1, 5}, std::vector<double>{0, 5, 1, 0},
                          std::vector<double>{0, 0, NAN, 1}}) {
    EXPECT_EQ(error_of<core::ValueError>([&] { cpu.prefetch({.bbox = bad}); }),
              "bbox must be (west, south, east, north)");
  }
  EXPECT_THROW(cpu.prefetch({.bbox = std::vector<double>{0, 0, 1}}), core::ValueError);
  EXPECT_THROW(cpu.prefetch({.bbox = std::vector<double>{0, 0, 1, 1, 2}}), core::ValueError);
  EXPECT_EQ(error_of<core::ValueError>([&] { cpu.prefetch({.points = core::NdArray<double>(core::Shape{3})}); }),
            "a point must be an (x, y) pair");
  EXPECT_EQ(error_of<core::ValueError>([&] { cpu.prefetch({.points = core::NdArray<double>(core::Shape{2, 3})}); }),
            "points must have shape (N, 2)");
}

TEST(CollectionPrefetch, RoutesToTheMembersAndCountsTheirChunks) {
  Tiles tiles;
  QORVCollection c({.mode = "native_cpu", .workers = 1});
  c.add(tiles.dir.path());

  // Nothing touched: no container is opened.
  EXPECT_EQ(c.prefetch({.bbox = std::vector<double>{0, 0, 50, 50}}), 0);
  EXPECT_EQ(c.prefetch({.points = points({0, 0, 1000, 1000})}), 0);
  EXPECT_EQ(c.cache_info()["entries"], 0);

  // A box ending on the shared edge x = 200 warms only the first tile.
  const std::vector<double> edge{160, 380, 200, 500};
  QORVDataset first(c._members[0].href, "native_cpu");
  EXPECT_EQ(c.prefetch({.bbox = edge}), first.prefetch({.bbox = edge}));
  // Points over the three tiles: t0 one chunk, t1 two chunks (x = 200 is
  // t1's west edge), t2 one chunk; out-of-range points are skipped.
  const auto pts = points({105, 495, 200, 495, 295, 385, 355, 420, 50, 50});
  EXPECT_EQ(c.prefetch({.points = pts}), 4);
  // The same request again touches the same chunks, now from the pool.
  const auto misses = c.cache_info()["misses"];
  EXPECT_EQ(c.prefetch({.points = pts}), 4);
  EXPECT_EQ(c.cache_info()["misses"], misses);
  EXPECT_EQ(c.n_open_datasets(), 0);  // jobs use handles of their own

  // One flat point, and a box over everything with every frame.
  EXPECT_EQ(c.prefetch({.points = core::NdArray<double>::from_vector({2}, {250.0, 440.0})}), 1);
  EXPECT_EQ(c.prefetch({.bbox = std::vector<double>{0, 0, 1000, 1000}, .time = std::nullopt}), 12);
}

TEST(CollectionPrefetch, ParallelWarmingMatchesSerialAndReportsTheFirstFailure) {
  Tiles tiles;
  QORVCollection serial({.mode = "native_cpu", .workers = 1});
  QORVCollection parallel({.mode = "native_cpu", .workers = 4});
  serial.add(tiles.dir.path());
  parallel.add(tiles.dir.path());
  const std::vector<double> all{0, 0, 1000, 1000};
  EXPECT_EQ(parallel.prefetch({.bbox = all}), serial.prefetch({.bbox = all}));
  EXPECT_EQ(parallel.cache_info()["entries"], 12);

  // A member file that has gone: its job fails, the error reaches the caller.
  std::filesystem::remove(tiles.dir / "t1.qorv");
  for (auto* c : {&serial, &parallel}) {
    EXPECT_THROW(c->prefetch({.bbox = all}), core::OSError);
  }
  // A time the members do not have fails in every job.
  EXPECT_THROW(parallel.prefetch({.bbox = std::vector<double>{100, 380, 200, 500}, .time = std::int64_t{9}}),
               core::Error);
}

}  // namespace
}  // namespace qorv::dataset
