// The dataset handle: opening and closing, metadata, the time, space and
// band selectors with their messages, and the query front ends' shapes and
// argument errors.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/dataset/export_source.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::GridSpec;
using test::TempDir;

// Writes the container into the temporary directory and hands back its path as text. A test that
// needs a second dataset in the same directory passes its own name, since the default would point
// both at one file.
std::string path_of(const TempDir& tmp, const GridSpec& spec, const char* name = "d.qorv") {
  return test::write_grid_container(tmp / name, spec).string();
}

// Two sensors: L30 sees red and nir, S30 all four bands; frames 0, 2, 3 are L30.
GridSpec sensor_spec() {
  GridSpec s{.T = 6, .H = 4, .W = 4, .C = 4, .band_names = {"red", "nir", "swir", "blue"}};
  // The hook edits the metadata that GridSpec has no field for. The sensor ids run one per frame,
  // so their count has to stay equal to T, and the names in each sensor's band list have to match
  // band_names above.
  s.edit_meta = [](format::Meta& m) {
    m.sensors = std::vector<format::SensorInfo>{{.id = 1, .name = "L30", .bands = {"red", "nir"}},
                                                {.id = 2, .name = "S30", .bands = {"red", "nir", "swir", "blue"}}};
    m.time->sensor_id = std::vector<std::int64_t>{1, 2, 1, 1, 2, 2};
    // A fill of -9999 lets the tests tell an unobserved band from a decoded value by a plain
    // comparison.
    m.missing_fill = core::Json(-9999);
  };
  return s;
}

TEST(DatasetOpen, SettingsAreCheckedInOrder) {
  TempDir tmp;
  const std::string good = path_of(tmp, GridSpec{});
  const std::string missing = (tmp / "nope.qorv").string();
  auto pool = std::make_shared<reader::NativeWgpuDecoderPool>(1);
  struct Case {
    std::string path, mode;
    DatasetOptions options;
    std::string message;
  };
  // Each row breaks one setting, except the pool row, which also names a missing file: its
  // expected message is the pool's, so that check has to run before the file is looked for.
  const std::vector<Case> cases{
      {good, "native_cpu", {.prefetch_bytes = -1}, "prefetch_bytes must be nonnegative and prefetch_depth positive"},
      {good, "native_cpu", {.prefetch_depth = 0}, "prefetch_bytes must be nonnegative and prefetch_depth positive"},
      {good, "native_cpu", {.prepare_bytes = -1}, "prepare_bytes must be nonnegative"},
      {missing, "native_cpu", {.decoder_pool = pool}, "decoder_pool is only supported by mode='native_wgpu'"},
      {good, "native_cpu", {.max_cached_readers = 0}, "max_cached_readers must be positive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<core::ValueError>([&] { QORVDataset(c.path, c.mode, c.options); }), c.message);
  }
  // For a missing file the file's error comes before the bound's.
  EXPECT_THROW(QORVDataset(missing, "native_cpu", {.max_cached_readers = 0}), core::FileNotFoundError);
  // Zero prefetch bytes and a depth of one are the smallest values accepted, and the pool refused
  // above is accepted in this mode.
  QORVDataset ok(good, "native_wgpu", {.decoder_pool = pool, .prefetch_bytes = 0, .prefetch_depth = 1});
  // Opening alone leaves every counter at zero. The comparison is on the dumped text, so it also
  // fixes the key names, their order and which values print as floats.
  EXPECT_EQ(core::dumps(ok.prefetch_stats.to_dict()),
            R"({"reads": 0, "bytes": 0, "waits_seconds": 0.0, "peak_pending_bytes": 0, "prepared": 0, )"
            R"("prepare_fallbacks": 0, "peak_prepared_bytes": 0})");
  EXPECT_TRUE(ok.chunk_reader_cache_info().contains("decoder_pool"));
}

TEST(DatasetOpen, TextFormAndClosedState) {
  TempDir tmp;
  GridSpec spec;
  spec.edit_meta = [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); };
  // The apostrophe in the name is deliberate: the text form then puts the file name in double
  // quotes, while the crs keeps single ones.
  const std::string path = path_of(tmp, spec, "it's.qorv");
  // The relative path has meaning only while the working directory is the temporary one. It is put
  // back right after opening, so path() below must already hold the full path, with the "./sub/.."
  // steps folded away.
  const auto old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  QORVDataset ds("./sub/../it's.qorv", "native_cpu");
  fs::current_path(old_cwd);
  EXPECT_EQ(ds.path(), path);
  EXPECT_EQ(ds.repr(), R"(QORVDataset("it's.qorv": shape=(6, 12, 10, 2), chunks=1, crs='EPSG:4326'))");
  // The second close has to be harmless, so closing twice raises nothing and leaves the same
  // closed state.
  ds.close();
  ds.close();
  EXPECT_EQ(ds.repr(), "QORVDataset(<closed: \"" + path + "\">)");
  // Every call in this block must give the same message, even those with otherwise valid
  // selectors, so the closed check has to come ahead of the work itself.
  const std::string closed = "Dataset is closed.";
  EXPECT_EQ(error_of<core::QORVError>([&] { ds.read(); }), closed);
  EXPECT_EQ(error_of<core::QORVError>([&] { ds.series({.rowcol = std::vector<double>{0, 0}}); }), closed);
  EXPECT_EQ(error_of<core::QORVError>([&] { ds.query({.bbox = std::vector<double>{0, 0, 1, 1}}); }), closed);
  EXPECT_EQ(error_of<core::QORVError>([&] { ds.shape(); }), closed);
  EXPECT_EQ(error_of<core::QORVError>([&] { ds.bounds(); }), closed);
  EXPECT_EQ(error_of<core::QORVError>([&] { ds.info(); }), closed);
  EXPECT_EQ(error_of<core::QORVError>([&] { ds.iter_chunk_readers({}); }), closed);
  EXPECT_EQ(error_of<core::QORVError>([&] { ds.prefetch({.bbox = std::vector<double>{0, 0, 1, 1}}); }), closed);
  // These answers outlive close(). Note the split: height() still works here although shape()
  // above throws, so moving one of these getters onto the open container would break callers that
  // use it after closing.
  EXPECT_EQ(ds.n_bands(), 2);
  EXPECT_EQ(ds.height(), 12);
  EXPECT_EQ(ds.band_names(), (std::vector<std::string>{"red", "nir"}));
  EXPECT_EQ(ds.timestamps().size(), 6u);
  EXPECT_FALSE(ds.has_residuals());
}

TEST(DatasetMetadata, BoundsResolutionTimestampsAndBands) {
  TempDir tmp;
  QORVDataset ds(path_of(tmp, GridSpec{}), "native_cpu");
  EXPECT_EQ(ds.shape(), (std::array<std::int64_t, 4>{6, 12, 10, 2}));
  // With a 10 unit pixel and the top left corner at (100, 500), 10 columns reach 100 + 10 * 10 =
  // 200 and 12 rows reach 500 - 12 * 10 = 380.
  EXPECT_EQ(ds.bounds(), (BoundingBox{100.0, 380.0, 200.0, 500.0}));
  EXPECT_EQ(ds.bounds().repr(), "BoundingBox(left=100.0, bottom=380.0, right=200.0, top=500.0)");
  EXPECT_EQ(ds.resolution(), std::make_pair(10.0, 10.0));
  EXPECT_EQ(ds.timestamps().front().isoformat(), "2024-03-01T10:30:00+00:00");
  // Comparing addresses shows that repeated calls return one stored list and not a fresh copy.
  EXPECT_EQ(&ds.timestamps(), &ds.timestamps());
  EXPECT_FALSE(ds.band_wavelengths());
  EXPECT_FALSE(ds.nodata());
  EXPECT_FALSE(ds.sensor_name(999));  // no sensor ids: the time is not even looked at

  // A container with no transform, no time and no band names, to pin what each getter falls back
  // to and which selectors then become unavailable.
  GridSpec bare{.with_transform = false, .with_time = false, .band_names = {}};
  bare.edit_meta = [](format::Meta& m) {
    m.bands.clear();
    m.missing_fill = core::Json(0);
  };
  QORVDataset plain(path_of(tmp, bare, "bare.qorv"), "native_cpu");
  // Without a transform the bounds are in pixel units: 10 columns wide, 12 rows high, with a
  // resolution of one.
  EXPECT_EQ(plain.bounds(), (BoundingBox{0.0, 0.0, 10.0, 12.0}));
  EXPECT_EQ(plain.resolution(), std::make_pair(1.0, 1.0));
  EXPECT_TRUE(plain.timestamps().empty());
  EXPECT_FALSE(plain.band_names());
  // A fill of zero is a real nodata value and must not be taken for an absent one, which the first
  // dataset reports as empty.
  EXPECT_EQ(plain.nodata(), 0.0);
  // Generated names count from one, so "B2" selects index 1, even though band_names() itself
  // reports nothing for this dataset.
  EXPECT_EQ(plain._resolve_query_bands(BandSelector("B2")), std::vector<std::int64_t>{1});
  EXPECT_EQ(error_of<core::ValueError>([&] { plain._resolve_observed_time(std::string("2024-03-01")); }),
            "dataset has no timestamps; pass an integer index");
  EXPECT_EQ(error_of<core::ValueError>([&] { plain._resolve_time_to_norm(1); }),
            "no timestamps; cannot map int -> norm");
  EXPECT_EQ(error_of<core::ValueError>([&] { plain._ensure_global_time_bounds(); }), "no time bounds; cannot normalize");
  EXPECT_EQ(error_of<core::CoordinateError>([&] { plain._resolve_point(std::nullopt, std::vector<double>{1, 2}); }),
            "dataset has no transform; latlng= unavailable");
  EXPECT_EQ(error_of<core::CoordinateError>([&] { plain._bbox_to_pixel_window({1, 2}); }),
            "dataset has no transform; bbox= unavailable");
  EXPECT_THROW(plain._resolve_point(std::nullopt, std::vector<double>{1, 2, 3}), core::ValueError);
}

TEST(TimeSelection, IsoTextsAreInstantsWithTheirOffsetsApplied) {
  struct Case {
    std::string text, utc;
  };
  // A text without an offset is read as UTC. An offset is subtracted to reach UTC: 10:30 at +02:00
  // becomes 08:30, and 7:05 at -01:30 becomes 08:35. Months, days and hours may have a single
  // digit.
  const std::vector<Case> cases{
      {"2024-03-05", "2024-03-05T00:00:00"},
      {"2024-03-05 10:30:00", "2024-03-05T10:30:00"},
      {"2024-03-05T10:30:00Z", "2024-03-05T10:30:00"},
      {"2024-03-05T10:30:00+00:00", "2024-03-05T10:30:00"},
      {"2024-03-05T10:30:00+02:00", "2024-03-05T08:30:00"},
      {"2024-3-5T7:05:00", "2024-03-05T07:05:00"},
      {"2024-3-5T7:05:00+02:00", "2024-03-05T05:05:00"},
      {"2024-3-5T7:05:00-01:30", "2024-03-05T08:35:00"},
  };
  // The comparison is made on the UTC instant, and has_offset() must hold even for texts that
  // carried no offset, so that a later comparison with stored stamps is unambiguous.
  for (const auto& c : cases) {
    const auto dt = _parse_iso(c.text);
    EXPECT_EQ(core::DateTime::from_utc(dt.utc()).isoformat(), c.utc) << c.text;
    EXPECT_TRUE(dt.has_offset()) << c.text;
  }
  // Parsing keeps the offset as written; only utc() applies it.
  EXPECT_EQ(_parse_iso("2024-03-05T10:30:00+02:00").isoformat(), "2024-03-05T10:30:00+02:00");
  EXPECT_EQ(error_of<core::ValueError>([] { _parse_iso("5 March"); }),
            "time data '5 March' does not match format '%Y-%m-%dT%H:%M:%S'");
}

// A time that is a frame's stored instant names that frame, however close
// the next one lies; a time off every stamp takes the first within a
// second, and a time finer than a microsecond is refused.
TEST(TimeSelection, AStoredInstantNamesItsOwnFrame) {
  TempDir tmp;
  GridSpec spec{.T = 3};
  // Frames 1 and 2 are one microsecond apart and all three lie within a second of each other, so a
  // tolerance search alone could not tell them apart. The global start and end are moved along to
  // match the new stamps.
  spec.edit_meta = [](format::Meta& m) {
    m.time->values = std::vector<core::Json>{"2017-08-29T10:30:00.250000Z", "2017-08-29T10:30:00.750000Z",
                                             "2017-08-29T10:30:00.750001Z"};
    m.time->global_start = core::Json("2017-08-29T10:30:00.250000Z");
    m.time->global_end = core::Json("2017-08-29T10:30:00.750001Z");
  };
  QORVDataset ds(path_of(tmp, spec), "native_cpu");
  // The first four rows equal a stored stamp and must find exactly that frame. The last two equal
  // none: 10:30:00.9 is nearest to frame 2, yet frame 0 is expected, because it is the first one
  // less than a second away (0.65 s).
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2017-08-29T10:30:00.25", 0},         {"2017-08-29T10:30:00.750000", 1},
      {"2017-08-29T10:30:00.750001", 2},     {"2017-08-29T12:30:00.750001+02:00", 2},
      {"2017-08-29T10:30:00", 0},            {"2017-08-29T10:30:00.9", 0},
  };
  for (const auto& [text, frame] : cases) EXPECT_EQ(ds._resolve_observed_time(std::string(text)), frame) << text;
  EXPECT_EQ(ds._resolve_observed_time(core::from_isoformat("2017-08-29T10:30:00.750001")), 2);
  // Seven decimals cannot be held in microseconds. Cut to six, this text would equal frame 1's
  // stamp and silently name it, so it is refused with the value it would have become.
  EXPECT_EQ(error_of<core::ValueError>([&] { ds._resolve_observed_time(std::string("2017-08-29T10:30:00.7500005")); }),
            "time '2017-08-29T10:30:00.7500005' is finer than a microsecond, the finest time a container stores: it "
            "would be read as 2017-08-29T10:30:00.750000+00:00");
}

TEST(TimeSelection, ObservedFramesNormalisedTimesAndRouting) {
  TempDir tmp;
  QORVDataset ds(path_of(tmp, GridSpec{}), "native_cpu");  // daily stamps from 2024-03-01T10:30
  // Both texts are 0.999 s away from frame 1, one after it and one before, and still match. A full
  // second, as in 10:30:01 below, no longer does.
  EXPECT_EQ(ds._resolve_observed_time(std::string("2024-03-02T10:30:00.999")), 1);
  EXPECT_EQ(ds._resolve_observed_time(std::string("2024-03-02T10:29:59.001")), 1);
  EXPECT_EQ(ds._resolve_observed_time(std::string("2024-03-02T12:30:00+02:00")), 1);
  EXPECT_EQ(ds._resolve_observed_time(core::DateTime::from_ymd(2024, 3, 6, 10, 30)), 5);
  EXPECT_EQ(error_of<core::ValueError>([&] { ds._resolve_observed_time(std::string("2024-03-02T10:30:01")); }),
            "time='2024-03-02T10:30:01' does not exactly match any stored timestamp. Use interpolate() to "
            "synthesize an unobserved time.");
  EXPECT_EQ(error_of<core::IndexError>([&] { ds._resolve_observed_time(6); }), "time index 6 out of range [0, 6)");
  // An observed time does not count negative indices from the end, unlike the normalised mapping
  // further down.
  EXPECT_EQ(error_of<core::IndexError>([&] { ds._resolve_observed_time(-1); }), "time index -1 out of range [0, 6)");
  // A float is refused even when it is whole, since floats stand for normalised times and not for
  // frame numbers.
  EXPECT_EQ(error_of<core::TypeError>([&] { ds._resolve_observed_time(2.0); }), "unsupported time type: float");

  // Index -1 means the last frame here and maps to 1.0. A float is taken as already normalised and
  // passes through unclamped, and 3 March lies 2 of the 5 days in, hence 0.4.
  EXPECT_DOUBLE_EQ(ds._resolve_time_to_norm(-1), 1.0);
  EXPECT_DOUBLE_EQ(ds._resolve_time_to_norm(1.7), 1.7);
  EXPECT_DOUBLE_EQ(ds._resolve_time_to_norm(std::string("2024-03-03T10:30:00")), 0.4);
  EXPECT_THROW(ds._resolve_time_to_norm(6), core::IndexError);

  // Six evenly spaced frames put t at position t * 5. Halfway positions go to the even frame: 0.5
  // gives 2.5 and frame 2, 0.3 gives 1.5 and also frame 2, 0.1 gives 0.5 and frame 0. Times
  // outside 0 to 1 are held to the first or last frame.
  const std::vector<std::pair<double, std::int64_t>> routing{{0.5, 2}, {0.3, 2}, {0.1, 0}, {-0.2, 0}, {1.3, 5}, {1.0, 5}};
  for (const auto& [t, frame] : routing) EXPECT_EQ(ds._tnorm_to_frame_index(t), frame) << t;
  // NaN is near no frame and clamping would not catch it, so it has to raise instead of reaching
  // an index conversion.
  EXPECT_THROW(ds._tnorm_to_frame_index(std::nan("")), core::ValueError);
}

TEST(TimeSelection, ChunkNormalisedTimeFollowsTheChunkSegment) {
  TempDir tmp;
  QORVDataset ds(path_of(tmp, GridSpec{}), "native_cpu");  // global span: 5 days
  // One real chunk is reused for every case; only the dates in the metadata given along with it
  // change.
  const core::Bytes blob = ds.container().read_chunk(ds.manifest().chunks.front().file);
  struct Case {
    core::Json start, end;
    double t, want;
  };
  // A chunk that starts on 3 March at 22:30 begins 2.5 days into the 5 day span. Global 0.75 is
  // day 3.75, so its own time is (3.75 - 2.5) / 2.5 = 0.5, and global 0.25 falls before it and
  // clamps to 0. A segment of zero or negative length gives 0, which avoids the division. Missing
  // or unreadable dates leave t untouched, even at 1.5.
  const std::vector<Case> cases{
      {"2024-03-01T10:30:00", "2024-03-06T10:30:00", 0.25, 0.25},
      {"2024-03-01T10:30:00", "2024-03-06T10:30:00", 1.5, 1.0},
      {"2024-03-03T22:30:00", "2024-03-06T10:30:00", 0.75, 0.5},
      {"2024-03-03T22:30:00", "2024-03-06T10:30:00", 0.25, 0.0},
      {"2024-03-03T22:30:00", "2024-03-03T22:30:00", 0.6, 0.0},
      {"2024-03-05T00:00:00", "2024-03-04T00:00:00", 0.6, 0.0},
      {nullptr, nullptr, 1.5, 1.5},
      {"not a date", "2024-03-04T00:00:00", 0.6, 0.6},
  };
  for (const auto& c : cases) {
    reader::QORVReader r("native_cpu");
    core::Json meta = testing_support::simple_dataset_meta(6, 12, 10, 2);
    meta["global_start_date"] = c.start;
    meta["global_end_date"] = c.end;
    test::captured_stdout([&] { r.load_chunk_bytes(blob, meta); });
    EXPECT_NEAR(ds._global_norm_to_chunk_norm(c.t, r), c.want, 1e-9) << core::dumps(c.start) << " " << c.t;
  }
}

TEST(TimeSelection, QueryTimeListsAndInclusiveSlices) {
  TempDir tmp;
  QORVDataset ds(path_of(tmp, GridSpec{.T = 10, .H = 2, .W = 2}), "native_cpu");
  // std::get throws if an entry is not an integer, so this helper also checks that the selection
  // was resolved to frame indices and not left as a text or a float.
  auto ints = [&](const std::optional<TimeSelection>& t) {
    std::vector<std::int64_t> out;
    for (const auto& v : ds._resolve_query_times(t, false)) out.push_back(std::get<std::int64_t>(v));
    return out;
  };
  // An empty start or stop leaves that side of the slice open.
  auto slice = [](std::optional<std::int64_t> a, std::optional<std::int64_t> b, std::optional<double> step = {}) {
    TimeSlice s;
    if (a) s.start = TimeValue(*a);
    if (b) s.stop = TimeValue(*b);
    s.step = step;
    return TimeSelection(s);
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ints(std::nullopt), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ints(slice(1, 3)), (V{1, 2, 3}));
  EXPECT_EQ(ints(slice(std::nullopt, 2)), (V{0, 1, 2}));
  EXPECT_EQ(ints(slice(7, std::nullopt)), (V{7, 8, 9}));
  // The stop belongs to the selection, so 0 to 6 by 2 ends with frame 6, where a half-open range
  // would end at 4.
  EXPECT_EQ(ints(slice(0, 6, 2)), (V{0, 2, 4, 6}));
  EXPECT_EQ(ints(slice(3, 3)), (V{3}));
  EXPECT_EQ(ints(slice(3, 1)), V{});
  EXPECT_EQ(ints(slice(5, 2, -1)), (V{5, 4}));
  EXPECT_EQ(ints(TimeSelection(std::vector<TimeValue>{std::int64_t{0}, std::int64_t{2}})), (V{0, 2}));
  // Ends outside the ten frames raise instead of being clipped, and a zero step is refused because
  // it could not advance.
  EXPECT_THROW(ints(slice(0, 10)), core::IndexError);
  EXPECT_THROW(ints(slice(0, 3, 0.0)), core::ValueError);
  // Text ends are first matched to stored stamps, here frames 1 and 3, and then follow the same
  // inclusive rule.
  TimeSlice texts{.start = TimeValue(std::string("2024-03-02T10:30:00")), .stop = TimeValue(std::string("2024-03-04T10:30:00"))};
  EXPECT_EQ(ints(TimeSelection(texts)), (V{1, 2, 3}));
  // The second argument asks for interpolation. A slice counts stored frames, so it has no meaning
  // there, while no selection at all yields the stamps themselves as DateTime values.
  EXPECT_EQ(error_of<core::ValueError>([&] { ds._resolve_query_times(slice(0, 1), true); }),
            "slice time selection requires observed timestamps");
  const auto stamps = ds._resolve_query_times(std::nullopt, true);
  ASSERT_EQ(stamps.size(), 10u);
  EXPECT_TRUE(std::holds_alternative<core::DateTime>(stamps[3]));
  // A text is handed on as it is. This one, read as midnight, matches no stamp (the first is at
  // 10:30), so matching and its errors are left to a later step.
  EXPECT_EQ(std::get<std::string>(ds._resolve_query_times(TimeSelection("2024-03-01"), false).at(0)), "2024-03-01");
  EXPECT_TRUE(ds._has_single_temporal_chunk());
  // The cut at frame 2 splits the four frames into two chunks along time.
  QORVDataset split(path_of(tmp, GridSpec{.T = 4, .H = 2, .W = 2, .t_cuts = {2}}, "split.qorv"), "native_cpu");
  EXPECT_FALSE(split._has_single_temporal_chunk());
}

TEST(SpatialSelection, WindowsBoxesAndPoints) {
  TempDir tmp;
  // a = 10, c = 100, e = -10, f = 500 on 30 x 40 pixels.
  QORVDataset ds(path_of(tmp, GridSpec{.T = 1, .H = 30, .W = 40}), "native_cpu");
  using W = std::vector<double>;
  EXPECT_EQ(ds._resolve_spatial({}), (PixelRegion{0, 0, 30, 40, false}));
  // A window is given as column, row, width, height, but the region holds row, column, height,
  // width. Fractions are dropped from each number, so (3.9, 7.2, 5.5, 4.0) becomes row 7, column
  // 3, 4 high and 5 wide.
  EXPECT_EQ(ds._resolve_spatial({.window = W{3.9, 7.2, 5.5, 4.0}}), (PixelRegion{7, 3, 4, 5, false}));
  // Windows pass through unclipped; only a negative size or a window above
  // the cell bound is refused.
  EXPECT_EQ(ds._resolve_spatial({.window = W{-5, -5, 900, 900}}), (PixelRegion{-5, -5, 900, 900, false}));
  EXPECT_EQ(ds._resolve_spatial({.window = W{36, 0, 0, 5}}), (PixelRegion{0, 36, 5, 0, false}));
  EXPECT_EQ(error_of<core::ValueError>([&] { ds._resolve_spatial({.window = W{0, 0, 5, -1}}); }),
            "window (col_off=0, row_off=0, width=5, height=-1) has a negative size");
  // 5000 * 4000 is 20 million cells, above the bound of 16777216. The raster has only 1200 cells,
  // so the fixed number is the larger of the two and sets the limit.
  EXPECT_EQ(error_of<core::ValueError>([&] { ds._resolve_spatial({.window = W{0, 0, 5000, 4000}}); }),
            "window (col_off=0, row_off=0, width=5000, height=4000) holds more than 16777216 cells (the larger of "
            "the 30x40 raster and 16777216)");
  EXPECT_THROW(ds._resolve_spatial({.window = W{}}), core::ValueError);
  const std::string two = "Provide at most one spatial selector (window=, bbox=, rowcol=, or latlng=).";
  // An empty window still counts as a given selector, and the message shows that the number of
  // selectors is checked before the window's own length.
  EXPECT_EQ(error_of<core::ValueError>([&] { ds._resolve_spatial({.window = W{}, .bbox = W{1, 2, 3, 4}}); }), two);
  EXPECT_EQ(error_of<core::ValueError>([&] { ds._resolve_spatial({.rowcol = W{1, 1}, .latlng = W{1, 1}}); }), two);
  EXPECT_EQ(error_of<core::ValueError>([&] { ds._resolve_point(std::nullopt, std::nullopt); }),
            "Provide exactly one of rowcol= or latlng=.");

  struct Box {
    W bbox;
    std::array<std::int64_t, 4> window;
  };
  // Boxes are left, bottom, right, top; windows are row, column, height, width. For the first, x
  // 114 and 135 fall in columns 1 and 3, and y 485 and 300 in rows 1 and 20, which makes 20 rows
  // by 3 columns. A box without area still selects the one pixel it touches, and an oversized box
  // is clipped to the raster.
  const std::vector<Box> boxes{
      {{114, 300, 135, 485}, {1, 1, 20, 3}},
      {{110, 300, 140, 485}, {1, 1, 20, 4}},  // an east edge on a boundary takes the next column
      {{120, 300, 120, 300}, {20, 2, 1, 1}},
      {{0, 0, 9000, 9000}, {0, 0, 30, 40}},
      {{135, 485, 114, 300}, {2, 2, 18, 1}},
  };
  for (const auto& b : boxes) EXPECT_EQ(ds._bbox_to_pixel_window(b.bbox), b.window) << b.bbox[0];
  // Boxes beyond the raster select nothing, however close they come.
  EXPECT_EQ(error_of<core::CoordinateError>([&] { ds._bbox_to_pixel_window({114, 505, 135, 520}); }),
            "bbox (114, 505, 135, 520) maps to empty pixel region");
  EXPECT_THROW(ds._bbox_to_pixel_window({85, 300, 99.5, 485}), core::CoordinateError);
  EXPECT_THROW(ds._bbox_to_pixel_window({1, 2, 3}), core::ValueError);

  // A point maps to the pixel that contains it.
  using P = std::pair<std::int64_t, std::int64_t>;
  // Despite its name, latlng takes x first and y second, while the result is row, then column: x
  // 105.3 is column 0 and y 485 is row 1.
  EXPECT_EQ(ds._resolve_point(std::nullopt, W{105.3, 485}), (P{1, 0}));
  EXPECT_EQ(ds._resolve_point(std::nullopt, W{115, 475}), (P{2, 1}));
  // Coordinates are floored, so a point just outside the top left corner gives -1 and not 0, where
  // truncation would have moved it into the raster. The point is returned without a range check.
  EXPECT_EQ(ds._resolve_point(std::nullopt, W{99.9, 500.1}), (P{-1, -1}));
  // Pixel positions are truncated toward zero instead: -1.2 becomes -1, where flooring would give
  // -2.
  EXPECT_EQ(ds._resolve_point(W{2.7, -1.2}, std::nullopt), (P{2, -1}));
  // Extra numbers after the first two are ignored, but a missing one raises.
  EXPECT_EQ(ds._resolve_point(W{4, 5, 6}, std::nullopt), (P{4, 5}));
  EXPECT_THROW(ds._resolve_point(W{4}, std::nullopt), core::IndexError);
  EXPECT_THROW(ds._resolve_point(std::nullopt, W{std::nan(""), 1}), core::ValueError);
  // The last field marks a point. It is what separates a single pixel from a 1 by 1 window, and a
  // read through latlng then returns only the band axis.
  EXPECT_EQ(ds._resolve_spatial({.latlng = W{115, 475}}), (PixelRegion{2, 1, 1, 1, true}));
}

TEST(BandSelection, IndicesNamesAndErrors) {
  TempDir tmp;
  QORVDataset ds(path_of(tmp, sensor_spec()), "native_cpu");
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ds._resolve_query_bands(std::nullopt), (V{0, 1, 2, 3}));
  EXPECT_EQ(ds._resolve_query_bands(BandSelector(2)), V{2});
  EXPECT_EQ(ds._resolve_query_bands(BandSelector("nir")), V{1});
  // The order and the repeats of the request are kept, so the result can be longer than the set of
  // distinct bands.
  EXPECT_EQ(ds._resolve_query_bands(BandSelector(std::vector<BandItem>{std::int64_t{3}, std::string("red"), std::int64_t{3}})),
            (V{3, 0, 3}));
  // An empty list selects no band, whereas no selector at all selects every band.
  EXPECT_EQ(ds._resolve_query_bands(BandSelector(std::vector<BandItem>{})), V{});
  EXPECT_EQ(ds._resolve_query_bands(BandSelector(std::vector<BandItem>{1.9})), V{1});
  EXPECT_EQ(error_of<core::IndexError>([&] { ds._resolve_query_bands(BandSelector(-1)); }),
            "band index -1 out of range for 4 bands (0 to 3)");
  EXPECT_EQ(error_of<core::IndexError>([&] { ds._resolve_query_bands(BandSelector(4)); }),
            "band index 4 out of range for 4 bands (0 to 3)");
  EXPECT_EQ(error_of<core::KeyError>([&] { ds._resolve_query_bands(BandSelector("swirl")); }),
            "unknown band 'swirl'; available bands: ['red', 'nir', 'swir', 'blue']");
}

TEST(BandSelection, BandsASensorDidNotObserveCarryTheMissingFill) {
  TempDir tmp;
  QORVDataset ds(path_of(tmp, sensor_spec()), "native_cpu");
  // The flags follow the order of the requested bands. Frame 0 is L30, which lacks swir, so only
  // the third is set.
  EXPECT_EQ(ds._unobserved_flags(0, {0, 1, 2}), (std::vector<bool>{false, false, true}));
  // When nothing is unobserved the result is empty, not a list of false. A frame past the end also
  // gives an empty result instead of an error, while a band index that no sensor lists counts as
  // unobserved.
  EXPECT_FALSE(ds._unobserved_flags(1, {0, 1, 2}));
  EXPECT_FALSE(ds._unobserved_flags(6, {2}));
  EXPECT_EQ(ds._unobserved_flags(1, {7}), std::vector<bool>{true});
  EXPECT_EQ(ds.sensor_name(0), "L30");
  EXPECT_EQ(ds.observed_bands(std::string("2024-03-02T10:30:00")), (std::vector<std::string>{"red", "nir", "swir", "blue"}));
  EXPECT_THROW(ds.sensor_name(std::string("2024-03-02T11:30:00")), core::ValueError);

  // Bands are asked for as swir, red, so position 0 of the last axis is the unobserved one. The
  // fill has to be placed by output position and not by band index.
  const auto frame0 = ds.read(0, {.bands = std::vector<std::int64_t>{2, 0}});
  ASSERT_EQ(frame0.shape(), (core::Shape{4, 4, 2}));
  EXPECT_EQ(frame0(1, 1, 0), -9999.0f);
  EXPECT_NE(frame0(1, 1, 1), -9999.0f);
  EXPECT_NE(ds.read(1)(1, 1, 2), -9999.0f);
  EXPECT_NE(ds.interpolate(0)(1, 1, 2), -9999.0f);  // an interpolated instant has no sensor
  // A series is indexed by time and then band. Frames 0 and 2 are L30 and miss swir and blue;
  // frame 1 is S30 and has both.
  const auto s = ds.series({.rowcol = std::vector<double>{1, 1}});
  EXPECT_EQ(s(0, 2), -9999.0f);
  EXPECT_EQ(s(2, 3), -9999.0f);
  EXPECT_NE(s(1, 2), -9999.0f);
  // The point is x, y and falls on row 2, column 1. The result is indexed by point, time and band,
  // so the second index picks the frame and with it the sensor.
  core::NdArray<double> pt = core::NdArray<double>::from_vector({1, 2}, {115.0, 475.0});
  const auto q = ds.query({.points = pt, .bands = BandSelector("swir")});
  EXPECT_EQ(q(0, 0, 0), -9999.0f);
  EXPECT_NE(q(0, 1, 0), -9999.0f);
}

TEST(Queries, ShapesAndArgumentErrors) {
  TempDir tmp;
  // The cut at row 6 gives two chunks that overlap by one row, so the box below, which covers rows
  // 2 to 10, has to be joined across the seam.
  QORVDataset ds(path_of(tmp, GridSpec{.T = 3, .H = 12, .W = 10, .y_cuts = {6}, .overlap = 1}), "native_cpu");
  using W = std::vector<double>;
  EXPECT_EQ(ds.read().shape(), (core::Shape{12, 10, 2}));
  EXPECT_EQ(ds.read(0, {.latlng = W{115, 475}}).shape(), core::Shape{2});
  EXPECT_EQ(ds.to_numpy(1, {.window = W{1, 2, 3, 4}, .bands = std::vector<std::int64_t>{1}}).shape(), (core::Shape{4, 3, 1}));
  const W box{110, 400, 150, 480};
  // A single time drops the time axis; without a time the result keeps it in front, one entry per
  // frame.
  EXPECT_EQ(ds.query({.bbox = box, .time = TimeSelection(1)}).shape(), (core::Shape{9, 5, 2}));
  const auto stack = ds.query({.bbox = box, .bands = BandSelector("nir")});
  ASSERT_EQ(stack.shape(), (core::Shape{3, 9, 5, 1}));
  // The stack holds nir alone, at band position 0, which corresponds to position 1 in a read of
  // both bands.
  EXPECT_FLOAT_EQ(stack(2, 0, 0, 0), ds.read(2, {.bbox = box})(0, 0, 1));
  EXPECT_EQ(ds.query({.bbox = box, .time = TimeSelection(0.5), .interpolate = true}).shape(), (core::Shape{9, 5, 2}));

  EXPECT_EQ(error_of<core::ValueError>([&] { ds.read(0, {.bands = std::vector<std::int64_t>{}}); }), "bands must not be empty");
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.read(0, {.bands = std::vector<std::int64_t>{0, -1}}); }),
            "band index -1 is negative");
  EXPECT_THROW(ds.read(0, {.bands = std::vector<std::int64_t>{2}}), core::IndexError);
  EXPECT_THROW(ds.read(3), core::IndexError);
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.series({.rowcol = W{0, 0}, .bands = std::vector<std::int64_t>{}}); }),
            "bands must not be empty");
  // The routing layer itself answers an empty band list with an empty band axis.
  EXPECT_EQ(ds._extract({.window = W{0, 0, 2, 2}}, std::vector<std::int64_t>{}, 0).shape(), (core::Shape{2, 2, 0}));

  // Edge windows keep their shape: uncovered cells hold the missing fill.
  for (const bool halos : {false, true}) {
    GridSpec edge{.T = 1, .H = 50, .W = 50, .x_cuts = {25}, .overlap = halos ? 2 : 0};
    edge.edit_meta = [](format::Meta& m) { m.missing_fill = core::Json(-7.0); };
    QORVDataset e(path_of(tmp, edge, halos ? "edge_halo.qorv" : "edge.qorv"), "native_cpu");
    // The window starts at 40 on a 50 pixel raster, so only its first 10 rows and columns hold
    // data. The smaller window inside the raster supplies the expected values for that part.
    const auto part = e.read(0, {.window = W{40, 40, 20, 20}});
    ASSERT_EQ(part.shape(), (core::Shape{20, 20, 2}));
    const auto inside = e.read(0, {.window = W{40, 40, 10, 10}});
    for (std::int64_t r = 0; r < 20; ++r) {
      for (std::int64_t c = 0; c < 20; ++c) {
        const float want = r < 10 && c < 10 ? inside(r, c, 1) : -7.0f;
        // NaN does not equal itself, so two NaN cells need their own check to count as a match.
        EXPECT_TRUE(part(r, c, 1) == want || (std::isnan(want) && std::isnan(part(r, c, 1)))) << r << " " << c;
      }
    }
    // This window lies wholly outside the raster and still returns its full 3 by 4 shape, made of
    // fill alone.
    const auto away = e.read(0, {.window = W{-30, 60, 4, 3}});
    ASSERT_EQ(away.shape(), (core::Shape{3, 4, 2}));
    EXPECT_TRUE(std::all_of(away.begin(), away.end(), [](float v) { return v == -7.0f; }));
    EXPECT_EQ(e.read(0, {.window = W{10, 10, 0, 3}}).shape(), (core::Shape{3, 0, 2}));
  }

  const std::string one = "provide exactly one of points= or bbox=";
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.query({}); }), one);
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.query({.points = core::NdArray<double>({1, 2}), .bbox = box}); }), one);
  // A resolution of 0.0 still counts as given, so the check has to ask whether the option is set
  // and not whether it is nonzero.
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.query({.points = core::NdArray<double>({1, 2}), .resolution = 0.0}); }),
            "resolution and out_shape are currently available on QORVCollection queries");
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.query({.points = core::NdArray<double>({1, 3})}); }),
            "points must have shape (N, 2)");
  EXPECT_EQ(error_of<core::ValueError>([&] { ds.query({.points = core::NdArray<double>({3})}); }),
            "a point must be an (x, y) pair");
  // Empty input gives an axis of length zero and leaves the others in place: no points keeps three
  // times, and an empty time list keeps two points.
  EXPECT_EQ(ds.query({.points = core::NdArray<double>({0, 2})}).shape(), (core::Shape{0, 3, 2}));
  EXPECT_EQ(ds.query({.points = core::NdArray<double>({2, 2}), .time = TimeSelection(std::vector<TimeValue>{})}).shape(),
            (core::Shape{2, 0, 2}));

  QORVDataset single(path_of(tmp, GridSpec{.T = 1, .H = 4, .W = 4}, "one.qorv"), "native_cpu");
  // With one stored frame and no time given, a point query keeps the time axis at length one, but
  // a box query drops it. Code that reads these results must not expect the same rank from both.
  EXPECT_EQ(single.query({.points = core::NdArray<double>::from_vector({1, 2}, {115, 475})}).shape(), (core::Shape{1, 1, 2}));
  EXPECT_EQ(single.query({.bbox = W{100, 460, 140, 500}}).shape(), (core::Shape{4, 4, 2}));
}

TEST(Exports, TheDatasetFeedsTheExportsThroughItsAdapter) {
  TempDir tmp;
  GridSpec spec{.T = 2, .H = 4, .W = 6, .x_cuts = {3}, .overlap = 1};
  spec.edit_meta = [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); };
  QORVDataset ds(path_of(tmp, spec), "native_cpu");
  DatasetExportSource src(ds);
  EXPECT_EQ(src.band_names(), (std::vector<std::string>{"red", "nir"}));
  EXPECT_EQ(src.crs(), "EPSG:4326");
  EXPECT_EQ(src.transform(), ds.transform());
  EXPECT_EQ(src.timestamps().size(), 2u);
  // The read crosses the cut at column 3. Only nir is requested, so position 0 of the exported
  // frame is compared with band 1 of the full read.
  const auto frame = src.read(1, std::vector<std::int64_t>{1});
  ASSERT_EQ(frame.shape(), (core::Shape{4, 6, 1}));
  EXPECT_FLOAT_EQ(frame(2, 3, 0), ds.read(1)(2, 3, 1));
}

}  // namespace
}  // namespace qorv::dataset
