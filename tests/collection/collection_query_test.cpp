// Collection point and box queries over two small member containers side by
// side: member jobs and their blocks (serial and on workers), result shapes,
// box grids cut into window blocks and assembled, ".npy" output, lazy streams
// and the memory a stream holds.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "collection/query_fixtures.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// Member "a" holds points 0, 2 and 5, member "b" 1 and 3; point 4 is in none.
core::NdArray<double> six_points() {
  return core::NdArray<double>::from_vector(
      {6, 2}, {150, 450, 250, 450, 105, 385, 295, 495, 350, 450, 199, 499});
}

core::NdArray<double> rows_of(const core::NdArray<double>& points, const std::vector<std::int64_t>& idx) {
  core::NdArray<double> out({static_cast<std::int64_t>(idx.size()), 2});
  for (std::size_t k = 0; k < idx.size(); ++k) {
    out(k, 0) = points(idx[k], 0);
    out(k, 1) = points(idx[k], 1);
  }
  return out;
}

std::vector<std::int64_t> indices_of(const QueryBlock& b) {
  const auto& p = *b.point_indices();
  return std::vector<std::int64_t>(p.begin(), p.end());
}

void expect_same(const core::NdArray<float>& got, const core::NdArray<float>& want, const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  for (std::int64_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << what << " at " << i;
    } else {
      ASSERT_EQ(got[i], want[i]) << what << " at " << i;
    }
  }
}

class TwoMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    a = test::write_query_tile(dir / "tiles" / "a.qorv", 0);
    b = test::write_query_tile(dir / "tiles" / "b.qorv", 1);
  }

  QORVCollection collection(std::int64_t workers = 1, std::int64_t memory_limit = std::int64_t{1} << 30) {
    QORVCollection c({.mode = "native_cpu", .memory_limit = memory_limit, .workers = workers});
    c.add(std::vector<fs::path>{b, a});
    return c;
  }

  // What the member dataset itself answers for these rows, every frame.
  core::NdArray<float> member_values(const fs::path& file, const core::NdArray<double>& rows) {
    QORVDataset ds(file.string(), "native_cpu");
    return ds.query({.points = rows});
  }

  core::NdArray<float> array(QORVCollection::QueryResult r) { return std::get<core::NdArray<float>>(std::move(r)); }
  QueryBlockStream stream(QORVCollection::QueryResult r) { return std::get<QueryBlockStream>(std::move(r)); }

  test::TempDir dir;
  fs::path a, b;
};

TEST_F(TwoMembers, SerialBlocksRunMemberByMemberInBatches) {
  QORVCollection c = collection();
  const auto points = six_points();
  const std::vector<TimeValue> all{std::int64_t{0}, std::int64_t{1}, std::int64_t{2}};
  QueryBlockStream blocks = c._iter_point_blocks(points, all, {0, 1}, false, 2, 1);
  EXPECT_EQ(c.n_open_datasets(), 0);  // nothing happens before the first block
  std::vector<std::vector<std::int64_t>> order;
  for (const QueryBlock& block : blocks) {
    order.push_back(indices_of(block));
    EXPECT_EQ(block.times(), c.timestamps());
    EXPECT_FALSE(block.window());
    const fs::path& owner = order.size() < 3 ? a : b;
    expect_same(block.data(), member_values(owner, rows_of(points, order.back())), "block");
  }
  EXPECT_EQ(order, (std::vector<std::vector<std::int64_t>>{{0, 2}, {5}, {1, 3}}));
  // Serial jobs use the collection's shared handles.
  EXPECT_EQ(c.n_open_datasets(), 2);
}

TEST_F(TwoMembers, WorkerBlocksTakeOneJobPerMemberOnPrivateHandles) {
  QORVCollection c = collection(4);
  const auto points = six_points();
  const std::vector<TimeValue> one{std::int64_t{1}};
  std::set<std::vector<std::int64_t>> seen;
  QueryBlockStream blocks = c._iter_point_blocks(points, one, {1}, false, 2, 4);
  while (auto block = blocks.next()) {
    EXPECT_EQ(block->data().shape(), (core::Shape{static_cast<std::int64_t>(indices_of(*block).size()), 1, 1}));
    seen.insert(indices_of(*block));
  }
  EXPECT_EQ(seen, (std::set<std::vector<std::int64_t>>{{0, 2, 5}, {1, 3}}));
  EXPECT_EQ(c.n_open_datasets(), 0);
  // All points in one member: one job on the shared handle, whatever the
  // batch size.
  QueryBlockStream single = c._iter_point_blocks(rows_of(points, {0, 2, 5}), one, {1}, false, 1, 4);
  auto only = single.next();
  ASSERT_TRUE(only);
  EXPECT_EQ(indices_of(*only), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_FALSE(single.next());
  EXPECT_EQ(c.n_open_datasets(), 1);
}

TEST_F(TwoMembers, PointResultsTakeTheOwningMembersValues) {
  QORVCollection c = collection();
  const auto points = six_points();
  const core::NdArray<float> full = array(c.query({.points = points}));
  ASSERT_EQ(full.shape(), (core::Shape{6, 3, 2}));
  const auto from_a = member_values(a, rows_of(points, {0, 2, 5}));
  const auto from_b = member_values(b, rows_of(points, {1, 3}));
  for (std::int64_t t = 0; t < 3; ++t)
    for (std::int64_t k = 0; k < 2; ++k) {
      EXPECT_EQ(full(0, t, k), from_a(0, t, k));
      EXPECT_EQ(full(5, t, k), from_a(2, t, k));
      EXPECT_EQ(full(3, t, k), from_b(1, t, k));
      EXPECT_TRUE(std::isnan(full(4, t, k)));
    }
  // The same values through workers, and for other selections and shapes.
  QORVCollection pooled = collection(3);
  expect_same(array(pooled.query({.points = points, .workers = 3})), full, "workers");
  const core::NdArray<float> picked = array(c.query({.points = points, .time = std::vector<TimeValue>{std::int64_t{2}, std::int64_t{0}}, .bands = BandSelector("nir")}));
  ASSERT_EQ(picked.shape(), (core::Shape{6, 2, 1}));
  EXPECT_EQ(picked(1, 0, 0), full(1, 2, 1));
  EXPECT_EQ(picked(1, 1, 0), full(1, 0, 1));

  const auto flat = core::NdArray<double>::from_vector({2}, {250, 450});
  const auto one_row = core::NdArray<double>::from_vector({1, 2}, {250, 450});
  const std::pair<QORVCollection::QueryOptions, core::Shape> shapes[] = {
      {{.points = flat}, {3, 2}},
      {{.points = one_row}, {1, 3, 2}},
      {{.points = points, .time = 1}, {6, 2}},
      {{.points = points, .time = std::vector<TimeValue>{std::int64_t{1}}}, {6, 2}},
      {{.points = one_row, .time = 1}, {1, 2}},
      {{.points = flat, .time = 1}, {2}},
      {{.points = core::NdArray<double>({0, 2})}, {0, 3, 2}},
  };
  for (const auto& [options, shape] : shapes) EXPECT_EQ(array(c.query(options)).shape(), shape);
  EXPECT_EQ(array(c.query({.points = flat, .time = 1}))[1], full(1, 1, 1));
}

TEST_F(TwoMembers, InterpolatedQueriesAskTheMembersAtTheRequestedInstants) {
  QORVCollection c = collection();
  const auto points = six_points();
  const std::vector<TimeValue> asked{std::int64_t{2}, 0.25, std::string("2024-03-02T22:30:00")};
  const core::NdArray<float> got = array(c.query({.points = points, .time = asked, .interpolate = true}));
  ASSERT_EQ(got.shape(), (core::Shape{6, 3, 2}));
  QORVDataset ds(a.string(), "native_cpu");
  const auto want = ds.query({.points = rows_of(points, {0}), .time = asked, .interpolate = true});
  for (std::int64_t v = 0; v < 6; ++v) EXPECT_EQ(got[v], want[v]);
  EXPECT_FALSE(std::isnan(got[3]));
  QueryBlockStream s = stream(c.query({.points = points, .time = asked, .interpolate = true, .stream = true}));
  EXPECT_EQ(s.next()->times(), (std::vector<std::string>{"2", "0.25", "2024-03-02T22:30:00"}));
}

TEST_F(TwoMembers, TileSizesBelowOneMeanOneCell) {
  QORVCollection c = collection();
  for (const auto& shape : {std::array<std::int64_t, 3>{0, 0, 0}, std::array<std::int64_t, 3>{-3, 0, 1}}) {
    QueryBlockStream s = stream(c.query({.bbox = std::vector<double>{190, 480, 210, 500}, .stream = true, .chunk_shape = shape}));
    std::int64_t n = 0;
    for (const QueryBlock& block : s) {
      EXPECT_EQ(block.data().shape(), (core::Shape{1, 1, 1, 2}));
      ++n;
    }
    EXPECT_EQ(n, 3 * 2 * 2);  // times x rows x columns
  }
}

TEST_F(TwoMembers, StreamsAreLazyAndIgnoreTheMemoryLimit) {
  QORVCollection c = collection(1, 64);
  EXPECT_THROW(c.query({.points = six_points()}), core::QueryMemoryError);
  QueryBlockStream s = stream(c.query({.points = six_points(), .stream = true}));
  QueryBlockStream box = stream(c.query({.bbox = std::vector<double>{100, 380, 300, 500}, .stream = true}));
  EXPECT_EQ(c.n_open_datasets(), 0);
  ASSERT_TRUE(s.next());
  EXPECT_EQ(c.n_open_datasets(), 1);
  // A tile whose own output is over the limit fails when it is produced.
  EXPECT_THROW(box.next(), core::QueryMemoryError);
  EXPECT_FALSE(box.next());
}

TEST_F(TwoMembers, PointOutputFileKeepsEveryAxis) {
  QORVCollection c = collection();
  const fs::path out = dir / "new" / "folder" / "point.npy";
  const auto flat = core::NdArray<double>::from_vector({2}, {150, 450});
  const core::NdArray<float> got = array(c.query({.points = flat, .time = 2, .out = out}));
  ASSERT_EQ(got.shape(), (core::Shape{2}));
  const auto stored = core::npy_as<float>(core::load_npy(out));
  ASSERT_EQ(stored.shape(), (core::Shape{1, 1, 2}));
  EXPECT_EQ(stored[0], got[0]);
  EXPECT_EQ(stored[1], got[1]);
  EXPECT_FALSE(std::isnan(got[0]));
}

TEST_F(TwoMembers, BoxQueriesTileTheGridAndMatchTheMemberReads) {
  QORVCollection c = collection();
  const std::vector<double> box{100, 380, 300, 500};
  QueryBlockStream blocks = stream(c.query({.bbox = box, .stream = true, .chunk_shape = {2, 5, 7}}));
  std::vector<std::array<std::int64_t, 4>> windows;
  std::vector<std::int64_t> slice_lengths;
  for (const QueryBlock& block : blocks) {
    windows.push_back(*block.window());
    slice_lengths.push_back(block.data().shape(0));
    EXPECT_FALSE(block.point_indices());
    const auto [col, row, w, h] = *block.window();
    EXPECT_EQ(block.data().shape(), (core::Shape{slice_lengths.back(), h, w, 2}));
    EXPECT_EQ(*block.bbox(), (std::array<double, 4>{100.0 + 10 * col, 500.0 - 10 * (row + h),
                                                    std::min(300.0, 100.0 + 10 * (col + w)), 500.0 - 10 * row}));
  }
  // A 12 x 20 grid: rows 0, 5, 10 by columns 0, 7, 14, for slices of 2 and 1 times.
  ASSERT_EQ(windows.size(), 18u);
  EXPECT_EQ(windows[0], (std::array<std::int64_t, 4>{0, 0, 7, 5}));
  EXPECT_EQ(windows[2], (std::array<std::int64_t, 4>{14, 0, 6, 5}));
  EXPECT_EQ(windows[8], (std::array<std::int64_t, 4>{14, 10, 6, 2}));
  EXPECT_EQ(windows[9], windows[0]);
  EXPECT_EQ(slice_lengths[8], 2);
  EXPECT_EQ(slice_lengths[9], 1);

  const core::NdArray<float> grid = array(c.query({.bbox = box, .chunk_shape = {2, 5, 7}}));
  ASSERT_EQ(grid.shape(), (core::Shape{3, 12, 20, 2}));
  expect_same(array(c.query({.bbox = box})), grid, "default tiles");
  // Each member's part of the grid is what that member reads for its box.
  for (const auto& [file, col0] : {std::pair{a, 0}, std::pair{b, 10}}) {
    QORVDataset ds(file.string(), "native_cpu");
    const auto own = ds.query({.bbox = std::vector<double>{100.0 + 10 * col0, 380, 200.0 + 10 * col0, 500}});
    ASSERT_EQ(own.shape(), (core::Shape{3, 12, 10, 2}));
    for (std::int64_t t = 0; t < 3; ++t)
      for (std::int64_t y = 0; y < 12; ++y)
        for (std::int64_t x = 0; x < 10; ++x)
          for (std::int64_t k = 0; k < 2; ++k)
            ASSERT_NEAR(grid(t, y, x + col0, k), own(t, y, x, k), 1e-5) << t << " " << y << " " << x;
  }
  // One time drops the time axis of the array, not of the file; a coarser
  // grid reaching past the box keeps NaN outside the members.
  const fs::path out = dir / "box.npy";
  const core::NdArray<float> one = array(c.query({.bbox = box, .time = 1, .out = out}));
  ASSERT_EQ(one.shape(), (core::Shape{12, 20, 2}));
  EXPECT_EQ(core::load_npy(out).shape, (core::Shape{1, 12, 20, 2}));
  EXPECT_EQ(one(3, 4, 1), grid(1, 3, 4, 1));
  const core::NdArray<float> coarse = array(c.query({.bbox = std::vector<double>{100, 380, 340, 500}, .resolution = 30.0}));
  ASSERT_EQ(coarse.shape(), (core::Shape{3, 4, 8, 2}));
  EXPECT_FALSE(std::isnan(coarse(0, 0, 6, 0)));  // cell centre x 295
  EXPECT_TRUE(std::isnan(coarse(0, 0, 7, 0)));   // cell centre x 325, past every member
}

TEST_F(TwoMembers, ATimeSelectedTwiceFillsBothSlices) {
  QORVCollection c = collection();
  const core::NdArray<float> twice =
      array(c.query({.bbox = std::vector<double>{100, 380, 300, 500},
                     .time = std::vector<TimeValue>{std::int64_t{1}, std::int64_t{1}}}));
  ASSERT_EQ(twice.shape(), (core::Shape{2, 12, 20, 2}));
  const std::int64_t n = twice.size() / 2;
  for (std::int64_t i = 0; i < n; ++i) {
    ASSERT_FALSE(std::isnan(twice[n + i])) << i;
    ASSERT_EQ(twice[n + i], twice[i]) << i;
  }
}

TEST_F(TwoMembers, StreamsOnWorkersHoldNoMoreThanTheMemoryLimit) {
  // 80 points over both members; 24 bytes per point (three frames, two bands).
  core::NdArray<double> points({80, 2});
  for (std::int64_t i = 0; i < 80; ++i) {
    points(i, 0) = 105.0 + 2.4 * static_cast<double>(i);
    points(i, 1) = 385.0 + static_cast<double>(i);
  }
  const core::NdArray<float> want = array(collection(1).query({.points = points}));
  for (std::int64_t workers : {1, 4}) {
    const std::int64_t limit = 24 * 8;
    QORVCollection c = collection(workers, limit);
    QueryBlockStream s = stream(c.query({.points = points, .stream = true}));
    std::vector<int> delivered(80, 0);
    std::int64_t blocks = 0;
    for (const QueryBlock& block : s) {
      ++blocks;
      const auto idx = indices_of(block);
      for (std::size_t k = 0; k < idx.size(); ++k) {
        ++delivered[static_cast<std::size_t>(idx[k])];
        for (std::int64_t v = 0; v < 6; ++v) {
          ASSERT_EQ(block.data()[static_cast<std::int64_t>(k) * 6 + v], want[idx[k] * 6 + v]);
        }
      }
    }
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), 1), 80) << workers;
    EXPECT_GT(blocks, 8) << workers;
    EXPECT_GT(s.peak_bytes_in_flight(), 0) << workers;
    EXPECT_LE(s.peak_bytes_in_flight(), limit) << workers;
  }
  // Abandoning a stream on workers waits for the jobs it started.
  QORVCollection c = collection(4, 24 * 8);
  {
    QueryBlockStream s = stream(c.query({.points = points, .stream = true}));
    ASSERT_TRUE(s.next());
  }
  EXPECT_EQ(array(c.query({.points = rows_of(points, {0}), .workers = 1}))[0], want[0]);
}

TEST_F(TwoMembers, AFailingMemberEndsTheStreamAfterTheOtherJobs) {
  QORVCollection c = collection(4);
  { std::ofstream(b, std::ios::trunc) << "not a container"; }
  QueryBlockStream s = stream(c.query({.points = six_points(), .stream = true}));
  std::int64_t delivered = 0;
  bool failed = false;
  try {
    while (s.next()) ++delivered;
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  EXPECT_LE(delivered, 1);
  EXPECT_FALSE(s.next());
  // Serially, the first member's blocks come before the error.
  QueryBlockStream serial = stream(c.query({.points = six_points(), .workers = 1, .stream = true}));
  ASSERT_TRUE(serial.next());
  EXPECT_ANY_THROW(serial.next());
}

// The ".npy" output appears whole or not at all: a file-size limit (as a
// full disk) refuses it before any member is read, a query that fails
// midway (a tile over the memory limit) removes it, and a folder in its
// place is refused before any work.
TEST_F(TwoMembers, NpyOutputIsWholeOrAbsent) {
  const fs::path out = dir / "out" / "box.npy";
  const std::vector<double> box{100, 380, 300, 500};
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  {
    QORVCollection c = collection();
    message = error_of<core::OSError>([&] { c.query({.bbox = box, .out_shape = std::vector<double>{1000, 1000}, .out = out}); });
    EXPECT_EQ(c.n_open_datasets(), 0);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_NE(message.find(core::repr_str(out.string())), std::string::npos) << message;
  // The folder made for the file goes with it.
  EXPECT_FALSE(fs::exists(out.parent_path()));

  QORVCollection tight = collection(1, 64);
  EXPECT_THROW(tight.query({.bbox = box, .out = out}), core::QueryMemoryError);
  EXPECT_FALSE(fs::exists(out.parent_path()));

  fs::create_directories(dir / "taken.npy");
  QORVCollection c = collection();
  EXPECT_THROW(c.query({.points = six_points(), .out = dir / "taken.npy"}), core::IsADirectoryError);
  EXPECT_EQ(c.n_open_datasets(), 0);
  // A finished query leaves exactly the file.
  c.query({.bbox = box, .out = out});
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(core::load_npy(out).shape, (core::Shape{3, 12, 20, 2}));
}

// Every collection writer runs the programs' output rules before any work:
// an output that is a member or the collection's own file, by its name,
// through a link or by another spelling, is refused and the file is
// untouched; a name spelled as a folder is refused and nothing is made.
TEST_F(TwoMembers, WritersRefuseAMemberTheirOwnFileAndAFolderName) {
  const std::vector<double> box{100, 380, 300, 500};
  QORVCollection c = collection();
  const fs::path own = c.save(dir / "c.qorvc.json");
  fs::create_symlink(b, dir / "link_tb.npy");
  fs::create_symlink(own, dir / "link_own.npy");
  fs::create_symlink(a, dir / "link_ta.qorv");
  const auto bytes = [](const fs::path& f) { return core::read_file(f); };
  const auto before_a = bytes(a), before_b = bytes(b), before_own = bytes(own);
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string expect;  // what the one line says
  };
  const std::string member = "is a member (";
  const std::vector<Case> cases{
      {"query onto a link to a member", [&] { c.query({.bbox = box, .out = dir / "link_tb.npy"}); }, member},
      {"points onto a link to a member", [&] { c.query({.points = six_points(), .out = dir / "link_tb.npy"}); },
       member},
      {"query onto a link to its file", [&] { c.query({.bbox = box, .out = dir / "link_own.npy"}); },
       "is the collection file ("},
      {"save onto a member", [&] { c.save(dir / "tiles" / "a.qorv"); }, member},
      {"save onto a link to a member", [&] { c.save(dir / "link_ta.qorv"); }, member},
      {"save onto a member spelled anew", [&] { c.save(dir / "tiles" / ".." / "tiles" / "." / "a.qorv"); }, member},
      {"save onto cdir/", [&] { c.save(dir / "cdir/"); }, "is spelled as a folder (it ends in '/')"},
      {"save onto new/sub/c.json/", [&] { c.save(dir / "new" / "sub" / "c.json/"); }, "is spelled as a folder"},
      {"query onto new/sub/x.npy/", [&] { c.query({.bbox = box, .out = dir / "new" / "sub" / "x.npy/"}); },
       "is spelled as a folder"},
  };
  for (const Case& k : cases) {
    const std::string message = error_of<core::Error>(k.write);
    EXPECT_NE(message.find(k.expect), std::string::npos) << k.name << ": " << message;
    EXPECT_EQ(c.n_open_datasets(), 0) << k.name;  // refused before any member was opened
    EXPECT_EQ(bytes(a), before_a) << k.name;
    EXPECT_EQ(bytes(b), before_b) << k.name;
    EXPECT_EQ(bytes(own), before_own) << k.name;
    EXPECT_FALSE(fs::exists(dir / "cdir")) << k.name;
    EXPECT_FALSE(fs::exists(dir / "new")) << k.name;
  }
  // Its own file a save may replace, by any name.
  EXPECT_EQ(c.save(dir / "." / "c.qorvc.json"), own);
}

// Two queries onto one ".npy" output: while one holds the output, the other
// is refused at once, naming the output and its lock, and leaves nothing; run
// together, one of them is refused (or they ran one after the other) and the
// file holds one of the two results whole, with nothing beside it.
TEST_F(TwoMembers, TwoQueriesOntoOneNpyOutput) {
  const fs::path out = dir / "out" / "box.npy";
  const std::vector<double> box{100, 380, 300, 500};
  const std::string busy = fmt::format(
      "{}: another run is writing it (it holds the lock {}); wait for it to end or choose another output", out.string(),
      core::output_lock_file(out).string());
  {
    const core::WriterLock running = core::lock_output(out);
    QORVCollection c = collection();
    EXPECT_EQ(error_of<core::OSError>([&] { c.query({.bbox = box, .out = out}); }), busy);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(c.n_open_datasets(), 0);
  }
  // Two results of one shape, told apart by their frame.
  struct Run {
    std::string refused;
    core::NdArray<float> result;
  };
  const auto query = [&](std::int64_t time, const std::shared_future<void>& start) {
    return std::async(std::launch::async, [this, time, start, &box, &out] {
      QORVCollection c = collection();
      start.wait();
      Run r;
      try {
        r.result = array(c.query({.bbox = box, .time = time, .out_shape = std::vector<double>{240, 400}, .out = out}));
      } catch (const core::OSError& e) {
        r.refused = e.what();
      }
      return r;
    });
  };
  for (int trial = 0; trial < 6; ++trial) {
    fs::remove_all(out.parent_path());
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::future<Run> first = query(0, start), second = query(2, start);
    go.set_value();
    ASSERT_EQ(first.wait_for(test::kHangTimeout), std::future_status::ready);
    ASSERT_EQ(second.wait_for(test::kHangTimeout), std::future_status::ready);
    const Run r0 = first.get(), r2 = second.get();
    EXPECT_TRUE(r0.refused.empty() || r2.refused.empty()) << r0.refused << r2.refused;
    for (const Run* r : {&r0, &r2}) {
      if (!r->refused.empty()) EXPECT_EQ(r->refused, busy);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
    const core::NdArray<float> stored = core::npy_as<float>(core::load_npy(out)).reshape({240, 400, 2});
    const auto same = [&](const Run& r) {
      if (!r.refused.empty()) return false;
      for (std::int64_t i = 0; i < stored.size(); ++i) {
        if (!(stored[i] == r.result[i] || (std::isnan(stored[i]) && std::isnan(r.result[i])))) return false;
      }
      return true;
    };
    EXPECT_TRUE(same(r0) || same(r2));
  }
}

// A member replaced after it was added (re-encoded with fewer or more frames,
// another grid) is refused by name on every path that opens it, before any
// of its values are laid out in the collection's frame count.
TEST_F(TwoMembers, AReplacedMemberIsRefusedByNameOnEveryPath) {
  const std::string named = "collection member 'b' (" + b.string() + "): ";
  struct Case {
    const char* what;
    std::function<void()> replace;
    std::string why;
  };
  const std::vector<Case> cases{
      {"fewer frames", [&] { test::write_query_tile(b, 1, 0, 2); }, "time axis does not match the collection"},
      {"more frames", [&] { test::write_query_tile(b, 1, 0, 5); }, "time axis does not match the collection"},
      {"another CRS",
       [&] {
         test::GridSpec spec;
         spec.T = 3;
         spec.edit_meta = [](format::Meta& m) {
           m.transform = format::Affine(10.0, 0.0, 200.0, 0.0, -10.0, 500.0);
           m.crs = core::Json("EPSG:4326");
         };
         test::write_grid_container(b, spec);
       },
       "CRS 'EPSG:4326' does not match collection CRS 'EPSG:32633'"},
  };
  const auto in_b = rows_of(six_points(), {1, 3});
  for (const auto& [what, replace, why] : cases) {
    test::write_query_tile(b, 1);
    QORVCollection c = collection();
    replace();
    const std::string message = named + why + "; remove it from the collection, or re-encode it on the collection's grid";
    EXPECT_EQ(error_of<core::ValueError>([&] { c.query({.points = in_b}); }), message) << what;
    EXPECT_EQ(error_of<core::ValueError>([&] { c.query({.points = in_b, .time = 1}); }), message) << what;
    EXPECT_EQ(error_of<core::ValueError>([&] { c.query({.bbox = std::vector<double>{200, 380, 300, 500}}); }),
              message)
        << what;
    EXPECT_EQ(error_of<core::ValueError>([&] { c.prefetch({.points = in_b}); }), message) << what;
    test::write_query_tile(b, 1);
    QORVCollection parallel = collection(4);
    replace();
    EXPECT_EQ(error_of<core::ValueError>([&] { parallel.query({.points = six_points()}); }), message) << what;
  }
}

TEST_F(TwoMembers, WorkersAreBoundedForEveryQueryKind) {
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, MAX_COLLECTION_WORKERS + 1, std::int64_t{100'000}}) {
    const std::string message = bad < 1 ? "workers must be positive"
                                        : fmt::format("workers must be at most 64, got {}", bad);
    EXPECT_EQ(error_of<core::ValueError>([&] { QORVCollection({.mode = "native_cpu", .workers = bad}); }), message);
    QORVCollection c = collection();
    EXPECT_EQ(error_of<core::ValueError>([&] { c.query({.points = six_points(), .workers = bad}); }), message);
    EXPECT_EQ(error_of<core::ValueError>([&] { c.query({.points = six_points(), .workers = bad, .stream = true}); }),
              message);
    EXPECT_EQ(error_of<core::ValueError>(
                  [&] { c.query({.bbox = std::vector<double>{100, 380, 300, 500}, .workers = bad}); }),
              message);
    EXPECT_EQ(error_of<core::ValueError>([&] { c.prefetch({.points = six_points(), .workers = bad}); }), message);
  }
  QORVCollection c = collection(MAX_COLLECTION_WORKERS);
  EXPECT_EQ(array(c.query({.points = six_points(), .time = 0})).shape(), (core::Shape{6, 2}));
}

}  // namespace
}  // namespace qorv::dataset
