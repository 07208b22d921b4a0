// Labelled-array export: coordinates, selections, band names and the CF NetCDF
// file, checked back with the labelled-array library when it is installed.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "interop/memory_cube.hpp"
#include "qorv/interop/labelled_dataset.hpp"
#include "support/test_helpers.hpp"

namespace qorv::interop {
namespace {

using qorv::test::TempDir;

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
  const LabelledDataset lds = dataset_to_xarray(cube, std::vector<std::int64_t>{2, 0, 2});
  EXPECT_EQ(lds.dims, (std::vector<std::string>{"time", "y", "x"}));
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
  EXPECT_EQ(cube.reads, 6);  // one read per band and selected frame
}

TEST(DatasetToXarray, DefaultsWithoutGeoreferenceOrNames) {
  auto cube = small_cube();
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
  cube.names = {"ndvi", "ndvi", "ndvi_1"};
  const LabelledDataset lds = dataset_to_xarray(cube);
  ASSERT_EQ(lds.variables.size(), 3u);
  EXPECT_EQ(lds.variables[0].name, "ndvi");
  EXPECT_EQ(lds.variables[1].name, "ndvi_1");
  EXPECT_EQ(lds.variables[2].name, "ndvi_1_2");
  EXPECT_EQ(lds["ndvi_1"].values(0, 0, 0), cube.value(0, 0, 0, 1));
}

TEST(DatasetToXarray, RefusedSelections) {
  auto cube = small_cube();
  EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { dataset_to_xarray(cube, std::vector<std::int64_t>{}); }),
            "need at least one array to stack");
  EXPECT_EQ(qorv::test::error_of<core::IndexError>([&] { dataset_to_xarray(cube, std::vector<std::int64_t>{3}); }),
            "time index 3 out of range [0, 3)");
  EXPECT_THROW(dataset_to_xarray(cube, std::vector<std::int64_t>{-1}), core::IndexError);
  EXPECT_EQ(cube.reads, 0);
}

TEST(DatasetToXarray, NetcdfOpensWithLabelledArrayLibrary) {
  TempDir tmp;
  auto cube = small_cube();
  cube.value = [](auto t, auto r, auto c, auto b) {
    return (t == 1 && r == 0 && c == 0) ? std::nanf("") : static_cast<float>(t * 100 + b * 10 + r * 3 + c);
  };
  const auto path = tmp / "cube.nc";
  dataset_to_xarray(cube).to_netcdf(path);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(tmp / "cube.nc.part"));
  const std::string python = qorv::test::python_with_xarray();
  if (python.empty()) GTEST_SKIP() << "python3 xarray is not installed";
  const auto script = tmp / "check.py";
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
  const std::string cmd = "timeout 120 " + python + " " + script.string() + " " + path.string() + " > " + (tmp / "out.txt").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(tmp / "out.txt");
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
}  // namespace qorv::interop
