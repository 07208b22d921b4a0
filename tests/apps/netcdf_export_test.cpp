// `qorv export FILE out.nc` as a labelled-array reader meets it: every band
// gets a variable under a name NetCDF stores, the export says which bands
// it renamed and why, and the time axis gives back every stored instant.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

// Runs `script` on `nc` with the Python that has the labelled-array
// library; "" when it passed, else what it printed. Skips without it.
std::string python_check(const test::TempDir& dir, const std::string& script, const fs::path& nc) {
  const std::string python = test::python_with_xarray();
  if (python.empty()) return "skip";
  std::ofstream(dir / "check.py") << script;
  const int rc = std::system(fmt::format("timeout 120 {} '{}' '{}' > '{}' 2>&1", python, (dir / "check.py").string(),
                                         nc.string(), (dir / "check.txt").string())
                                 .c_str());
  return rc == 0 ? "" : test::read_text(dir / "check.txt");
}

}  // namespace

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
  const std::vector<std::string> stamps{"0001-01-01T00:00:00Z", "1582-10-14T00:00:00Z",
                                        "9999-12-01T10:30:00.000007Z"};
  s.edit_meta = [&](format::Meta& m) {
    m.time->values = std::vector<core::Json>(stamps.begin(), stamps.end());
    m.time->global_start = core::Json(stamps.front());
    m.time->global_end = core::Json(stamps.back());
  };
  const fs::path file = test::write_grid_container(dir / "far.qorv", s);
  const fs::path nc = dir / "far.nc";
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), nc.string()));
  ASSERT_EQ(r.status, 0) << r.err;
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
