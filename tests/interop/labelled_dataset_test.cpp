// Labelled-array export: coordinates, selections, band names and the CF NetCDF
// file, checked back with the labelled-array library when it is installed.
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "interop/memory_cube.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/interop/labelled_dataset.hpp"
#include "support/test_helpers.hpp"

namespace qorv::interop {
namespace {

using qorv::test::TempDir;

// Three frames of 2 x 3 cells and two bands, returned by value so that a test can change its copy
// and start from a read count of its own. A test that changes the number of bands also sets or
// clears the names, and one that replaces the stamps supplies three, one per frame.
test::MemoryCube small_cube() {
  test::MemoryCube cube;
  cube.frames = 3;
  cube.rows = 2;
  cube.cols = 3;
  cube.bands = 2;
  cube.names = {"red", "nir"};
  cube.stamps = {core::from_isoformat("2024-01-01"), core::from_isoformat("2024-01-11"),
                 core::from_isoformat("2024-01-21T12:00:00")};
  cube.affine = format::Affine(2, 0.3, 100, -0.4, -2, 50);  // rotation terms play no part
  cube.crs_text = "EPSG:4326";
  return cube;
}

TEST(DatasetToXarray, CoordinatesSelectionAndValues) {
  auto cube = small_cube();
  // Frame 2 is asked for twice and out of order, so position on the time axis and frame index
  // differ: positions 0, 1 and 2 hold frames 2, 0 and 2. Building the dataset accepts such an
  // order; an ascending axis is required at to_netcdf.
  const LabelledDataset lds = dataset_to_xarray(cube, std::vector<std::int64_t>{2, 0, 2});
  EXPECT_EQ(lds.dims, (std::vector<std::string>{"time", "y", "x"}));
  // Coordinates are cell centres taken from the scale and origin alone: x = 100 + 2 * (col + 0.5)
  // gives 101, 103, 105, and y = 50 - 2 * (row + 0.5) gives 49, 47. Using the 0.3 or -0.4 terms
  // would shift these numbers.
  EXPECT_EQ(lds.x, (std::vector<double>{101, 103, 105}));
  EXPECT_EQ(lds.y, (std::vector<double>{49, 47}));
  ASSERT_EQ(lds.time.size(), 3u);
  EXPECT_EQ(lds.time[0], cube.stamps[2]);
  EXPECT_EQ(lds.time[1], cube.stamps[0]);
  ASSERT_EQ(lds.variables.size(), 2u);
  const auto& nir = lds["nir"].values;
  EXPECT_EQ(nir.shape(), (core::Shape{3, 2, 3}));
  EXPECT_EQ(nir(0, 1, 2), cube.value(2, 1, 2, 1));
  EXPECT_EQ(nir(1, 1, 2), cube.value(0, 1, 2, 1));
  EXPECT_EQ(lds.attrs, (std::vector<std::pair<std::string, std::string>>{{"crs", "EPSG:4326"}}));
  // The repeated frame is counted again: 3 positions times 2 bands is 6. Repeated bands are
  // treated differently, as ChosenBandsInTheirOrder shows.
  EXPECT_EQ(cube.reads, 6);  // one read per band and selected frame
}

TEST(DatasetToXarray, DefaultsWithoutGeoreferenceOrNames) {
  auto cube = small_cube();
  // With no affine the axes fall back to plain column and row indices, without the half-cell
  // shift, and with no CRS the attributes stay empty. The names are cleared along with the change
  // to three bands, so each variable takes its name from its band index.
  cube.affine.reset();
  cube.crs_text.reset();
  cube.names.clear();
  cube.bands = 3;
  const LabelledDataset lds = dataset_to_xarray(cube);
  EXPECT_EQ(lds.time, cube.stamps);
  EXPECT_EQ(lds.x, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(lds.y, (std::vector<double>{0, 1}));
  EXPECT_TRUE(lds.attrs.empty());
  EXPECT_TRUE(lds.contains("band_0") && lds.contains("band_1") && lds.contains("band_2"));
}

TEST(DatasetToXarray, RepeatedBandNamesKeepEveryBand) {
  auto cube = small_cube();
  cube.bands = 3;
  // The third band's own name is the one the second band is given, so clashes have to be checked
  // against names already handed out and not just against the source's list. Band 1 turns into
  // "ndvi_1", and band 2, finding that taken, becomes "ndvi_1_2".
  cube.names = {"ndvi", "ndvi", "ndvi_1"};
  const LabelledDataset lds = dataset_to_xarray(cube);
  ASSERT_EQ(lds.variables.size(), 3u);
  EXPECT_EQ(lds.variables[0].name, "ndvi");
  EXPECT_EQ(lds.variables[1].name, "ndvi_1");
  EXPECT_EQ(lds.variables[2].name, "ndvi_1_2");
  // Lookup goes by variable name: "ndvi_1" finds band 1, although band 2 is the one the source
  // calls that.
  EXPECT_EQ(lds["ndvi_1"].values(0, 0, 0), cube.value(0, 0, 0, 1));
}

// Bands chosen by index, in any order and twice: one variable each, named
// by the rule of every clash, each band decoded once.
TEST(DatasetToXarray, ChosenBandsInTheirOrder) {
  auto cube = small_cube();
  const LabelledDataset lds = dataset_to_xarray(cube, std::vector<std::int64_t>{0, 2},
                                                std::vector<std::int64_t>{1, 0, 1});
  ASSERT_EQ(lds.variables.size(), 3u);
  EXPECT_EQ(lds.variables[0].name, "nir");
  EXPECT_EQ(lds.variables[1].name, "red");
  // The suffix is the band's index in the source, not its place in the selection: the second "nir"
  // stands at position 2 but is band 1, hence "nir_1".
  EXPECT_EQ(lds.variables[2].name, "nir_1");
  // The source's name survives in band_name, and renamed carries the reason in words; it is empty
  // for a variable that kept its name.
  EXPECT_EQ(lds.variables[2].band_name, "nir");
  EXPECT_EQ(lds.variables[2].renamed, "'nir' is the name of an earlier band's variable");
  EXPECT_EQ(lds.variables[2].values(1, 1, 2), cube.value(2, 1, 2, 1));
  EXPECT_EQ(lds.variables[1].values(0, 0, 1), cube.value(0, 0, 1, 0));
  EXPECT_EQ(cube.reads, 4);  // two frames of two distinct bands
  EXPECT_EQ(qorv::test::error_of<core::IndexError>(
                [&] { dataset_to_xarray(cube, std::nullopt, std::vector<std::int64_t>{2}); }),
            "band index 2 out of range [0, 2)");
}

// CF readers take a time coordinate only when it ascends: a labelled
// dataset whose frames run backwards is refused before any file is made;
// frames of one instant are written as they are.
TEST(DatasetToXarray, ATimeAxisRunningBackwardsIsNotWritten) {
  TempDir tmp;
  auto cube = small_cube();
  const auto path = tmp / "back.nc";
  // The indices in the message are positions on the written axis, not frame numbers: time[2] is
  // frame 1 (11 January), which follows frame 2 (21 January) at time[1]. The leading path shows
  // that the refusal comes from to_netcdf.
  EXPECT_EQ(qorv::test::error_of<core::ValueError>(
                [&] { dataset_to_xarray(cube, std::vector<std::int64_t>{0, 2, 1}).to_netcdf(path); }),
            path.string() + ": the time axis cannot be written: time[2] 2024-01-11T00:00:00 is before time[1] "
                            "2024-01-21T12:00:00, and a NetCDF time coordinate must ascend");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Two equal stamps make an axis that does not descend, which is enough: the order check is not
  // strict.
  cube.stamps[1] = cube.stamps[0];
  dataset_to_xarray(cube, std::vector<std::int64_t>{0, 1}).to_netcdf(path);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(DatasetToXarray, RefusedSelections) {
  auto cube = small_cube();
  // An empty list is an error, unlike an omitted selection, which takes all frames.
  EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { dataset_to_xarray(cube, std::vector<std::int64_t>{}); }),
            "need at least one array to stack");
  EXPECT_EQ(qorv::test::error_of<core::IndexError>([&] { dataset_to_xarray(cube, std::vector<std::int64_t>{3}); }),
            "time index 3 out of range [0, 3)");
  // Negative indices do not count from the end; -1 is out of range like 3.
  EXPECT_THROW(dataset_to_xarray(cube, std::vector<std::int64_t>{-1}), core::IndexError);
  // Selections are checked before any decoding, so a refused one costs no reads.
  EXPECT_EQ(cube.reads, 0);
}

TEST(DatasetToXarray, NetcdfOpensWithLabelledArrayLibrary) {
  TempDir tmp;
  auto cube = small_cube();
  // One cell, row 0 and column 0 of frame 1, is missing in both bands. The other values encode
  // their position, with row * 3 + col numbering the six cells, so a swapped axis shows up: nir at
  // [2, 1, 2] is 200 + 10 + 3 + 2 = 215.
  cube.value = [](auto t, auto r, auto c, auto b) {
    return (t == 1 && r == 0 && c == 0) ? std::nanf("") : static_cast<float>(t * 100 + b * 10 + r * 3 + c);
  };
  const auto path = tmp / "cube.nc";
  dataset_to_xarray(cube).to_netcdf(path);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(tmp / "cube.nc.part"));
  const std::string python = qorv::test::python_with_xarray();
  // The skip comes after the file checks above, so those still run on a machine without the Python
  // library.
  if (python.empty()) GTEST_SKIP() << "python3 xarray is not installed";
  const auto script = tmp / "check.py";
  // The stream is a temporary that closes at the end of this statement, so the script is fully on
  // disk before the interpreter starts.
  std::ofstream(script) << R"(import sys, numpy as np, xarray as xr
ds = xr.open_dataset(sys.argv[1])
assert list(ds.data_vars) == ["red", "nir"], list(ds.data_vars)
assert ds["nir"].dims == ("time", "y", "x"), ds["nir"].dims
assert ds["nir"].dtype == np.float32
assert list(ds.x.values) == [101.0, 103.0, 105.0], ds.x.values
assert list(ds.y.values) == [49.0, 47.0], ds.y.values
want = np.array(["2024-01-01T00:00", "2024-01-11T00:00", "2024-01-21T12:00"], dtype="datetime64[ns]")
assert (ds.time.values == want).all(), ds.time.values
assert float(ds["nir"][2, 1, 2]) == 200 + 10 + 3 + 2
assert np.isnan(ds["red"][1, 0, 0])
assert ds.attrs["crs"] == "EPSG:4326", ds.attrs
print("ok")
)";
  // The time limit keeps a hung interpreter from blocking the run, and stderr joins stdout in
  // out.txt so that a failed Python assert appears in the test's message.
  const std::string cmd = "timeout 120 " + python + " " + script.string() + " " + path.string() + " > " + (tmp / "out.txt").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(tmp / "out.txt");
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << text;
}

// The one naming rule of the bands' variables: every name NetCDF cannot
// store, and every name a dimension or an earlier band has, gives a name it
// can, and the variable says why it is not the band's own.
TEST(DatasetToXarray, EveryBandGetsANameNetcdfStores) {
  const std::string long_name(300, 'a');
  struct Case {
    std::string band, variable, renamed;  // renamed: empty when kept
  };
  // The order of the cases matters: a case's position is its band index and so the suffix it gets
  // on a clash. Inserting one in the middle changes the later expected names. The second long name
  // is cut to 253 bytes so that "_5" still fits within 255. "B13_blue" at 12 clashes with the
  // cleaned-up name of band 0. "-blue " has two characters replaced, but the reason names the
  // first problem found. The split literals stop the hex escape \xa9 from swallowing the "f" that
  // follows.
  const std::vector<Case> cases{
      {"B13/blue", "B13_blue", "NetCDF cannot store that name: it holds '/'"},
      {"x", "x_1", "'x' is the name of a dimension"},
      {"y", "y_2", "'y' is the name of a dimension"},
      {"time", "time_3", "'time' is the name of a dimension"},
      {long_name, std::string(255, 'a'), "NetCDF cannot store that name: it is 300 bytes long, past the 255 a NetCDF "
                                         "name holds"},
      {long_name, std::string(253, 'a') + "_5",
       "NetCDF cannot store that name: it is 300 bytes long, past the 255 a NetCDF name holds; then " +
           core::repr_prefix(std::string(255, 'a')) + " is the name of an earlier band's variable"},
      {"B2", "B2", ""},
      {"B2", "B2_7", "'B2' is the name of an earlier band's variable"},
      {"-blue ", "_blue_", "NetCDF cannot store that name: it starts with '-', where a name takes a letter, a digit "
                           "or '_'"},
      {"tab\there", "tab_here", "NetCDF cannot store that name: it holds the control character 0x09"},
      {"bad\xff", "bad_", "NetCDF cannot store that name: byte 4 of it is no UTF-8 text"},
      {"r\xc3\xa9" "flectance", "r\xc3\xa9" "flectance", ""},
      {"B13_blue", "B13_blue_12", "'B13_blue' is the name of an earlier band's variable"},
      {"", "band_13", ""},
  };
  auto cube = small_cube();
  // The band count follows the table, so a new case needs no other change here.
  cube.bands = static_cast<std::int64_t>(cases.size());
  cube.names.clear();
  for (const Case& c : cases) cube.names.push_back(c.band);
  const LabelledDataset lds = dataset_to_xarray(cube);
  ASSERT_EQ(lds.variables.size(), cases.size());
  for (std::size_t b = 0; b < cases.size(); ++b) {
    EXPECT_EQ(lds.variables[b].name, cases[b].variable) << b;
    EXPECT_EQ(lds.variables[b].band_name, cases[b].band) << b;
    EXPECT_EQ(lds.variables[b].renamed, cases[b].renamed) << b;
  }

  TempDir tmp;
  const auto path = tmp / "names.nc";
  // Writing the names to a real file tests the naming rule against the NetCDF library as well as
  // against the expected strings.
  lds.to_netcdf(path);
  const std::string python = qorv::test::python_with_xarray();
  if (python.empty()) GTEST_SKIP() << "python3 xarray is not installed";
  // The expected names travel in a UTF-8 file, one per line, which avoids escaping them inside
  // Python source. Binary mode keeps their bytes unchanged.
  std::ofstream(tmp / "want.txt", std::ios::binary) << [&] {
    std::string text;
    for (const Case& c : cases) text += c.variable + "\n";
    return text;
  }();
  std::ofstream(tmp / "check.py") << R"(import sys, xarray as xr
want = open(sys.argv[2], encoding="utf-8").read().splitlines()
ds = xr.open_dataset(sys.argv[1])
assert list(ds.data_vars) == want, (list(ds.data_vars), want)
assert all(ds[v].dims == ("time", "y", "x") for v in want)
print("ok")
)";
  const int rc = std::system(fmt::format("timeout 120 {} '{}' '{}' '{}' > '{}' 2>&1", python, (tmp / "check.py").string(),
                                         path.string(), (tmp / "want.txt").string(), (tmp / "out.txt").string())
                                 .c_str());
  EXPECT_EQ(rc, 0) << qorv::test::read_text(tmp / "out.txt");
}

// A variable named by hand with a name NetCDF cannot store, or one another
// variable or a dimension has, is refused before the file is made.
TEST(DatasetToXarray, NetcdfRefusesNamesItCannotStore) {
  TempDir tmp;
  auto cube = small_cube();
  const auto path = tmp / "cube.nc";
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "variable 'a/b' cannot be written: NetCDF cannot store that name: it holds '/'"},
      {"", "variable '' cannot be written: NetCDF cannot store that name: it is empty"},
      {"y", "variable 'y' cannot be written: a dimension or another variable has that name"},
      {"red", "variable 'red' cannot be written: a dimension or another variable has that name"},
  };
  for (const auto& [name, said] : cases) {
    // The dataset is built afresh for each name, since the loop overwrites one of its variables.
    LabelledDataset lds = dataset_to_xarray(cube);
    // Setting the name after the build bypasses the renaming done there, so to_netcdf has to check
    // for itself. Variable 1 is "nir", so "red" collides with variable 0 and "y" with a dimension.
    // An empty band name would have become "band_1" during the build; an empty variable name is
    // refused.
    lds.variables[1].name = name;
    EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { lds.to_netcdf(path); }), path.string() + ": " + said);
    EXPECT_FALSE(std::filesystem::exists(path)) << name;
  }
}

// The time axis holds every stored instant exactly, in the calendar the
// dates are in: NetCDF readers give back the first day a container stores,
// the day before the Gregorian reform and a microsecond far from 1970,
// decoding the counts as integers; those that decode through a float64
// (the labelled-array library's default outside its own range) are exact
// over an axis shorter than 285 years, however far from 1970.
TEST(DatasetToXarray, NetcdfTimeAxisIsExact) {
  const std::string python = qorv::test::python_with_xarray();
  struct Case {
    // Three stamps per case, to match the three frames of small_cube.
    std::vector<std::string> stamps;
    const char* units;
    // Python argument text pasted into the open_dataset call; when empty it leaves a trailing
    // comma, which Python accepts.
    const char* xarray_options;
  };
  // The expected units start at midnight of the first stamp's day, which keeps the counts small on
  // a short axis. A float64 holds whole numbers exactly up to 2^53, about 9.0e15 microseconds or
  // 285 years. The first case spans some 3.2e17, past that but within int64, and is read with
  // use_cftime. The last spans 230 years, about 7.3e15, and still fits.
  const std::vector<Case> cases{
      {{"0001-01-01", "1582-10-14T00:00:00", "9999-12-01T10:30:00.000007"}, "microseconds since 0001-01-01 00:00:00",
       "use_cftime=True"},
      {{"9999-12-01T10:30:00.000007", "9999-12-01T10:30:00.000008", "9999-12-31T23:59:59.999999"},
       "microseconds since 9999-12-01 00:00:00", ""},
      {{"1582-10-04T23:59:59.999999", "1582-10-14T00:00:00", "1582-10-15T00:00:00.000001"},
       "microseconds since 1582-10-04 00:00:00", ""},
      {{"1970-01-01", "2017-08-29T10:30:00.000001", "2200-01-01T00:00:00.000001"},
       "microseconds since 1970-01-01 00:00:00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamps.back());
    TempDir tmp;
    auto cube = small_cube();
    cube.stamps.clear();
    std::string want = "[";
    for (const auto& text : c.stamps) {
      const core::DateTime t = core::from_isoformat(text);
      cube.stamps.push_back(t);
      // The expected list is written as Python tuples of date fields, so "1970-01-01" becomes
      // (1970, 1, 1, 0, 0, 0, 0) and can be compared whatever date type a reader returns.
      want += fmt::format("({}, {}, {}, {}, {}, {}, {}), ", t.year(), t.month(), t.day(), t.hour(), t.minute(),
                          t.second(), t.microsecond());
    }
    want += "]";
    const auto path = tmp / "times.nc";
    dataset_to_xarray(cube).to_netcdf(path);
    if (python.empty()) GTEST_SKIP() << "python3 xarray is not installed";
    // The script is a format string with three slots: the expected tuples, the units and the
    // open_dataset options. Any literal brace added to it must be doubled. Its fields() helper
    // passes values without a microsecond attribute through pandas and insists on zero
    // nanoseconds, so rounding below a microsecond is caught too.
    std::ofstream(tmp / "check.py") << fmt::format(R"(import sys, warnings, netCDF4, cftime, pandas, xarray as xr
want = {}
def fields(d):
    if not hasattr(d, "microsecond"):
        d = pandas.Timestamp(d)
        assert d.nanosecond == 0, d
    return (d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond)
with netCDF4.Dataset(sys.argv[1]) as nc:
    t = nc["time"]
    assert t.calendar == "proleptic_gregorian", t.calendar
    assert t.units == "{}", t.units
    assert t.dtype.kind == "i" and t.dtype.itemsize == 8, t.dtype
    got = [fields(d) for d in cftime.num2date(t[:], t.units, t.calendar)]
    assert got == want, ("netCDF4", got)
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    ds = xr.open_dataset(sys.argv[1], {})
    got = [fields(d) for d in ds.time.values]
assert got == want, ("xarray", got)
print("ok")
)",
                                                   want, c.units, c.xarray_options);
    const int rc = std::system(fmt::format("timeout 120 {} '{}' '{}' > '{}' 2>&1", python, (tmp / "check.py").string(),
                                           path.string(), (tmp / "out.txt").string())
                                   .c_str());
    EXPECT_EQ(rc, 0) << qorv::test::read_text(tmp / "out.txt");
  }
}

}  // namespace
}  // namespace qorv::interop
