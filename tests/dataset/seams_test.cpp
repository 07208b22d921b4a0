// Routing and seam blending on hand-made multi-chunk containers: windows
// and series across spatial and temporal seams equal a feather blend of the
// chunks' own reconstructions computed here by hand; points equal windows
// at the same pixels.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/dataset/seam_blend.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

using test::GridSpec;
using test::TempDir;

// World (x, y) of the centre of pixel (row, col) under the fixtures' transform.
std::vector<double> centre(std::int64_t row, std::int64_t col) {
  return {100.0 + 10.0 * (static_cast<double>(col) + 0.5), 500.0 - 10.0 * (static_cast<double>(row) + 0.5)};
}

const format::ChunkEntry& entry_with(const QORVDataset& ds, std::vector<std::int64_t> id) {
  for (const auto& e : ds.manifest().chunks)
    if (e.id == id) return e;
  throw std::runtime_error("no such chunk");
}

// A chunk's own reconstruction of its whole stored window at local frame t.
core::NdArray<float> own_window(QORVDataset& ds, const format::ChunkEntry& e, std::int64_t t) {
  auto r = ds._load_chunk_reader(e);
  const auto& shape = (*r->dataset_meta())["shape"];
  return r->reconstruct_window({.t_idx = t, .height = shape[1].get<std::int64_t>(), .width = shape[2].get<std::int64_t>()});
}

TEST(FeatherWeights, RampAcrossHalosAndClipOutside) {
  std::vector<std::int64_t> idx;
  for (std::int64_t i = 96; i < 204; ++i) idx.push_back(i);
  const auto w = _feather_1d(idx, 100, 200, 96, 204);
  const std::vector<double> lo{0.125, 0.375, 0.625, 0.875}, hi{0.875, 0.625, 0.375, 0.125};
  for (int k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(w[static_cast<std::size_t>(k)], lo[static_cast<std::size_t>(k)]);
    EXPECT_DOUBLE_EQ(w[static_cast<std::size_t>(104 + k)], hi[static_cast<std::size_t>(k)]);
  }
  EXPECT_DOUBLE_EQ(w[4], 1.0);
  EXPECT_DOUBLE_EQ(w[103], 1.0);
  // Image edge below: no ramp there; outside a halo the raw weight is
  // negative and clips to 1e-6; outside a side without halo it stays 1.
  EXPECT_EQ(_feather_1d({0, 100, 103}, 0, 100, 0, 104), (std::vector<double>{1.0, 0.875, 0.125}));
  EXPECT_EQ(_feather_1d({300}, 100, 200, 96, 204), std::vector<double>{1e-6});
  EXPECT_EQ(_feather_1d({50, 250}, 100, 200, 100, 200), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(_feather_1d({4}, 5, 10, 4, 10), std::vector<double>{0.5});
  EXPECT_TRUE(_feather_1d({}, 0, 1, 0, 1).empty());
}

// Two shares of weights 3 and 1 per cell: a finite pair gives their weighted
// mean; a non-finite band is either carried into its cell or weighs nothing,
// by the caller's rule; a cell no share reaches keeps what it held.
TEST(SeamBlending, SharesBlendByWeightAndTheCallersNonFiniteRule) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float second;  // band 0 of the weight-1 share (band 1 is always 6)
    NonFiniteShare rule;
    float band0, band1;
  };
  const Case cases[] = {
      {10.0f, NonFiniteShare::kAddedIn, 4.0f, 3.75f},
      {10.0f, NonFiniteShare::kWeighsNothing, 4.0f, 3.75f},
      {kNaN, NonFiniteShare::kAddedIn, kNaN, 3.75f},
      {kNaN, NonFiniteShare::kWeighsNothing, 2.0f, 3.0f},
      {-kInf, NonFiniteShare::kWeighsNothing, 2.0f, 3.0f},
  };
  for (const Case& c : cases) {
    SeamBlend blend(2, 2, c.rule);
    const float first[] = {2.0f, 3.0f}, second[] = {c.second, 6.0f};
    blend.add(0, first, 3.0f);
    blend.add(0, second, 1.0f);
    core::NdArray<float> out({2, 2}, -1.0f);
    blend.finish_into(out);
    if (std::isnan(c.band0)) EXPECT_TRUE(std::isnan(out(0, 0)));
    else EXPECT_FLOAT_EQ(out(0, 0), c.band0) << c.second;
    EXPECT_FLOAT_EQ(out(0, 1), c.band1) << c.second;
    EXPECT_EQ(out(1, 0), -1.0f);
    EXPECT_EQ(out(1, 1), -1.0f);
  }
  EXPECT_EQ(seam_weight(0.5, 0.25, 0.5), 0.0625f);
}

TEST(SeamBlending, WindowAcrossSpatialSeamIsFeatherBlendOfBothChunks) {
  TempDir tmp;
  GridSpec spec{.T = 4, .H = 12, .W = 5, .y_cuts = {6}, .overlap = 2};
  QORVDataset ds(test::write_grid_container(tmp / "s.qorv", spec).string(), "native_cpu");
  const std::int64_t t = 2;
  const auto out = ds.read(t, {.window = std::vector<double>{0, 0, 5, 12}});
  ASSERT_EQ(out.shape(), (core::Shape{12, 5, 2}));
  const auto a = own_window(ds, entry_with(ds, {0, 0, 0}), t);  // rows [0, 8)
  const auto b = own_window(ds, entry_with(ds, {0, 1, 0}), t);  // rows [4, 12)
  for (std::int64_t r = 0; r < 12; ++r) {
    const double wa = r < 8 ? _feather_1d({r}, 0, 6, 0, 8)[0] : 0.0;
    const double wb = r >= 4 ? _feather_1d({r}, 6, 12, 4, 12)[0] : 0.0;
    for (std::int64_t c = 0; c < 5; ++c)
      for (std::int64_t k = 0; k < 2; ++k) {
        const double va = r < 8 ? a(r, c, k) : 0.0, vb = r >= 4 ? b(r - 4, c, k) : 0.0;
        EXPECT_NEAR(out(r, c, k), (wa * va + wb * vb) / (wa + wb), 1e-4) << r << "," << c << "," << k;
      }
  }
  // Golden weights of the seam rows: row 5 = (1 a + 0.75 b) / 1.75.
  EXPECT_NEAR(out(5, 1, 0), (a(5, 1, 0) + 0.75 * b(1, 1, 0)) / 1.75, 1e-4);
  // A point read is the same cell as the window's.
  const auto cell = ds.read(t, {.rowcol = std::vector<double>{5, 1}});
  ASSERT_EQ(cell.shape(), (core::Shape{2}));
  EXPECT_FLOAT_EQ(cell(0), out(5, 1, 0));
}

TEST(SeamBlending, FramesAndSeriesAcrossTemporalSeamBlendInTime) {
  TempDir tmp;
  GridSpec spec{.T = 6, .H = 4, .W = 4, .t_cuts = {3}, .t_overlap = 1};
  QORVDataset ds(test::write_grid_container(tmp / "t.qorv", spec).string(), "native_cpu");
  const auto& A = entry_with(ds, {0, 0, 0});  // frames [0, 3), stored [0, 4)
  const auto& B = entry_with(ds, {1, 0, 0});  // frames [3, 6), stored [2, 6)
  // Frame 2: A at weight 1 and B (local frame 0) at 0.5; frame 3 the mirror.
  const auto f2 = ds.read(2), f3 = ds.read(3);
  const auto a2 = own_window(ds, A, 2), b0 = own_window(ds, B, 0);
  const auto a3 = own_window(ds, A, 3), b1 = own_window(ds, B, 1);
  EXPECT_NEAR(f2(1, 2, 1), (a2(1, 2, 1) + 0.5 * b0(1, 2, 1)) / 1.5, 1e-4);
  EXPECT_NEAR(f3(1, 2, 1), (0.5 * a3(1, 2, 1) + b1(1, 2, 1)) / 1.5, 1e-4);
  const auto b2 = own_window(ds, B, 2);
  EXPECT_NEAR(ds.read(4)(3, 0, 0), b2(3, 0, 0), 1e-5);  // frame 4 from B alone

  const auto s = ds.series({.rowcol = std::vector<double>{1, 2}});
  ASSERT_EQ(s.shape(), (core::Shape{6, 2}));
  for (std::int64_t f = 0; f < 6; ++f) {
    const auto frame = ds.read(f);
    EXPECT_NEAR(s(f, 1), frame(1, 2, 1), 1e-4) << f;
  }
  // Bands in the order asked, with repeats.
  const auto sb = ds.series({.rowcol = std::vector<double>{1, 2}, .bands = std::vector<std::int64_t>{1, 0, 1}});
  ASSERT_EQ(sb.shape(), (core::Shape{6, 3}));
  EXPECT_FLOAT_EQ(sb(3, 0), s(3, 1));
  EXPECT_FLOAT_EQ(sb(3, 1), s(3, 0));
}

TEST(SeamBlending, WithoutHalosCellsCopyFromTheChunkWhoseCoreHoldsThem) {
  TempDir tmp;
  GridSpec spec{.T = 3, .H = 8, .W = 8, .y_cuts = {4}, .x_cuts = {5}};
  QORVDataset ds(test::write_grid_container(tmp / "c.qorv", spec).string(), "native_cpu");
  const auto out = ds.read(1, {.window = std::vector<double>{3, 2, 4, 4}});  // rows 2..5, cols 3..6
  const auto d = own_window(ds, entry_with(ds, {0, 1, 1}), 1);             // rows [4, 8), cols [5, 8)
  const auto a = own_window(ds, entry_with(ds, {0, 0, 0}), 1);
  EXPECT_FLOAT_EQ(out(3, 3, 0), d(1, 1, 0));  // global (5, 6)
  EXPECT_FLOAT_EQ(out(0, 0, 1), a(2, 3, 1));  // global (2, 3)
  // Inside one core the reader's own window comes back.
  const auto inside = ds.read(1, {.window = std::vector<double>{5, 4, 3, 4}});
  EXPECT_FLOAT_EQ(inside(2, 1, 0), d(2, 1, 0));
}

// Chunk bounds may overlap: every covering chunk is found, in manifest
// order, and without halos the later chunk's cells are the ones read.
TEST(SeamBlending, OverlappingCoresAreReadFromTheLaterChunk) {
  TempDir tmp;
  GridSpec spec{.T = 2, .H = 8, .W = 4, .y_cuts = {4}};
  spec.edit_manifest = [](format::Manifest& m) { m.chunks[1].bounds.set("y", {2, 8}); };
  QORVDataset ds(test::write_grid_container(tmp / "o.qorv", spec).string(), "native_cpu");
  format::AxisMap<std::int64_t> cell;
  cell.set("y", 3);
  const auto covering = ds.manifest().chunks_for_point(cell);
  ASSERT_EQ(covering.size(), 2u);
  EXPECT_EQ(covering[0]->id, (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(covering[1]->id, (std::vector<std::int64_t>{0, 1, 0}));
  const auto out = ds.read(1, {});
  const auto a = own_window(ds, entry_with(ds, {0, 0, 0}), 1);  // rows [0, 4)
  const auto b = own_window(ds, entry_with(ds, {0, 1, 0}), 1);  // rows [2, 8)
  for (std::int64_t r = 0; r < 8; ++r) {
    EXPECT_FLOAT_EQ(out(r, 1, 0), r < 2 ? a(r, 1, 0) : b(r - 2, 1, 0)) << r;
  }
}

// Fewer dates than frames: a chunk's record holds the dates there are, its
// shape keeps every frame, and a frame without a date reads at its even
// share of the chunk's span (the last of two frames at its end).
TEST(SeamBlending, FramesWithoutADateReadAtTheirShareOfTheChunk) {
  TempDir tmp;
  GridSpec spec{.T = 4, .H = 4, .W = 4, .t_cuts = {2}};
  spec.edit_meta = [](format::Meta& m) { m.time->values->pop_back(); };
  QORVDataset ds(test::write_grid_container(tmp / "t.qorv", spec).string(), "native_cpu");
  auto r = ds._load_chunk_reader(entry_with(ds, {1, 0, 0}));
  EXPECT_EQ((*r->dataset_meta())["timestamps"].size(), 1u);
  EXPECT_EQ((*r->dataset_meta())["shape"][0], 2);
  EXPECT_EQ(ds.read(2, {}).shape(), (core::Shape{4, 4, 2}));
  const core::NdArray<float> undated = ds.read(3, {});
  const core::NdArray<float> at_end = r->reconstruct_window({.height = 4, .width = 4, .t_norm = 1.0});
  ASSERT_EQ(undated.shape(), at_end.shape());
  for (std::int64_t i = 0; i < undated.size(); ++i) EXPECT_EQ(undated[i], at_end[i]) << i;
  EXPECT_EQ(test::error_of<core::IndexError>([&] { r->reconstruct_window({.t_idx = 2, .height = 4, .width = 4}); }),
            "t_idx 2 out of range for 2 frames");
}

TEST(PointQueries, PointsEqualWindowsAtTheSamePixels) {
  TempDir tmp;
  GridSpec spec{.T = 4, .H = 8, .W = 8, .y_cuts = {4}, .x_cuts = {5}};
  QORVDataset ds(test::write_grid_container(tmp / "p.qorv", spec).string(), "native_cpu");
  const std::vector<std::pair<std::int64_t, std::int64_t>> px{{0, 0}, {3, 4}, {4, 5}, {7, 7}, {6, 1}};
  core::NdArray<double> pts({static_cast<std::int64_t>(px.size()), 2});
  for (std::size_t i = 0; i < px.size(); ++i) {
    const auto w = centre(px[i].first, px[i].second);
    pts(static_cast<std::int64_t>(i), 0) = w[0];
    pts(static_cast<std::int64_t>(i), 1) = w[1];
  }
  const auto all = ds.query({.points = pts});  // every frame, one temporal chunk
  ASSERT_EQ(all.shape(), (core::Shape{5, 4, 2}));
  const auto at2 = ds.query({.points = pts, .time = TimeSelection(2)});
  ASSERT_EQ(at2.shape(), (core::Shape{5, 2}));
  const auto interp = ds.query({.points = pts, .time = TimeSelection(std::vector<TimeValue>{1.0 / 3.0}), .interpolate = true});
  ASSERT_EQ(interp.shape(), (core::Shape{5, 2}));
  for (std::int64_t f = 0; f < 4; ++f) {
    const auto frame = ds.read(f);
    for (std::size_t i = 0; i < px.size(); ++i)
      for (std::int64_t k = 0; k < 2; ++k) {
        const float want = frame(px[i].first, px[i].second, k);
        EXPECT_NEAR(all(static_cast<std::int64_t>(i), f, k), want, 1e-5);
        if (f == 2) EXPECT_NEAR(at2(static_cast<std::int64_t>(i), k), want, 1e-5);
        if (f == 1) EXPECT_NEAR(interp(static_cast<std::int64_t>(i), k), want, 1e-4);
      }
  }
  // One pair gives (T', C'); a point off the raster is NaN, not an error.
  const auto one = ds.query({.points = core::NdArray<double>::from_vector({2}, centre(4, 5))});
  EXPECT_EQ(one.shape(), (core::Shape{4, 2}));
  const auto off = ds.query({.points = core::NdArray<double>::from_vector({1, 2}, {0.0, 0.0}), .time = TimeSelection(0)});
  EXPECT_TRUE(std::isnan(off(0, 0)) && std::isnan(off(0, 1)));
}

TEST(PointQueries, SeveralTemporalChunksStackSeriesPerPoint) {
  TempDir tmp;
  GridSpec spec{.T = 6, .H = 4, .W = 6, .t_cuts = {3}, .x_cuts = {3}, .t_overlap = 1};
  QORVDataset ds(test::write_grid_container(tmp / "ts.qorv", spec).string(), "native_cpu");
  core::NdArray<double> pts = core::NdArray<double>::from_vector({2, 2}, {centre(1, 1)[0], centre(1, 1)[1],
                                                                          centre(2, 4)[0], centre(2, 4)[1]});
  const auto all = ds.query({.points = pts, .bands = BandSelector("nir")});
  ASSERT_EQ(all.shape(), (core::Shape{2, 6, 1}));
  const auto s = ds.series({.rowcol = std::vector<double>{2, 4}});
  for (std::int64_t f = 0; f < 6; ++f) EXPECT_FLOAT_EQ(all(1, f, 0), s(f, 1));
  // Selected frames route each point to the chunk whose core holds it.
  const auto sel = ds.query({.points = pts, .time = TimeSelection(TimeSlice{.start = TimeValue(std::int64_t{2}), .stop = TimeValue(std::int64_t{3})})});
  ASSERT_EQ(sel.shape(), (core::Shape{2, 2, 2}));
  const auto own_b = own_window(ds, entry_with(ds, {1, 0, 1}), 1);  // frame 3 is B's local frame 1
  EXPECT_NEAR(sel(1, 1, 0), own_b(2, 1, 0), 1e-5);
}

TEST(SeamBlending, InterpolateRoutesToTheNearestFrameAndDecodesAtChunkTime) {
  TempDir tmp;
  GridSpec spec{.T = 6, .H = 4, .W = 4, .t_cuts = {3}};
  QORVDataset ds(test::write_grid_container(tmp / "i.qorv", spec).string(), "native_cpu");
  // At a stored instant interpolation equals the observed frame.
  for (std::int64_t f : {0, 2, 3, 5}) {
    const auto r = ds.read(f), i = ds.interpolate(f);
    EXPECT_NEAR(i(1, 1, 0), r(1, 1, 0), 1e-4) << f;
  }
  // 0.5 routes to frame 2 (2.5 rounds to even): chunk A answers at its own
  // normalised time of the instant.
  const auto mid = ds.interpolate(0.5);
  auto ra = ds._load_chunk_reader(entry_with(ds, {0, 0, 0}));
  const double local = ds._global_norm_to_chunk_norm(0.5, *ra);
  const auto own = ra->reconstruct_window({.height = 4, .width = 4, .t_norm = local});
  EXPECT_NEAR(mid(3, 2, 1), own(3, 2, 1), 1e-5);
  EXPECT_EQ(ds._tnorm_to_frame_index(0.5), 2);
}

}  // namespace
}  // namespace qorv::dataset
