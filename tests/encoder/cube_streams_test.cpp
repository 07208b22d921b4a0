// The Zarr cube source on stores written with GDAL: variable and window
// choice, frame reads (in memory and frame by frame), the description, and
// the decoding of numeric time axes.
#include "qorv/encoder/loaders/cube_streams.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "support/pipe_watch.hpp"
#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/loaders/cf_time.hpp"

namespace qorv::encoder {
namespace {

using core::DateTime;
using test::TempDir;
using test::error_of;
using test::ZarrSpec;
using test::ZarrVar;
using test::write_zarr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes small Zarr stores to a temporary folder, opens them through ZarrStreamingSource and
// compares frames, labels and metadata with values worked out by hand. Opening a store picks the
// variable, checks the entries, decodes the time axis and applies the time window, so most
// refusals come from the constructor. Reading needs a valid range, which clips the values and
// scales them towards [0, 1], with missing values as NaN. The CfTime test calls the time decoder
// directly, without a store.
const double kNaNd = std::numeric_limits<double>::quiet_NaN();

// Each test gets its own fixture object and so its own folder. The folder is a member, so it
// outlives the sources a test body opens on it.
class ZarrTest : public ::testing::Test {
 protected:
  // Stores in one test share a folder, so a test that needs several at once has to give each its
  // own name.
  std::string store(const ZarrSpec& spec, const std::string& name = "s.zarr") {
    const std::string path = dir.str(name);
    write_zarr(path, spec);
    return path;
  }
  TempDir dir;
};


// Flattens values of either stored type to float, in storage order. Widening a half to a float is
// exact, so a float16 result has to be compared with an expectation already rounded to half
// precision.
std::vector<float> as_floats(const ValueArray& v) {
  std::vector<float> out;
  v.visit([&](const auto& a) {
    for (const auto& x : a) out.push_back(static_cast<float>(x));
  });
  return out;
}

// --- construction ---------------------------------------------------------------

TEST_F(ZarrTest, VariableChoice) {
  // The default spec holds a single data variable. The time coordinate is an array of the store
  // too, but it is not counted as a choice, and asking for it by name below is refused.
  const auto one = store({});
  ZarrStreamingSource s(one, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(s.variable(), "tas");

  ZarrSpec two;
  two.vars = {ZarrVar{.name = "fpar"}, ZarrVar{.name = "lai"}};
  const auto both = store(two, "two.zarr");
  EXPECT_EQ(error_of<core::ValueError>([&] { ZarrStreamingSource(both, std::nullopt, std::nullopt, std::nullopt); }),
            "Zarr store contains 2 data variables ['fpar', 'lai']; specify zarr_variable in the config.");
  EXPECT_EQ(ZarrStreamingSource(both, "lai", std::nullopt, std::nullopt).variable(), "lai");

  ZarrSpec none;
  none.vars = {};
  const auto empty = store(none, "none.zarr");
  EXPECT_EQ(error_of<core::ValueError>([&] { ZarrStreamingSource(empty, std::nullopt, std::nullopt, std::nullopt); }),
            "Zarr store contains 0 data variables []; specify zarr_variable in the config.");

  EXPECT_EQ(error_of<core::KeyError>([&] { ZarrStreamingSource(one, "time", std::nullopt, std::nullopt); }),
            "Variable 'time' not in Zarr store; available: ['tas']");
  EXPECT_THROW(ZarrStreamingSource(dir.str("missing.zarr"), std::nullopt, std::nullopt, std::nullopt),
               core::FileNotFoundError);
}

// Without consolidated metadata the arrays are listed from the store's
// folders: each variable still counts once.
TEST_F(ZarrTest, StoreWithoutConsolidatedMetadataLoads) {
  const auto path = store({});
  // remove returns true when there was a file to delete, so the assertion also proves that the
  // store had consolidated metadata to lose.
  ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(path) / ".zmetadata"));
  ZarrStreamingSource s(path, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(s.variable(), "tas");
}

// GDAL reads a store's metadata and chunk files by name; one that is no
// regular file once links are followed (a named pipe would hold the read
// until a writer came, a device would never end it) is refused with one
// line naming it before GDAL opens the store, in a folder the store links
// to as well. A link to a regular file or folder reads as what it names,
// and a loop of folder links ends the scan.
TEST_F(ZarrTest, AStoreEntryThatIsNoRegularFileIsRefusedUnopened) {
  namespace fs = std::filesystem;
  ZarrSpec spec;
  spec.vars[0].values.assign(18, 7.0);  // a chunk of fill values alone is not written
  fs::path chunk;
  {
    // A throwaway store reveals where the chunk file lies. Its path relative to the store is then
    // reused in every store written from the same spec. Names that start with a dot are metadata
    // and are skipped.
    const fs::path probe = store(spec, "probe.zarr");
    for (const auto& e : fs::recursive_directory_iterator(probe / "tas")) {
      if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) chunk = e.path().lexically_relative(probe);
    }
    ASSERT_FALSE(chunk.empty());
  }
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // The watch has to be in place before the first store is opened, since it is asked once, after
  // all cases, whether anything opened the pipe.
  const test::PipeWatch watch(pipe);
  struct Case {
    fs::path entry;  // in the store; "" for the store's own name
    fs::path target;
    bool linked_folder = false;  // the store's "tas" a link to a folder beside the store
  };
  // The cases cover group metadata, array metadata, a chunk and the store's own name, replaced by
  // a pipe or an endless device; the last three reach the entry through a linked folder.
  const std::vector<Case> cases{{".zmetadata", pipe},     {"tas/.zarray", pipe},        {chunk, pipe},
                                {chunk, "/dev/zero"},     {"", pipe},                   {chunk, pipe, true},
                                {chunk, "/dev/zero", true}, {"tas/.zarray", pipe, true}};
  int n = 0;
  for (const Case& c : cases) {
    const fs::path path = dir / fmt::format("s{}.zarr", n++);
    SCOPED_TRACE(fmt::format("{} -> {}{}", c.entry.string(), c.target.string(), c.linked_folder ? " (linked)" : ""));
    if (c.entry.empty()) {
      fs::create_symlink(c.target, path);
    } else {
      store(spec, path.filename().string());
      if (c.linked_folder) {
        const std::string beside = path.stem().string() + "_tas2";
        fs::rename(path / "tas", dir / beside);
        // A relative link target is resolved from the folder that holds the link, so ".." leads
        // from inside the store to the folder beside it. The replacement below then passes through
        // this link and changes the moved folder.
        fs::create_symlink(fs::path("..") / beside, path / "tas");
      }
      // create_symlink fails on a name that exists, so the regular file has to go first.
      fs::remove(path / c.entry);
      fs::create_symlink(c.target, path / c.entry);
    }
    // The message names the entry as reached through the store, not the pipe or device it leads
    // to.
    const fs::path named = c.entry.empty() ? path : path / c.entry;
    EXPECT_EQ(error_of<core::OSError>([&] { ZarrStreamingSource(path.string(), std::nullopt, std::nullopt, std::nullopt); }),
              named.string() + " is not a regular file");
  }
  EXPECT_FALSE(watch.opened());

  const fs::path linked = store(spec, "linked.zarr");
  // Now the links lead to regular things: the chunk is moved out and linked back, and then its
  // whole folder likewise. The store must read as if nothing had been moved.
  fs::rename(linked / chunk, dir / "chunk");
  fs::create_symlink(dir / "chunk", linked / chunk);
  fs::rename(linked / "tas", dir / "linked_tas2");
  fs::create_symlink("../linked_tas2", linked / "tas");
  fs::create_symlink(".", dir / "linked_tas2" / "again");  // a loop: the scan sees each folder once
  ZarrStreamingSource s(linked.string(), std::nullopt, std::nullopt, std::nullopt, {.valid_range = ValueRange{0, 100}});
  // The stored 7 over a range of 0 to 100 gives 0.07. A chunk that was skipped instead of followed
  // would not produce this value.
  EXPECT_THAT(as_floats(s.read_timesteps(std::vector<std::int64_t>{0})), ::testing::Each(0.07f));
}

TEST_F(ZarrTest, TimeWindowAndDefaultGlobalDates) {
  ZarrSpec spec;
  spec.time_units = "hours since 2025-01-01 00:00:00";
  // The labels fall at 09:30, 10:00 and 10:30 on the first day and at 06:00 on the next. With an
  // end of 10:30 the hour of margin puts the last admitted label at 09:30, which is itself kept;
  // with an end of 11:30 the 10:30 label is the last one in.
  spec.times = {9.5, 10.0, 10.5, 30.0};
  const auto path = store(spec);
  const auto end = DateTime::from_ymd(2025, 1, 1, 10, 30);
  const auto at_0930 = DateTime::from_ymd(2025, 1, 1, 9, 30);

  struct Case {
    const char* name;
    std::optional<DateTime> start, end;
    std::vector<std::string> stamps;
  };
  const std::vector<Case> cases = {
      {"end is exclusive with an hour of margin", std::nullopt, end, {"2025-01-01 09:30:00"}},
      {"start equal to a label is inside", DateTime::from_ymd(2025, 1, 1, 10), std::nullopt,
       {"2025-01-01 10:00:00", "2025-01-01 10:30:00", "2025-01-02 06:00:00"}},
      {"both absent: every frame", std::nullopt, std::nullopt,
       {"2025-01-01 09:30:00", "2025-01-01 10:00:00", "2025-01-01 10:30:00", "2025-01-02 06:00:00"}},
      {"both given", at_0930, DateTime::from_ymd(2025, 1, 1, 11, 30), {"2025-01-01 09:30:00", "2025-01-01 10:00:00", "2025-01-01 10:30:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZarrStreamingSource s(path, std::nullopt, c.start, c.end);
    EXPECT_EQ(s.n_timesteps(), static_cast<std::int64_t>(c.stamps.size()));
    EXPECT_EQ(s.build_meta_info().timestamps(), c.stamps);
    // An absent bound defaults to the window's first / last label.
    EXPECT_EQ(s.global_start_date(), c.start ? *c.start : s.time_labels().front());
    EXPECT_EQ(s.global_end_date(), c.end ? *c.end : s.time_labels().back());
  }

  EXPECT_EQ(error_of<core::ValueError>([&] {
              ZarrStreamingSource(path, std::nullopt, DateTime::from_ymd(2030, 1, 1), DateTime::from_ymd(2031, 1, 1));
            }),
            "Empty time slice for variable 'tas' between 2030-01-01 00:00:00 and 2031-01-01 00:00:00");
}

// The default window's ends are the labels rounded down to whole seconds;
// the frames keep their labels to the microsecond, so a reader places each
// at the time it was trained at.
TEST_F(ZarrTest, DefaultWindowRoundsDownToWholeSecondsAndFramesKeepTheirFractions) {
  ZarrSpec spec;
  spec.time_units = "seconds since 2024-03-05 10:30:00";
  // The labels are 10:30:00.75 and 11:30:00.25. Rounded down they span exactly 3600 s, so the
  // first frame lies at 0.75 / 3600, about 0.0002, and the second would lie at 3600.25 / 3600,
  // just past 1, without the clamp.
  spec.times = {0.75, 3600.25};
  ZarrStreamingSource s(store(spec), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(s.global_start_date().isoformat(' '), "2024-03-05 10:30:00");
  EXPECT_EQ(s.global_end_date().isoformat(' '), "2024-03-05 11:30:00");
  const auto meta = s.build_meta_info();
  EXPECT_THAT(meta.timestamps(), ElementsAre("2024-03-05 10:30:00.750000", "2024-03-05 11:30:00.250000"));
  // Labels lie 0.75 s after the start and 0.25 s after the end: clamped to [0, 1].
  EXPECT_THAT(meta.t_norms(), ElementsAre(0.75 / 3600.0, 1.0));
}

TEST_F(ZarrTest, ScaleOffsetAndValidRangeAttributes) {
  ZarrSpec plain;
  ZarrSpec packed;
  packed.vars[0].scale = 0.0001;
  packed.vars[0].offset = 2.5;
  const auto p0 = store(plain, "plain.zarr");
  const auto p1 = store(packed, "packed.zarr");
  ZarrStreamingSource a(p0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(a.scale_factor(), 1.0);
  EXPECT_EQ(a.add_offset(), 0.0);
  EXPECT_FALSE(a.valid_range());
  EXPECT_EQ(a.n_bands(), 1);
  ZarrStreamingSource b(p1, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(b.scale_factor(), 0.0001);
  EXPECT_EQ(b.add_offset(), 2.5);
  // Options given by the caller take precedence: the store says 0.0001, but the source reports 2.
  ZarrStreamingSource c(p1, std::nullopt, std::nullopt, std::nullopt,
                        {.scale_factor = 2, .valid_range = ValueRange{0, 10000}});
  EXPECT_EQ(c.scale_factor(), 2.0);
  EXPECT_EQ(*c.valid_range(), (ValueRange{0.0, 10000.0}));

  // A reversed or non-finite range could only give values outside [0, 1].
  for (ValueRange bad : {ValueRange{1, 0}, ValueRange{kNaNd, 1}, ValueRange{0, INFINITY}}) {
    EXPECT_THROW(ZarrStreamingSource(p0, std::nullopt, std::nullopt, std::nullopt, {.valid_range = bad}),
                 core::ValueError);
  }
  // Equal ends are allowed although reversed ones are not; a later test reads through such a
  // range.
  EXPECT_NO_THROW(ZarrStreamingSource(p0, std::nullopt, std::nullopt, std::nullopt, {.valid_range = ValueRange{3, 3}}));

  // An offset every value read has added is held to the rule of every
  // offset: NaN makes every value NaN, 1e39 every value infinite.
  const std::vector<std::pair<double, std::string>> offsets{
      {kNaNd, "variable 'tas' add_offset NaN is not a finite number"},
      {-INFINITY, "variable 'tas' add_offset -Infinity is not a finite number"},
      {1e39, "variable 'tas' add_offset 1e+39 is past single precision (+-3.4e38), which values are offset in: every "
             "value would be infinite"},
  };
  for (const auto& [offset, said] : offsets) {
    SCOPED_TRACE(said);
    ZarrSpec bad;
    bad.vars[0].offset = offset;
    const auto path = store(bad, "bad.zarr");
    EXPECT_EQ(error_of<core::ValueError>([&] { ZarrStreamingSource(path, std::nullopt, std::nullopt, std::nullopt); }), said);
    // Every round writes under the same name, so the old store has to be cleared away first.
    std::filesystem::remove_all(path);
  }
  // Just inside the single-precision limit of about 3.4028e38, so it is accepted and reported
  // unchanged.
  packed.vars[0].offset = -3.4e38;
  const auto edge = store(packed, "edge.zarr");
  EXPECT_EQ(ZarrStreamingSource(edge, std::nullopt, std::nullopt, std::nullopt).add_offset(), -3.4e38);
}

// --- frame reads ----------------------------------------------------------------

TEST_F(ZarrTest, ReadTimestepsOrderChecksAndEmpty) {
  ZarrSpec spec;
  spec.times = {0, 1, 2, 3, 4, 5};
  spec.vars[0].values.resize(6 * 6);
  for (int t = 0; t < 6; ++t) {
    // Each value encodes its place as ten times the frame plus the pixel, so 55 can come from
    // frame 5, pixel 5 and nowhere else.
    for (int p = 0; p < 6; ++p) spec.vars[0].values[static_cast<std::size_t>(t * 6 + p)] = t * 10 + p;
  }
  const auto path = store(spec);
  ZarrStreamingSource s(path, std::nullopt, std::nullopt, std::nullopt, {.valid_range = ValueRange{0, 100}});
  // Neither sorted nor unique: the result must follow the request, with frame 5 first and again
  // last, and not the order of the store.
  const std::vector<std::int64_t> idx = {5, 2, 5};
  const auto frames = s.read_timesteps(idx);
  EXPECT_THAT(frames.shape(), ElementsAre(3, 2, 3, 1));
  const auto v = as_floats(frames);
  // The divisor is the width of the range plus 1e-6. At single precision 100.000001 rounds to 100,
  // so the extra term has no effect here.
  const float denom = static_cast<float>(100.0 + 1e-6);
  EXPECT_EQ(v[0], 50.0f / denom);
  EXPECT_EQ(v[6], 20.0f / denom);
  // With 6 pixels to a frame, index 12 begins the third frame returned, the repeat of frame 5, and
  // its pixel 5 holds 55.
  EXPECT_EQ(v[12 + 5], 55.0f / denom);
  // An empty request is valid and keeps the frame dimensions, so a caller can still take the
  // height and width from the shape.
  EXPECT_THAT(s.read_timesteps(std::vector<std::int64_t>{}).shape(), ElementsAre(0, 2, 3, 1));

  const std::string range_msg = "time_indices out of range [0, 6)";
  // A single index outside the range refuses the whole call, as {0, -1, 9} shows, and a negative
  // index does not count back from the end.
  for (std::vector<std::int64_t> bad : {std::vector<std::int64_t>{6}, {-1}, {0, -1, 9}}) {
    EXPECT_EQ(error_of<core::IndexError>([&] { s.read_timesteps(bad); }), range_msg);
  }
  EXPECT_NO_THROW(s.read_timesteps(std::vector<std::int64_t>{5}));
  EXPECT_EQ(error_of<core::ValueError>([&] { s.read_timesteps(core::NdArray<std::int64_t>({2, 1})); }),
            "time_indices must be 1-D");
  EXPECT_EQ(error_of<core::ValueError>([&] { s.read_timesteps(core::NdArray<std::int64_t>(core::Shape{})); }),
            "time_indices must be 1-D");

  // A source without a valid range opens normally and can describe itself; the refusal is put off
  // until frames are asked for.
  ZarrStreamingSource open(path, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(error_of<core::ValueError>([&] { open.read_timesteps(std::vector<std::int64_t>{0}); }),
            "read_timesteps requires valid_range to be set (used as normalisation endpoints to keep values within "
            "fp16 range).");
  // The index check comes first.
  EXPECT_EQ(error_of<core::IndexError>([&] { open.read_timesteps(std::vector<std::int64_t>{7}); }), range_msg);
}

TEST_F(ZarrTest, PhysicalValuesClipAndNormalise) {
  ZarrSpec spec;
  spec.times = {0};
  spec.lats = {50.0};
  spec.lons = {0, 1, 2, 3, 4, 5};
  // stored 5000 -> 0.5; -9999 is the fill; 20000 -> 2.0 (above); -100 -> -0.01 (below).
  spec.vars[0] = ZarrVar{.values = {5000, -9999, 20000, -100, 0, 10000}, .fill = -9999.0, .scale = 0.0001};
  const auto path = store(spec);
  for (ValueType type : {ValueType::float32, ValueType::float16}) {
    SCOPED_TRACE(value_type_name(type));
    ZarrStreamingSource s(path, std::nullopt, std::nullopt, std::nullopt,
                          {.valid_range = ValueRange{0, 1}, .dtype_np = type});
    const auto frames = s.read_timesteps(std::vector<std::int64_t>{0});
    EXPECT_EQ(frames.dtype(), type);
    const auto v = as_floats(frames);
    const float denom = static_cast<float>(1.0 + 1e-6);
    // The expectation repeats the arithmetic in single precision, scaling first and dividing
    // second, because the comparison below is exact and another order could differ in the last
    // bit.
    const float half = 5000.0f * 0.0001f / denom;
    const float top = 1.0f / denom;
    // For float16 the expectation is rounded to half and widened again. The value 0.4999995 then
    // becomes 0.5, which is why the looser check against the plain number allows 1e-3.
    auto as_type = [&](float x) { return type == ValueType::float16 ? static_cast<float>(core::float16(x)) : x; };
    EXPECT_EQ(v[0], as_type(half));
    EXPECT_NEAR(v[0], 0.4999995, 1e-3);
    // The fill has to be recognised before scaling and clipping: -9999 times 0.0001 is -0.9999,
    // which would otherwise clip to an ordinary 0.
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(v[2], as_type(top));
    EXPECT_EQ(v[3], 0.0f);
    EXPECT_EQ(v[4], 0.0f);
    EXPECT_EQ(v[5], as_type(top));
    for (float x : v) EXPECT_FALSE(std::isinf(x));
  }
  // A zero-width range maps every value to 0.
  ZarrStreamingSource flat(path, std::nullopt, std::nullopt, std::nullopt, {.valid_range = ValueRange{0.3, 0.3}});
  const auto v = as_floats(flat.read_timesteps(std::vector<std::int64_t>{0}));
  // 0.5, 2.0 and -0.01 all clip to 0.3, and subtracting the lower end leaves 0; the 1e-6 in the
  // divisor keeps this from becoming 0 / 0. Index 1 holds the fill and is left out.
  EXPECT_THAT(std::vector<float>({v[0], v[2], v[3]}), ElementsAre(0.0f, 0.0f, 0.0f));
}

// A float32 variable holds a fill or missing value of 1e20 as
// float32(1e20), which a float64 "missing_value" attribute of 1e20 is not:
// its values compare with either at float32 and are missing.
TEST_F(ZarrTest, FillAndMissingValuesCompareAtTheStoredType) {
  // The same data is marked missing in two ways, by the array's fill value and by an attribute,
  // and both must give the same result.
  for (const bool as_attribute : {false, true}) {
    SCOPED_TRACE(as_attribute);
    ZarrSpec spec;
    spec.times = {0};
    spec.lats = {50.0};
    spec.lons = {0, 1, 2};
    spec.vars[0] = ZarrVar{.type = GDT_Float32, .values = {1e20, 3.0, 1e20}};
    (as_attribute ? spec.vars[0].missing_value : spec.vars[0].fill) = 1e20;
    ZarrStreamingSource s(store(spec, as_attribute ? "m.zarr" : "f.zarr"), std::nullopt, std::nullopt, std::nullopt,
                          {.valid_range = ValueRange{0, 10}});
    const auto v = as_floats(s.read_timesteps(std::vector<std::int64_t>{0}));
    // If the comparison failed, 1e20 would be clipped to the upper end of the range and come out
    // near 1, a plausible value instead of a gap.
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_NEAR(v[1], 0.3, 1e-5);
    EXPECT_TRUE(std::isnan(v[2]));
  }
}

// The same store read whole in one call and frame by frame (also from two
// threads at once) gives identical values.
TEST_F(ZarrTest, InMemoryAndStreamedReadsAgree) {
  ZarrSpec spec;
  const int t_n = 7, h = 5, w = 4;
  spec.times.clear();
  for (int t = 0; t < t_n; ++t) spec.times.push_back(t * 16);
  spec.lats = {45.0, 44.9, 44.8, 44.7, 44.6};
  spec.lons = {7.0, 7.1, 7.2, 7.3};
  ZarrVar var{.type = GDT_Float32, .fill = -1.0};
  // Every eleventh value is the fill. The rest swing between about -30 and 50, past both ends of
  // the valid range, so the comparison covers clipping and gaps as well as ordinary values.
  for (int i = 0; i < t_n * h * w; ++i) var.values.push_back(i % 11 == 0 ? -1.0 : std::sin(i) * 40.0 + 10.0);
  spec.vars = {var};
  const auto path = store(spec);
  ZarrStreamingSource s(path, std::nullopt, std::nullopt, std::nullopt,
                        {.valid_range = ValueRange{-20, 45}, .dtype_np = ValueType::float16});
  std::vector<std::int64_t> all(t_n);
  for (int t = 0; t < t_n; ++t) all[static_cast<std::size_t>(t)] = t;
  const ValueArray whole = s.read_timesteps(all);
  ASSERT_THAT(whole.shape(), ElementsAre(t_n, h, w, 1));

  // Sized before the threads start, so neither thread makes the vector move its elements.
  std::vector<ValueArray> streamed(t_n);
  // One thread takes frames 0, 2, 4 and 6, the other 1, 3 and 5. They write to different elements
  // and need no lock for that; what they share is the source, whose reads must bear running at the
  // same time.
  auto reader = [&](int parity) {
    for (int t = parity; t < t_n; t += 2) streamed[static_cast<std::size_t>(t)] = s.read_timesteps(std::vector<std::int64_t>{t});
  };
  std::thread a(reader, 0), b(reader, 1);
  a.join();
  b.join();
  const std::size_t frame_bytes = static_cast<std::size_t>(h * w) * 2;
  for (int t = 0; t < t_n; ++t) {
    // Bytes are compared because NaN differs from itself, so a comparison by value would fail at
    // each gap. A frame is 5 * 4 halves, 40 bytes, and frame t begins t * 20 elements into the
    // whole.
    EXPECT_EQ(std::memcmp(whole.f16().data() + t * h * w, streamed[static_cast<std::size_t>(t)].f16().data(), frame_bytes), 0) << t;
  }
  const auto v = as_floats(whole);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_TRUE(std::isnan(v[11]));
  // Index 1 is sin(1) * 40 + 10, about 43.7 and inside the range, so it shows that the equal bytes
  // are not merely all NaN.
  EXPECT_FALSE(std::isnan(v[1]));
}

// --- description ----------------------------------------------------------------

TEST_F(ZarrTest, DescriptionWorkedExample) {
  ZarrSpec spec;
  spec.vars[0].unit = "K";
  spec.vars[0].long_name = "air temperature";
  const auto path = store(spec);
  ZarrStreamingSource s(path, std::nullopt, std::nullopt, std::nullopt, {.scale_factor = 0.5});
  const MetaInfo m = s.build_meta_info();
  // The matcher compares in order, so the position of each key is checked along with its presence.
  EXPECT_THAT(m.keys(), ElementsAre("timestamps", "t_norms", "crs", "transform", "trans_matrix", "width", "height",
                                    "n_bands", "bounds", "scale_factor", "source_units", "source_long_name",
                                    "source_variable", "source_zarr_path"));
  const auto t = m.transform();
  // Coordinates name pixel centres while the transform names the outer corner, half a pixel away:
  // 10.0 - 0.05 = 9.95 and 50.0 + 0.05 = 50.05. From there 3 columns of 0.1 reach 10.25 and 2 rows
  // reach down to 49.85, which gives the bounds as left, bottom, right, top.
  const Transform6 expected{0.1, 0.0, 9.95, 0.0, -0.1, 50.05};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(t[i], expected[i], 1e-12) << i;
  const auto bounds = *m.bounds();
  const Bounds4 eb{9.95, 49.85, 10.25, 50.05};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(bounds[i], eb[i], 1e-12) << i;
  EXPECT_EQ(m.trans_matrix(), m.transform());
  EXPECT_EQ(*m.crs(), kWgs84Wkt);
  EXPECT_EQ(m.width(), 3);
  EXPECT_EQ(m.height(), 2);
  EXPECT_EQ(m.n_bands(), 1);
  EXPECT_THAT(m.timestamps(), ElementsAre("2024-01-01 00:00:00", "2024-01-02 00:00:00", "2024-01-03 00:00:00"));
  EXPECT_THAT(m.t_norms(), ElementsAre(0.0, 0.5, 1.0));
  EXPECT_EQ(m.at("scale_factor"), 0.5);
  EXPECT_EQ(m.at("source_units"), "K");
  EXPECT_EQ(m.at("source_long_name"), "air temperature");
  EXPECT_EQ(m.at("source_variable"), "tas");
  EXPECT_EQ(m.at("source_zarr_path"), path);
  EXPECT_EQ(core::dumps(m.json()), core::dumps(s.build_meta_info().json()));  // fresh and equal each call
}

TEST_F(ZarrTest, DescriptionEdgeCases) {
  // One column, one row: pixel size 0.25; one frame: t_norm 0; no units; a
  // numeric long name is written as text.
  ZarrSpec single;
  single.times = {3};
  single.lats = {12.0};
  single.lons = {30.0};
  single.vars[0].long_name_number = 5.5;
  ZarrStreamingSource s(store(single), std::nullopt, std::nullopt, std::nullopt);
  const MetaInfo m = s.build_meta_info();
  // With a single coordinate there is no spacing to measure, hence the fixed 0.25. Half of it,
  // 0.125, is taken from 30 and added to 12; these numbers are exact in binary, so they are
  // compared without a tolerance.
  EXPECT_EQ(m.transform(), (Transform6{0.25, 0.0, 29.875, 0.0, -0.25, 12.125}));
  EXPECT_EQ(*m.bounds(), (Bounds4{29.875, 11.875, 30.125, 12.125}));
  // Start and end coincide, so the time span is zero; the position has to be set to 0 rather than
  // divided out.
  EXPECT_THAT(m.t_norms(), ElementsAre(0.0));
  EXPECT_EQ(m.at("source_units"), "");
  EXPECT_EQ(m.at("source_long_name"), "5.5");

  // Without a longitude coordinate the source opens but cannot describe itself.
  ZarrSpec no_lon;
  no_lon.with_lon = false;
  ZarrStreamingSource bare(store(no_lon, "nolon.zarr"), std::nullopt, std::nullopt, std::nullopt);
  // The missing coordinate is reported when the description is built, not by the constructor, so
  // the source opens without one.
  EXPECT_THROW(bare.build_meta_info(), core::KeyError);
}

// Latitudes stored south to north are read north-up, and described so.
TEST_F(ZarrTest, AscendingLatitudesAreReadNorthUp) {
  ZarrSpec spec;
  spec.times = {0};
  spec.lats = {49.9, 50.0};
  spec.lons = {10.0, 10.1, 10.2};
  spec.vars[0].values = {1, 2, 3, 4, 5, 6};  // row 0 is the south
  ZarrStreamingSource s(store(spec), std::nullopt, std::nullopt, std::nullopt, {.valid_range = ValueRange{0, 10}});
  EXPECT_TRUE(s.flips_rows());
  EXPECT_FALSE(s.flips_columns());
  const auto v = as_floats(s.read_timesteps(std::vector<std::int64_t>{0}));
  const float d = static_cast<float>(10.0 + 1e-6);
  // Stored row 1, at latitude 50.0, comes out first. The flip has to happen in the pixels and in
  // the description alike: if one were changed without the other, the image would lie upside down
  // on the map.
  EXPECT_THAT(v, ElementsAre(4 / d, 5 / d, 6 / d, 1 / d, 2 / d, 3 / d));
  const MetaInfo m = s.build_meta_info();
  // The top edge is the northernmost centre plus half a pixel, 50.0 + 0.05, even though that row
  // is stored last.
  EXPECT_NEAR(m.transform()[5], 50.05, 1e-12);
  EXPECT_NEAR((*m.bounds())[1], 49.85, 1e-12);
  EXPECT_NEAR((*m.bounds())[3], 50.05, 1e-12);
}

// --- numeric time axes ------------------------------------------------------------

TEST(CfTime, UnitsAndReferences) {
  struct Case {
    const char* units;
    double value;
    const char* expected;
  };
  // The rows vary the spelling: single-digit months, a "T" separator, a capital letter, a zone
  // name. An offset is taken off the reference, so 06:00 at +06:00 is midnight UTC and one hour
  // later is 01:00. Fractions add up, 0.5 s and 1.25 s giving 1.75 s, and a negative count goes
  // back before the reference.
  const std::vector<Case> cases = {
      {"days since 1950-01-01", 17927, "1999-01-31 00:00:00"},
      {"days since 1950-1-1 00:00:00", 0.5, "1950-01-01 12:00:00"},
      {"hours since 2025-01-01T00:00:00", 10.5, "2025-01-01 10:30:00"},
      {"Seconds since 2024-03-05 10:30:00.5", 1.25, "2024-03-05 10:30:01.750000"},
      {"minutes since 2000-01-01 00:00:00 UTC", 90, "2000-01-01 01:30:00"},
      {"hours since 2000-01-01 06:00:00+06:00", 1, "2000-01-01 01:00:00"},
      {"milliseconds since 1970-01-01", 86400000.0, "1970-01-02 00:00:00"},
      {"days since 2024-01-01", -1, "2023-12-31 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(decode_cf_time(c.value, parse_cf_time_units(c.units)).isoformat(' '), c.expected);
  }
  // The reference is held to the rule of every date given as text.
  EXPECT_EQ(test::error_of<core::ValueError>([] { parse_cf_time_units("days since 2019-12-31T23:59:59.9999995"); }),
            "time units reference '2019-12-31T23:59:59.9999995' is finer than a microsecond, the finest time a "
            "container stores: it would be read as 2019-12-31T23:59:59.999999");
  // Seven digits are accepted here because the last one is 0 and nothing is lost; it is the value
  // that decides, not the number of digits.
  EXPECT_EQ(decode_cf_time(0.0, parse_cf_time_units("days since 2019-12-31T23:59:59.9999990")).isoformat(),
            "2019-12-31T23:59:59.999999");
  // Under the standard calendar a reference before the reform is a Julian
  // date; the counts are time elapsed, so the dates land on their instants.
  struct Calendared {
    const char* units;
    const char* calendar;
    double value;
    const char* expected;
  };
  // Results are Gregorian dates. Julian 1-1-1 lies two days before the Gregorian one, so 48 hours
  // reach 0001-01-01 under the standard calendar but 0001-01-03 under the proleptic one. An empty
  // calendar text acts as standard. 1582-10-04 is followed directly by 1582-10-15, so one day
  // spans that gap.
  for (const Calendared& c : std::vector<Calendared>{
           {"hours since 1-1-1 00:00:0.0", "standard", 48, "0001-01-01 00:00:00"},
           {"hours since 1-1-1 00:00:0.0", "", 48, "0001-01-01 00:00:00"},
           {"hours since 1-1-1 00:00:0.0", "proleptic_gregorian", 48, "0001-01-03 00:00:00"},
           {"days since 1000-01-01", "gregorian", 0, "1000-01-06 00:00:00"},
           {"days since 1500-02-29 12:00", "standard", 0, "1500-03-10 12:00:00"},
           {"days since 1582-10-04", "standard", 1, "1582-10-15 00:00:00"},
           {"days since 1582-10-15", "standard", -1, "1582-10-14 00:00:00"},
           {"days since 1950-01-01", "standard", 17927, "1999-01-31 00:00:00"},
       }) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(decode_cf_time(c.value, parse_cf_time_units(c.units, c.calendar)).isoformat(' '), c.expected);
  }
  EXPECT_EQ(test::error_of<core::ValueError>([] { parse_cf_time_units("days since 1582-10-10", "standard"); }),
            "time units 'days since 1582-10-10': 1582-10-10 is no date of the standard calendar, which goes from "
            "1582-10-04 to 1582-10-15");
  // The same date is accepted above under the standard calendar, where 1500 is a leap year.
  // Leaving the calendar argument out is thus not the same as passing an empty text.
  EXPECT_THROW(parse_cf_time_units("days since 1500-02-29"), core::ValueError);
  // Integer counts are decoded exactly, and a product past 64 bits is
  // refused, not wrapped.
  const auto us = parse_cf_time_units("microseconds since 1970-01-01");
  // About 2.5e17 microseconds, well past 2^53, where neighbouring doubles lie 32 apart. The
  // integer path keeps the final 7 microseconds; the cast to double two lines below has to lose
  // them.
  const std::int64_t far = core::from_isoformat("9999-12-01T10:30:00.000007").utc().time_since_epoch().count();
  EXPECT_EQ(decode_cf_time(far, us).isoformat(), "9999-12-01T10:30:00.000007");
  EXPECT_NE(decode_cf_time(static_cast<double>(far), us).isoformat(), "9999-12-01T10:30:00.000007");
  // The second value is chosen to wrap into a believable date. A day is 86400000000 microseconds,
  // a multiple of 2^13, so 2^51 days come to a multiple of 2^64 and vanish, and the 8 days left
  // over would read as 2000-01-09.
  for (const std::int64_t bad : {std::numeric_limits<std::int64_t>::max(), (std::int64_t{1} << 51) + 8}) {
    EXPECT_EQ(test::error_of<core::ValueError>([&] { decode_cf_time(bad, parse_cf_time_units("days since 2000-01-01")); }),
              fmt::format("time value {} is out of range", bad));
  }
  // In turn: no reference, an unknown unit, month 13, a word for a date, hour 25, and a stray
  // letter after the zone offset.
  for (const char* bad : {"days", "fortnights since 2000-01-01", "days since 2000-13-01", "days since yesterday",
                          "days since 2000-01-01 25:00", "days since 2000-01-01 +5:00x"}) {
    EXPECT_THROW(parse_cf_time_units(bad), core::ValueError) << bad;
  }
  const auto days = parse_cf_time_units("days since 2000-01-01");
  // -800000 days is roughly 2190 years, which from 2000 falls before year 1, and 1e12 days lies
  // far past year 9999. NaN and infinity have no date at all.
  for (double bad : {kNaNd, double(INFINITY), 1e12, -800000.0}) EXPECT_THROW(decode_cf_time(bad, days), core::ValueError) << bad;
  for (const char* ok : {"", "standard", "gregorian", "proleptic_gregorian"}) EXPECT_NO_THROW(check_cf_calendar(ok));
  for (const char* bad : {"noleap", "360_day", "julian"}) EXPECT_THROW(check_cf_calendar(bad), core::ValueError);
}

// Each store is refused on opening, before any frame is read. One has a calendar whose years do
// not match real dates, one has labels that run backwards, and one has an empty units text, which
// leaves its numbers without a reference.
TEST_F(ZarrTest, UndecodableTimeAxesAreRefused) {
  ZarrSpec calendar;
  calendar.calendar = "noleap";
  EXPECT_THROW(ZarrStreamingSource(store(calendar, "a.zarr"), std::nullopt, std::nullopt, std::nullopt),
               core::ValueError);
  ZarrSpec descending;
  descending.times = {2, 1, 0};
  EXPECT_THROW(ZarrStreamingSource(store(descending, "b.zarr"), std::nullopt, std::nullopt, std::nullopt),
               core::ValueError);
  ZarrSpec no_units;
  no_units.time_units = "";
  EXPECT_THROW(ZarrStreamingSource(store(no_units, "c.zarr"), std::nullopt, std::nullopt, std::nullopt),
               core::ValueError);
}

}  // namespace
}  // namespace qorv::encoder
