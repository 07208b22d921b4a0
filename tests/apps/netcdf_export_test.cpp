// `qorv export FILE out.nc` as a labelled-array reader meets it: every band
// gets a variable under a name NetCDF stores (a band chosen twice too), the
// export says which bands it renamed and why, and the time axis ascends and
// gives back every stored instant.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gdal_priv.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

// Runs `script` on `nc` with the Python that has the labelled-array
// library; "" when it passed, else what it printed. Skips without it.
std::string python_check(const test::TempDir& dir, const std::string& script, const fs::path& nc) {
  // The word "skip" is a sentinel, not script output. GTEST_SKIP returns from the function it
  // stands in, so a helper that returns a string cannot skip the test itself; callers compare with
  // "skip" before they expect "".
  const std::string python = test::python_with_xarray();
  if (python.empty()) return "skip";
  // The temporary stream closes at the end of this statement, so the script is on disk in full
  // before Python starts.
  std::ofstream(dir / "check.py") << script;
  // The single quotes keep a path with spaces in one piece, and stderr follows stdout into
  // check.txt, so a failed assert leaves its traceback there for the caller to print.
  const int rc = std::system(fmt::format("timeout 120 {} '{}' '{}' > '{}' 2>&1", python, (dir / "check.py").string(),
                                         nc.string(), (dir / "check.txt").string())
                                 .c_str());
  return rc == 0 ? "" : test::read_text(dir / "check.txt");
}

// What a NetCDF file holds as GDAL's multidimensional reader gives it: the
// instants of its time axis in microseconds since 1970, and each variable's
// values (time, y, x) by name, in the file's order.
struct ReadBack {
  std::vector<std::int64_t> times;
  // A list of pairs instead of a map, because the tests check the order of the variables by
  // position. The values are flat with time slowest: cell (t, y, x) lies at (t * H + y) * W + x.
  std::vector<std::pair<std::string, std::vector<float>>> variables;
};

// A file that does not open, has no `time` array, or has a unit other than microseconds since a
// readable date gives an empty result, which the callers' comparisons of times and variable counts
// then report.
ReadBack read_back(const fs::path& nc) {
  GDALAllRegister();
  ReadBack out;
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(nc.c_str(), GDAL_OF_MULTIDIM_RASTER));
  if (!ds) return out;
  const auto root = ds->GetRootGroup();
  const auto time = root->OpenMDArray("time");
  const std::string since = "microseconds since ";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // what follows the prefix is the reference date.
  if (!time || time->GetUnit().rfind(since, 0) != 0) return out;
  const auto reference = core::parse_isoformat(time->GetUnit().substr(since.size()));
  if (!reference) return out;
  const std::size_t n = time->GetDimensions()[0]->GetSize();
  out.times.resize(n);
  // Both arrays have room for three dimensions. GDAL reads as many entries as the array has
  // dimensions, so the time axis uses the first alone.
  const GUInt64 start[3] = {0, 0, 0};
  std::size_t count[3] = {n, 0, 0};
  if (!time->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Int64), out.times.data())) return {};
  // The file stores offsets from its own reference date. Adding that date's instant makes them
  // comparable with micros_of: with a reference of 1970-01-02 a stored 5 becomes 86400000005.
  for (auto& t : out.times) t += reference->utc().time_since_epoch().count();
  for (const std::string& name : root->GetMDArrayNames()) {
    const auto var = root->OpenMDArray(name);
    // Only (time, y, x) arrays are bands; coordinate axes and other helper arrays are passed over.
    if (var->GetDimensionCount() != 3) continue;
    std::size_t cells = 1;
    // The inner assignment fills `count` for the read below while the product sizes the buffer: 2
    // frames of 3 x 4 give 24 cells.
    for (int d = 0; d < 3; ++d) cells *= (count[d] = var->GetDimensions()[d]->GetSize());
    std::vector<float> values(cells);
    if (!var->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32), values.data())) return {};
    out.variables.emplace_back(name, std::move(values));
  }
  return out;
}

std::int64_t micros_of(const core::DateTime& t) { return t.utc().time_since_epoch().count(); }

// Band `b` of frame `t` as the library decodes it, (y, x).
std::vector<float> decoded_plane(dataset::QORVDataset& ds, std::int64_t t, std::int64_t b) {
  // The whole frame is decoded with the band as its last axis, then one band is picked out row by
  // row, the order in which read_back returns a plane.
  const core::NdArray<float> frame = ds.read(t);
  std::vector<float> plane;
  for (std::int64_t y = 0; y < frame.shape(0); ++y) {
    for (std::int64_t x = 0; x < frame.shape(1); ++x) plane.push_back(frame(y, x, b));
  }
  return plane;
}

}  // namespace

// Frames named in any order, or twice, are written in time order, each
// once: CF readers refuse a time axis that is not monotonic. Each frame's
// values go with its time.
TEST(NetcdfExport, TheTimeAxisAscendsWhateverOrderTheFramesAreNamedIn) {
  test::TempDir dir;
  test::GridSpec s;
  s.T = 4;
  s.H = 3;
  s.W = 4;
  // Cuts the time axis at frame 2, so frames 1 and 3 come from different chunks.
  s.t_cuts = {2};
  const fs::path file = test::write_grid_container(dir / "four.qorv", s);
  dataset::QORVDataset ds(file.string(), "native_cpu");
  struct Case {
    std::string times;
    std::vector<std::int64_t> frames;
  };
  // The third case names frames by date: the bare day 2024-03-04 selects frame 3 and the full
  // date-time selects frame 1. The last case is already in order and must come out the same as the
  // first.
  const std::vector<Case> cases{
      {"--time 3 --time 1", {1, 3}},
      {"--time 2 --time 0 --time 2", {0, 2}},
      {"--time 2024-03-04 --time 2024-03-02T10:30:00 --time 0", {0, 1, 3}},
      {"--time 1 --time 3", {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times);
    const fs::path nc = dir / "out.nc";
    // Without this, an export that wrote nothing could pass on the file of the case before.
    fs::remove(nc);
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' {}", file.string(), nc.string(), c.times));
    ASSERT_EQ(r.status, 0) << r.err;
    // The count is of distinct frames, not of --time options: the second case gives three options
    // and reports 2.
    EXPECT_EQ(r.out, fmt::format("{} frames written to {}\n", c.frames.size(), nc.string()));
    const ReadBack back = read_back(nc);
    std::vector<std::int64_t> want;
    for (std::int64_t t : c.frames) want.push_back(micros_of(ds.timestamps()[static_cast<std::size_t>(t)]));
    EXPECT_EQ(back.times, want);
    ASSERT_EQ(back.variables.size(), 2u);
    const std::size_t plane = static_cast<std::size_t>(s.H * s.W);
    for (std::size_t k = 0; k < c.frames.size(); ++k) {
      const auto& red = back.variables[0].second;
      // `k` is the position in the file and frames[k] the index in the container. For frames {1,
      // 3}, k = 1 takes values 12 to 23 and compares them with frame 3. The comparison is exact,
      // without a tolerance.
      EXPECT_EQ(std::vector<float>(red.begin() + k * plane, red.begin() + (k + 1) * plane),
                decoded_plane(ds, c.frames[k], 0))
          << "frame " << c.frames[k];
    }
  }
  const fs::path nc = dir / "out.nc";
  run_qorv(dir, fmt::format("export '{}' '{}' --time 3 --time 1", file.string(), nc.string()));
  const std::string failed = python_check(dir, R"(import sys, xarray as xr
ds = xr.open_dataset(sys.argv[1])
t = ds.time.values
assert len(t) == 2 and t[0] < t[1], t
print("ok")
)", nc);
  // A skip ends the test here, so the Python check stays last, after the checks that need no
  // Python.
  if (failed == "skip") GTEST_SKIP() << "python3 xarray is not installed";
  EXPECT_EQ(failed, "");
}

// A band chosen twice is two variables, the second renamed by the rule of
// every clash (it takes its band index), as a GeoTIFF folder takes it twice;
// both hold the band's values.
TEST(NetcdfExport, ABandChosenTwiceTakesItsBandIndex) {
  test::TempDir dir;
  test::GridSpec s;
  s.T = 2;
  s.H = 3;
  s.W = 4;
  s.C = 3;
  // The third band already bears the name that a repeated B2 would be given, which makes a clash
  // with a renamed variable possible.
  s.band_names = {"B1", "B2", "B2_1"};
  const fs::path file = test::write_grid_container(dir / "bands.qorv", s);
  dataset::QORVDataset ds(file.string(), "native_cpu");
  struct Case {
    std::string bands;
    // Runs parallel to `names`: entry v is the index of the band whose values variable v must
    // hold.
    std::vector<std::int64_t> chosen;
    std::vector<std::string> names;
    std::vector<std::string> lines;  // what the export says before its count
  };
  const auto clash = [](const std::string& band, const std::string& as) {
    return fmt::format("band '{}' is written as variable '{}': '{}' is the name of an earlier band's variable", band,
                       as, band);
  };
  // In "2 1 1" the second B2 would become B2_1, which band 2 holds, so it goes on to B2_1_1. In "1
  // 0 1" band 2 is not chosen, so B2_1 is free. The last case selects by name instead of index.
  const std::vector<Case> cases{
      {"0 0", {0, 0}, {"B1", "B1_0"}, {clash("B1", "B1_0")}},
      {"1 0 1", {1, 0, 1}, {"B2", "B1", "B2_1"}, {clash("B2", "B2_1")}},
      // The band named as the second B2 would be renamed keeps its name; the
      // repeat after it counts on.
      {"2 1 1", {2, 1, 1}, {"B2_1", "B2", "B2_1_1"}, {clash("B2", "B2_1_1")}},
      {"B1 B1 B1", {0, 0, 0}, {"B1", "B1_0", "B1_0_1"}, {clash("B1", "B1_0"), clash("B1", "B1_0_1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bands);
    const fs::path nc = dir / "out.nc";
    fs::remove(nc);
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --bands {}", file.string(), nc.string(), c.bands));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string said;
    for (const auto& line : c.lines) said += line + "\n";
    EXPECT_EQ(r.out, said + fmt::format("2 frames written to {}\n", nc.string()));
    const ReadBack back = read_back(nc);
    ASSERT_EQ(back.variables.size(), c.names.size());
    const std::size_t plane = static_cast<std::size_t>(s.H * s.W);
    for (std::size_t v = 0; v < c.names.size(); ++v) {
      EXPECT_EQ(back.variables[v].first, c.names[v]);
      const auto& values = back.variables[v].second;
      for (std::int64_t t = 0; t < s.T; ++t) {
        const std::size_t at = static_cast<std::size_t>(t) * plane;
        EXPECT_EQ(std::vector<float>(values.begin() + at, values.begin() + at + plane),
                  decoded_plane(ds, t, c.chosen[v]))
            << c.names[v] << " frame " << t;
      }
    }
  }
  const fs::path nc = dir / "out.nc";
  // The loop leaves its last case in out.nc, with three variables, so the two-variable file is
  // exported anew for the script.
  run_qorv(dir, fmt::format("export '{}' '{}' --bands 0 0", file.string(), nc.string()));
  const std::string failed = python_check(dir, R"(import sys, xarray as xr
ds = xr.open_dataset(sys.argv[1])
assert list(ds.data_vars) == ["B1", "B1_0"], list(ds.data_vars)
assert (ds["B1"].values == ds["B1_0"].values).all()
print("ok")
)", nc);
  if (failed == "skip") GTEST_SKIP() << "python3 xarray is not installed";
  EXPECT_EQ(failed, "");
}

// Each band but the first B2 breaks one rule. A clash adds the band's index, so `x` at index 1
// becomes x_1 and the second B2, at index 6, becomes B2_6; a slash is replaced and an overlong
// name cut, with no index added.
TEST(NetcdfExport, BandNamesNetcdfCannotStoreAreRenamedAndSaidSo) {
  test::TempDir dir;
  const std::string long_name(300, 'n');
  test::GridSpec s;
  s.T = 2;
  s.H = 3;
  s.W = 4;
  s.band_names = {"B13/blue", "x", "y", "time", long_name, "B2", "B2"};
  s.C = static_cast<std::int64_t>(s.band_names.size());
  const fs::path file = test::write_grid_container(dir / "named.qorv", s);
  const fs::path nc = dir / "named.nc";
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), nc.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cut = std::string(255, 'n');
  EXPECT_EQ(r.out, fmt::format("band 'B13/blue' is written as variable 'B13_blue': NetCDF cannot store that name: it "
                               "holds '/'\n"
                               "band 'x' is written as variable 'x_1': 'x' is the name of a dimension\n"
                               "band 'y' is written as variable 'y_2': 'y' is the name of a dimension\n"
                               "band 'time' is written as variable 'time_3': 'time' is the name of a dimension\n"
                               "band {} is written as variable {}: NetCDF cannot store that name: it is 300 bytes "
                               "long, past the 255 a NetCDF name holds\n"
                               "band 'B2' is written as variable 'B2_6': 'B2' is the name of an earlier band's "
                               "variable\n"
                               "2 frames written to {}\n",
                               core::repr_prefix(long_name), core::repr_prefix(cut), nc.string()));
  // The script passes through fmt::format to receive the cut name, so any literal brace added to
  // it must be doubled.
  const std::string failed = python_check(dir, fmt::format(R"(import sys, xarray as xr
ds = xr.open_dataset(sys.argv[1])
want = ["B13_blue", "x_1", "y_2", "time_3", "{}", "B2", "B2_6"]
assert list(ds.data_vars) == want, list(ds.data_vars)
assert all(ds[v].dims == ("time", "y", "x") and ds[v].shape == (2, 3, 4) for v in want)
print("ok")
)", cut), nc);
  if (failed == "skip") GTEST_SKIP() << "python3 xarray is not installed";
  EXPECT_EQ(failed, "");
}

TEST(NetcdfExport, TheTimeAxisGivesBackEveryStoredInstant) {
  test::TempDir dir;
  test::GridSpec s;
  s.T = 3;
  s.H = 3;
  s.W = 4;
  // The first and last stamps lie near the ends of the years 1 to 9999. 1582-10-14 is among the
  // days the Gregorian reform skipped, so a reader using a mixed Julian/Gregorian calendar would
  // not give it back. The final 7 microseconds show any rounding.
  const std::vector<std::string> stamps{"0001-01-01T00:00:00Z", "1582-10-14T00:00:00Z",
                                        "9999-12-01T10:30:00.000007Z"};
  // The global bounds are moved along with the values, so that they still match the first and last
  // frame.
  s.edit_meta = [&](format::Meta& m) {
    m.time->values = std::vector<core::Json>(stamps.begin(), stamps.end());
    m.time->global_start = core::Json(stamps.front());
    m.time->global_end = core::Json(stamps.back());
  };
  const fs::path file = test::write_grid_container(dir / "far.qorv", s);
  const fs::path nc = dir / "far.nc";
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), nc.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  // The span is about 3.2e17 microseconds, which int64 holds; a double is exact only to about
  // 9.0e15 and would lose the 7. use_cftime is needed because nanosecond datetime64 covers only
  // about 1677 to 2262.
  const std::string failed = python_check(dir, R"(import sys, warnings, netCDF4, cftime, xarray as xr
want = [(1, 1, 1, 0, 0, 0, 0), (1582, 10, 14, 0, 0, 0, 0), (9999, 12, 1, 10, 30, 0, 7)]
def fields(d):
    return (d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond)
with netCDF4.Dataset(sys.argv[1]) as nc:
    t = nc["time"]
    assert (t.calendar, t.dtype.str) == ("proleptic_gregorian", "<i8"), (t.calendar, t.dtype)
    got = [fields(d) for d in cftime.num2date(t[:], t.units, t.calendar)]
    assert got == want, ("netCDF4", got)
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    got = [fields(d) for d in xr.open_dataset(sys.argv[1], use_cftime=True).time.values]
assert got == want, ("xarray", got)
print("ok")
)", nc);
  if (failed == "skip") GTEST_SKIP() << "python3 xarray is not installed";
  EXPECT_EQ(failed, "");
}
