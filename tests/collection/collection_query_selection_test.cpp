// The parts of collection queries that need no member file: time and band
// selection on the common axes, point normalisation and routing, the output
// grid of box queries, the order of the query entry's checks, the memory
// guard and the ".npy" output file.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/npy.hpp"
#include "qorv/dataset/collection/collection_query.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

using test::error_of;
namespace fs = std::filesystem;
// Stands for a coordinate that compares false with every bound, in the routing and bbox checks
// below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills the time and band axes by hand instead of adding files, so the collection has no members
// and no native resolution until a test sets them. The limit is fixed at 1 GiB, which keeps the
// memory tests independent of the machine.
QORVCollection axis_collection(std::vector<std::string> stamps, std::vector<std::string> bands = {"red", "nir", "swir"},
                               std::string mode = "native_cpu") {
  QORVCollection c({.mode = std::move(mode), .memory_limit = std::int64_t{1} << 30, .workers = 1});
  c._timestamps = std::move(stamps);
  for (const auto& name : bands) c._bands.push_back(core::Json{{"name", name}});
  return c;
}

// Five consecutive days, so position i is January i + 1.
const std::vector<std::string> kFive = {"2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", "2024-01-03T00:00:00Z",
                                        "2024-01-04T00:00:00Z", "2024-01-05T00:00:00Z"};

// Unwraps resolved times as integers. std::get throws if an entry holds anything else, so using
// this also checks that the selection came back as positions.
std::vector<std::int64_t> positions(const std::vector<TimeValue>& times) {
  std::vector<std::int64_t> out;
  for (const auto& t : times) out.push_back(std::get<std::int64_t>(t));
  return out;
}

TEST(CollectionTimes, ObservedSelections) {
  QORVCollection c = axis_collection(kFive);
  using V = std::vector<std::int64_t>;
  // Slice stops are inclusive: positions 1 to 3 give three frames. Backward slices match a range
  // ending one past the stop, so 3 down to 1 yields {3} and a bare step of -1 yields nothing. A
  // fractional step is truncated, 2.9 to 2. Lists keep their order and their repeats.
  const std::pair<std::optional<TimeSelection>, V> cases[] = {
      {std::nullopt, {0, 1, 2, 3, 4}},
      {TimeSelection(4), {4}},
      {TimeSlice{.start = kFive[1], .stop = kFive[3]}, {1, 2, 3}},
      {TimeSlice{.step = 2.0}, {0, 2, 4}},
      {TimeSlice{.start = kFive[3], .stop = kFive[1], .step = -1.0}, {3}},
      {TimeSlice{.step = -1.0}, {}},
      {TimeSlice{.start = std::int64_t{0}, .stop = std::int64_t{4}}, {0, 1, 2, 3, 4}},
      {TimeSlice{.step = 2.9}, {0, 2, 4}},
      {std::vector<TimeValue>{kFive[2], std::int64_t{0}, kFive[2]}, {2, 0, 2}},
      // "Z" and "+00:00" name the same instant; a date alone finds its day.
      {TimeSelection("2024-01-02T00:00:00+00:00"), {1}},
      {TimeSelection("2024-01-04"), {3}},
      {TimeSelection(core::from_isoformat("2024-01-05T00:00:00+00:00")), {4}},
  };
  for (const auto& [time, want] : cases) EXPECT_EQ(positions(c._resolve_times(time, false)), want);
  // Labels follow the requested order, not the order of the axis.
  EXPECT_EQ(c._time_labels(c._resolve_times(TimeSelection(std::vector<TimeValue>{std::int64_t{4}, std::int64_t{0}}),
                                            false),
                           false),
            (std::vector<std::string>{kFive[4], kFive[0]}));
}

TEST(CollectionTimes, RefusedSelections) {
  QORVCollection c = axis_collection(kFive);
  // Returns a callable for error_of to run later. The selection is captured by value because the
  // argument is often a temporary that is gone by then; the collection outlives the callable and
  // is held by reference.
  auto resolve = [&](const TimeSelection& t, bool interpolate = false) {
    return [&c, t, interpolate] { c._resolve_times(t, interpolate); };
  };
  // Five stamps allow positions 0 to 4, and negative positions do not count from the end, neither
  // alone nor as a slice start.
  EXPECT_EQ(error_of<core::IndexError>(resolve(5)), "time index 5 out of range");
  EXPECT_EQ(error_of<core::IndexError>(resolve(-1)), "time index -1 out of range");
  // A stop names an existing timestamp like a start does.
  EXPECT_EQ(error_of<core::IndexError>(resolve(TimeSlice{.start = std::int64_t{0}, .stop = std::int64_t{5}})),
            "time index 5 out of range");
  EXPECT_EQ(error_of<core::IndexError>(resolve(TimeSlice{.start = std::int64_t{-2}})), "time index -2 out of range");
  // A slice walks observed frames, so it is refused as soon as interpolation is asked for, even
  // when it is empty of bounds.
  EXPECT_EQ(error_of<core::ValueError>(resolve(TimeSlice{}, true)),
            "slice time selection is only available for observed timestamps");
  EXPECT_EQ(error_of<core::ValueError>(resolve(TimeSlice{.step = 0.0})), "slice step cannot be zero");
  // A fraction is treated as a key that is missing from the axis, hence KeyError, while a whole
  // number outside the axis is an IndexError.
  EXPECT_EQ(error_of<core::KeyError>(resolve(0.5)), "timestamp 0.5 is not in the observed time axis");
  EXPECT_EQ(error_of<core::KeyError>(resolve("2023-12-31T00:00:00Z")),
            "timestamp '2023-12-31T00:00:00Z' is not in the observed time axis");
}

// A timestamp names the frame of its instant however it is spelled, the
// frame stamped at that very instant first (frames a fraction of a second
// apart are told apart), else the first less than a second from it; a date
// alone names the first frame of its day. Any other key names no frame,
// whichever frames share its day; a key finer than a microsecond is refused.
TEST(CollectionTimes, AKeyNamesTheFrameOfItsInstantOrTheFirstOfItsDay) {
  // Frames 1 and 2 share a day. Frames 3 to 5 share a second, with 4 and 5 just one microsecond
  // apart, so that exact matches have to win over near ones.
  QORVCollection c = axis_collection({"2015-11-28T10:05:12Z", "2015-12-08T10:04:09Z", "2015-12-08T10:11:25Z",
                                      "2017-08-29T10:30:00.250000Z", "2017-08-29T10:30:00.750000Z",
                                      "2017-08-29T10:30:00.750001Z"});
  // The near match works on both sides: 10:11:24.000001 is 0.999999 s before frame 2 and still
  // finds it. 10:30:00.5 lies within a second of frames 3, 4 and 5 without hitting one, so the
  // first, 3, is taken. Offsets are applied before comparing: 12:30 at +02:00 is 10:30 UTC.
  const std::pair<TimeValue, std::int64_t> found[] = {
      {std::string("2015-12-08T10:11:25Z"), 2},
      {std::string("2015-12-08T10:11:25+00:00"), 2},
      {std::string("2015-12-08 10:11:25"), 2},
      {std::string("2015-12-08T11:11:25+01:00"), 2},
      {core::from_isoformat("2015-12-08T10:11:25+00:00"), 2},
      {std::string("2015-12-08T10:11:25.000001Z"), 2},
      {std::string("2015-12-08T10:11:25.999999Z"), 2},
      {std::string("2015-12-08T10:11:24.000001Z"), 2},
      {std::string("2015-12-08T10:04:09.5Z"), 1},
      {std::string("2015-12-08"), 1},
      {std::string("2017-08-29T10:30:00.75Z"), 4},
      {std::string("2017-08-29T10:30:00.750001"), 5},
      {std::string("2017-08-29T12:30:00.750001+02:00"), 5},
      {std::string("2017-08-29 10:30:00.25"), 3},
      {std::string("2017-08-29T10:30:00.5Z"), 3},
      {std::string("2017-08-29"), 3},
  };
  for (const auto& [key, frame] : found) EXPECT_EQ(c._timestamp_index(key), frame) << time_repr(key);
  // 10:11:24 and 10:11:26 are exactly one second from frame 2, which is already too far. Midnight
  // written out is an instant, not a date alone, so it does not fall back to the first frame of
  // the day. 10:11:25 at +01:00 is 09:11:25 UTC, and a month or a date with a "Z" is no day key.
  for (const TimeValue& key : std::vector<TimeValue>{
           std::string("2015-12-08T10:11:24Z"), std::string("2015-12-08T10:11:26Z"),
           std::string("2015-12-08T23:59:59Z"), std::string("2015-12-08T00:00:00Z"),
           std::string("2015-12-08T10:11:25+01:00"), core::from_isoformat("2015-12-08T00:00:00+00:00"),
           std::string("2015-12-09"), std::string("2015-12-08Z"), std::string("2015-12"), std::string("2017-08-29T11:00:00Z")}) {
    EXPECT_EQ(error_of<core::KeyError>([&] { c._timestamp_index(key); }),
              fmt::format("timestamp {} is not in the observed time axis", time_repr(key)));
  }
  // The seventh decimal cannot be stored. The key is refused rather than cut to .750000, which
  // would quietly match frame 4.
  EXPECT_EQ(error_of<core::ValueError>([&] { c._timestamp_index(std::string("2017-08-29T10:30:00.7500005Z")); }),
            "time '2017-08-29T10:30:00.7500005Z' is finer than a microsecond, the finest time a container stores: it "
            "would be read as 2017-08-29T10:30:00.750000+00:00");
}

TEST(CollectionTimes, InterpolatedSelectionsPassThroughWithTheirKeysAsLabels) {
  QORVCollection c = axis_collection(kFive);
  // With no selection, interpolation still asks for the observed frames, but as positions, so the
  // labels are "0" to "4" instead of timestamps.
  const auto all = c._resolve_times(std::nullopt, true);
  EXPECT_EQ(positions(all), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(c._time_labels(all, true), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // One key of each kind: a fractional position, a string and a parsed datetime. The string comes
  // back as typed, without a "Z", while the datetime is written out with one.
  const std::vector<TimeValue> asked{0.5, std::string("2024-01-02T06:00:00"), core::from_isoformat("2024-01-03T00:00:00+00:00")};
  const auto picked = c._resolve_times(TimeSelection(asked), true);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(c._time_labels(picked, true),
            (std::vector<std::string>{"0.5", "2024-01-02T06:00:00", "2024-01-03T00:00:00Z"}));
}

TEST(CollectionTimes, AnEmptyAxisPassesRequestsThrough) {
  // With no stamps there is no range to check against: no selection means position 0, and
  // positions 7 and 9 pass unchanged. A slice is still refused, as it has no axis to walk.
  QORVCollection c = axis_collection({});
  const auto none = c._resolve_times(std::nullopt, false);
  EXPECT_EQ(positions(none), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(c._time_labels(none, false), (std::vector<std::string>{"0"}));
  EXPECT_EQ(positions(c._resolve_times(TimeSelection(std::vector<TimeValue>{std::int64_t{7}, std::int64_t{9}}), false)),
            (std::vector<std::int64_t>{7, 9}));
  const auto one = c._resolve_times(TimeSelection(0.25), true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(std::get<double>(one[0]), 0.25);
  EXPECT_THROW(c._resolve_times(TimeSlice{}, false), core::ValueError);
}

TEST(CollectionBands, Selections) {
  QORVCollection c = axis_collection(kFive);
  using V = std::vector<std::int64_t>;
  // No selection means all bands in order. A list may mix names and positions, and its order and
  // repeats carry over to the output.
  EXPECT_EQ(c._resolve_bands(std::nullopt), (V{0, 1, 2}));
  EXPECT_EQ(c._resolve_bands(BandSelector("nir")), (V{1}));
  EXPECT_EQ(c._resolve_bands(BandSelector(std::vector<BandItem>{std::string("swir"), std::int64_t{0}, std::string("swir")})),
            (V{2, 0, 2}));
  // A fractional band position is truncated, so 1.9 selects band 1.
  EXPECT_EQ(c._resolve_bands(BandSelector(std::vector<BandItem>{1.9})), (V{1}));
  EXPECT_EQ(error_of<core::IndexError>([&] { c._resolve_bands(BandSelector(3)); }),
            "band index 3 out of range for 3 bands (0 to 2)");
  // Negative positions are refused here too instead of counting from the end.
  EXPECT_EQ(error_of<core::IndexError>([&] { c._resolve_bands(BandSelector(-1)); }),
            "band index -1 out of range for 3 bands (0 to 2)");
  // Names match by exact case, and the message lists the names that would work.
  EXPECT_EQ(error_of<core::KeyError>([&] { c._resolve_bands(BandSelector("NIR")); }),
            "unknown band 'NIR'; available bands: ['red', 'nir', 'swir']");
  // Bands without a name get default names counted from one, so "B2" is position 1.
  QORVCollection unnamed = axis_collection(kFive, {});
  unnamed._bands = {core::Json::object(), core::Json::object()};
  EXPECT_EQ(unnamed._resolve_bands(BandSelector("B2")), (V{1}));
}

// Builds a point array from a shape and its values in row-major order, so {2, 2} with 1, 2, 3, 4
// holds the points (1, 2) and (3, 4).
core::NdArray<double> pts(core::Shape shape, std::vector<double> values) {
  return core::NdArray<double>::from_vector(std::move(shape), values);
}

TEST(CollectionPoints, Normalisation) {
  // The flag records that a bare pair was given, which the reshaped array no longer shows: {2} and
  // {1, 2} both become {1, 2}, but just the first is flagged as single.
  const auto [flat, single] = QORVCollection::_normalize_points(pts({2}, {3, 4}));
  EXPECT_TRUE(single);
  EXPECT_EQ(flat.shape(), (core::Shape{1, 2}));
  const auto [rows, not_single] = QORVCollection::_normalize_points(pts({1, 2}, {3, 4}));
  EXPECT_FALSE(not_single);
  EXPECT_EQ(rows.shape(), (core::Shape{1, 2}));
  // Zero rows of two columns is a valid, empty request; an empty one-dimensional array, refused
  // below, is not a pair.
  EXPECT_EQ(QORVCollection::_normalize_points(pts({0, 2}, {})).first.shape(), (core::Shape{0, 2}));
  EXPECT_EQ(QORVCollection::_normalize_points(pts({2, 2}, {1, 2, 3, 4})).first.shape(), (core::Shape{2, 2}));
  // One-dimensional input of the wrong length gets the pair message. Other shapes, including a
  // scalar with no dimensions, get the (N, 2) message.
  const std::pair<core::NdArray<double>, std::string> refused[] = {
      {pts({3}, {1, 2, 3}), "a point must be an (x, y) pair"},
      {pts({0}, {}), "a point must be an (x, y) pair"},
      {pts({2, 3}, {1, 2, 3, 4, 5, 6}), "points must have shape (N, 2)"},
      {pts({1, 1, 2}, {1, 2}), "points must have shape (N, 2)"},
      {pts({}, {5}), "points must have shape (N, 2)"},
  };
  for (const auto& [p, message] : refused) {
    EXPECT_EQ(error_of<core::ValueError>([&] { QORVCollection::_normalize_points(p); }), message);
  }
}

// The paths point nowhere, so these members serve for routing by box alone and cannot be queried.
// The index has to be rebuilt after the members are pushed, as routing depends on it.
void set_boxes(QORVCollection& c, const std::vector<std::pair<std::string, std::vector<double>>>& boxes) {
  for (const auto& [id, box] : boxes) c._members.push_back({id, "/nowhere/" + id + ".qorv", box, {1, 1, 1, 1}, 0, 0});
  c._rebuild_index();
}

TEST(CollectionPoints, RoutingIsHalfOpenAndTheFirstIdWinsOverlaps) {
  QORVCollection c = axis_collection(kFive);
  // Given out of id order: routing follows id order, not insertion order.
  set_boxes(c, {{"b", {5, -5, 20, 8}}, {"a", {0, 0, 10, 10}}, {"c", {20, -5, 30, 8}}});
  // By id order a, b and c are 0, 1 and 2. West and south edges belong to a box, east and north
  // edges do not: (5, 5) is in a and b and goes to a, (10, 0) has left a and goes to b, (20, 0)
  // goes to c, and (30, 0) and (0, 10) belong to nobody. A NaN coordinate gives -1 as well.
  const auto points = pts({9, 2}, {5, 5,  10, 0,  20, 0,  30, 0,  0, 10,  29.999, 7.999,  kNaN, 1,  0, 0,  -1, 5});
  EXPECT_EQ(c._member_indices_for_points(points), (std::vector<std::int64_t>{0, 1, 2, -1, -1, 2, -1, 0, -1}));
  EXPECT_TRUE(c._member_indices_for_points(pts({0, 2}, {})).empty());
  // Without members the answer is still one entry per point, each -1, not an empty list.
  QORVCollection empty = axis_collection(kFive);
  EXPECT_EQ(empty._member_indices_for_points(pts({1, 2}, {1, 1})), (std::vector<std::int64_t>{-1}));
}

TEST(CollectionGrid, CellSizesShapesAndNativeResolution) {
  QORVCollection c = axis_collection(kFive);
  // Native cell size as x, then y. The two differ so that a swap of the axes changes the expected
  // grids.
  c._resolution = std::vector<double>{10.0, 20.0};
  using G = QORVCollection::OutputGrid;
  // A grid holds rows, columns, x size and y size. A given cell size is kept and the count rounded
  // up: 100 / 30 gives 4 cells of 30, so the grid reaches past the box.
  EXPECT_EQ(c._output_grid({0, 0, 100, 100}, GridResolution(30.0), std::nullopt), (G{4, 4, 30, 30}));
  // A given shape is rows, then columns, and the cells are stretched to fit: 100 / 10 columns and
  // 50 / 5 rows both give 10.
  EXPECT_EQ(c._output_grid({0, 0, 100, 50}, std::nullopt, std::vector<double>{5, 10}), (G{5, 10, 10, 10}));
  // Fractional shapes are truncated before the division: 2 rows and 3 columns over 90 x 50 give
  // cells of 30 x 25.
  EXPECT_EQ(c._output_grid({0, 0, 90, 50}, std::nullopt, std::vector<double>{2.9, 3.5}), (G{2, 3, 30, 25}));
  // In a pair the signs are dropped, so the negative y step of a north-up raster is accepted; a
  // single negative number is refused further down.
  EXPECT_EQ(c._output_grid({0, 0, 100, 100}, GridResolution(std::vector<double>{-10, -10}), std::nullopt),
            (G{10, 10, 10, 10}));
  // Falls back to the native cell size: 100 / 20 gives 5 rows and 100 / 10 gives 10 columns.
  EXPECT_EQ(c._output_grid({0, 0, 100, 100}, std::nullopt, std::nullopt), (G{5, 10, 10, 20}));
  // A box smaller than one cell still gets one whole cell.
  EXPECT_EQ(c._output_grid({0, 0, 1, 1}, GridResolution(30.0), std::nullopt), (G{1, 1, 30, 30}));
  // No tolerance: a quotient just above a whole number adds a column.
  EXPECT_EQ(c._output_grid({0, 0, 2.1, 0.3}, GridResolution(0.3), std::nullopt), (G{1, 8, 0.3, 0.3}));

  auto grid_error = [&](std::array<double, 4> box, std::optional<GridResolution> res,
                        std::optional<std::vector<double>> shape) {
    return error_of<core::ValueError>([&] { c._output_grid(box, res, shape); });
  };
  EXPECT_EQ(grid_error({0, 0, 1, 1}, 1.0, std::vector<double>{1, 1}), "provide resolution or out_shape, not both");
  EXPECT_EQ(grid_error({0, 0, 1, 1}, std::nullopt, std::vector<double>{0, 5}), "out_shape must contain positive integers");
  EXPECT_EQ(grid_error({0, 0, 1, 1}, -10.0, std::nullopt), "resolution must be positive");
  EXPECT_EQ(grid_error({0, 0, 1, 1}, GridResolution(std::vector<double>{10, 0}), std::nullopt),
            "resolution must be positive");
  // For lists of the wrong length the test asks for a ValueError and leaves its wording open.
  EXPECT_NE(grid_error({0, 0, 1, 1}, GridResolution(std::vector<double>{10, 10, 10}), std::nullopt), "<no error>");
  EXPECT_NE(grid_error({0, 0, 1, 1}, std::nullopt, std::vector<double>{1, 2, 3}), "<no error>");
  // This collection has no native cell size to fall back on, so one must be given.
  QORVCollection bare = axis_collection(kFive);
  EXPECT_EQ(error_of<core::ValueError>([&] { bare._output_grid({0, 0, 1, 1}, std::nullopt, std::nullopt); }),
            "resolution is required for a collection without native resolution");
}

TEST(CollectionQueryEntry, ChecksRunInOrderBeforeAnyWork) {
  // A mode other than native_cpu, so that the worker check can fail. With no members, a query that
  // passes the checks has nothing to open.
  QORVCollection gpu = axis_collection(kFive, {"red", "nir", "swir"}, "native_wgpu");
  using Q = QORVCollection::QueryOptions;
  const auto point = pts({2}, {1, 1});
  // Several cases break more than one rule, and the message shows which check comes first. The
  // second gives both points and a box as well as stream and out, and must report the points and
  // box. The boxes without a resolution would also fail at the grid, since this collection has no
  // native one, so the stream and batch checks must come before it.
  const std::pair<Q, std::string> cases[] = {
      {Q{}, "provide exactly one of points= or bbox="},
      {Q{.points = point, .bbox = std::vector<double>{0, 0, 1, 1}, .stream = true, .out = "x.npy"},
       "provide exactly one of points= or bbox="},
      {Q{.points = point, .stream = true, .out = "x.npy"}, "stream=True and out= cannot be used together"},
      {Q{.bbox = std::vector<double>{0, 0, 1, 1}, .stream = true, .out = "x.npy"},
       "stream=True and out= cannot be used together"},
      {Q{.bbox = std::vector<double>{0, 0, 1, 1}, .batch_size = 0}, "batch_size must be positive"},
      {Q{.points = point, .batch_size = -3}, "batch_size must be positive"},
      {Q{.points = point, .workers = 0}, "workers must be positive"},
      {Q{.points = point, .workers = 2}, "parallel member queries currently require mode='native_cpu'"},
      {Q{.points = point, .resolution = 10.0}, "resolution and out_shape are only valid for bbox queries"},
      {Q{.points = point, .out_shape = std::vector<double>{1, 1}},
       "resolution and out_shape are only valid for bbox queries"},
      {Q{.bbox = std::vector<double>{0, 0, 0, 10}, .resolution = 1.0}, "bbox must be (west, south, east, north)"},
      {Q{.bbox = std::vector<double>{0, kNaN, 1, 10}, .resolution = 1.0}, "bbox must be (west, south, east, north)"},
  };
  for (const auto& [options, message] : cases) {
    EXPECT_EQ(error_of<core::ValueError>([&] { gpu.query(options); }), message) << message;
  }
  EXPECT_NE(error_of<core::ValueError>([&] { gpu.query({.bbox = std::vector<double>{0, 0, 1}, .resolution = 1.0}); }),
            "<no error>");
  // The selections are resolved before the point-query check, time first.
  EXPECT_EQ(error_of<core::KeyError>([&] { gpu.query({.points = point, .bands = BandSelector("NIR"), .resolution = 1.0}); }),
            "unknown band 'NIR'; available bands: ['red', 'nir', 'swir']");
  EXPECT_EQ(error_of<core::IndexError>([&] { gpu.query({.points = point, .time = 9, .bands = BandSelector("NIR")}); }),
            "time index 9 out of range");
  // A collection whose own worker count is above 1 needs native_cpu too.
  gpu.workers = 3;
  EXPECT_EQ(error_of<core::ValueError>([&] { gpu.query({.points = point}); }),
            "parallel member queries currently require mode='native_cpu'");
  // The query's own worker count overrides the collection's 3, so the same query now passes.
  EXPECT_NO_THROW(gpu.query({.points = point, .workers = 1}));
  gpu.close();
  // After close, even a query that passed a moment ago is refused.
  EXPECT_EQ(error_of<core::QORVError>([&] { gpu.query({.points = point, .workers = 1}); }), "QORVCollection is closed.");
}

TEST(CollectionQueryOutput, MemoryGuard) {
  QORVCollection c = axis_collection(kFive);
  c.memory_limit = std::int64_t{1} << 30;
  // The limit itself still fits; one byte more is refused below.
  EXPECT_NO_THROW(c._ensure_memory(c.memory_limit));
  EXPECT_EQ(error_of<core::QueryMemoryError>([&] { c._ensure_memory(5 * c.memory_limit); }),
            "query output requires approximately 5.00 GiB, exceeding the configured 1.00 GiB memory limit; use "
            "stream=True, specify out='result.npy', reduce the spatial resolution, or query a shorter time range");
  EXPECT_THROW(c._ensure_memory(c.memory_limit + 1), core::QueryMemoryError);
  // The guard stops an oversized query before anything is opened or allocated.
  c._resolution = std::vector<double>{1.0, 1.0};
  // 1e5 x 1e5 cells x 5 frames x 3 bands x 4 bytes is 6e11 bytes, far above 1 GiB.
  EXPECT_THROW(c.query({.bbox = std::vector<double>{0, 0, 1e5, 1e5}}), core::QueryMemoryError);
  // Here the size would be 6e19 bytes, more than a signed 64-bit integer can hold, so the guard
  // must also refuse a size that does not fit its own arithmetic type.
  EXPECT_THROW(c.query({.bbox = std::vector<double>{0, 0, 1e9, 1e9}}), core::QueryMemoryError);
  EXPECT_EQ(c.n_open_datasets(), 0);
}

TEST(CollectionQueryOutput, NpyFileIsCreatedMappedAndKept) {
  test::TempDir dir;
  // The suffix is compared without regard to case. A file named just ".npy" has no extension by
  // the rules of std::filesystem, so it is refused like "r".
  const std::pair<std::string, bool> suffixes[] = {
      {"r.npy", true}, {"r.NPY", true}, {"r.npz", false}, {"r", false}, {".npy", false}, {"r.", false},
  };
  for (const auto& [name, ok] : suffixes) {
    // Each name gets a folder of its own that does not exist yet, which shows whether the call
    // creates it.
    const fs::path p = dir / ("sub-" + name) / name;
    if (ok) {
      EXPECT_NO_THROW(QORVCollection::_create_output(p, {1, 2}));
    } else {
      EXPECT_EQ(error_of<core::ValueError>([&] { QORVCollection::_create_output(p, {1, 2}); }),
                "the first collection release supports out= only for .npy files");
      // The suffix is checked before anything is written, so a refused name leaves no empty folder
      // behind.
      EXPECT_FALSE(fs::exists(p.parent_path())) << name;
    }
  }
  const fs::path p = dir / "a" / "b" / "c" / "out.npy";
  {
    // The inner block ends the life of the mapped array before the file is read back, so the
    // values must have reached the file through the mapping alone.
    core::NdArray<float> mapped = QORVCollection::_create_output(p, {2, 3, 4});
    EXPECT_EQ(mapped.shape(), (core::Shape{2, 3, 4}));
    for (std::int64_t i = 0; i < mapped.size(); ++i) mapped[i] = static_cast<float>(i);
  }
  const core::NpyArray back = core::load_npy(p);
  EXPECT_EQ(back.descr, "<f4");
  EXPECT_EQ(back.shape, (core::Shape{2, 3, 4}));
  const auto values = core::npy_as<float>(back);
  // Filled with the flat index, so in row-major order (1, 2, 3) holds 1 * 12 + 2 * 4 + 3 = 23.
  EXPECT_EQ(values(1, 2, 3), 23.0f);
  // An existing file is replaced.
  QORVCollection::_create_output(p, {0, 5});
  // The new header must replace the old one, even for an array with no elements, instead of
  // leaving the 2 x 3 x 4 data in place.
  EXPECT_EQ(core::load_npy(p).shape, (core::Shape{0, 5}));
}

}  // namespace
}  // namespace qorv::dataset
