// Collection queries over four containers encoded from the four quarters of
// one real series (8 frames of 20 x 20 pixels, 4 bands): points and boxes
// across the collection take exactly what the owning member reads, and the
// ".npy" output opens with numpy.
#include <gdal_utils.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "collection/query_fixtures.hpp"
#include "encoder/fit_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

namespace fs = std::filesystem;

// Cuts every dated GeoTIFF of the series to the pixel window (col, row, 10, 10).
void crop_series(const fs::path& from, const fs::path& to, int col, int row) {
  // GDAL must be ready before the first GDALOpen below. The translate options hold the same window
  // for every frame but are rebuilt per file and freed at the end of the same turn.
  interop::ensure_gdal();
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.path().extension() != ".tif") continue;
    const std::string c = std::to_string(col), r = std::to_string(row);
    // GDAL takes the arguments as a null-terminated list of C strings, so c and r are named locals
    // that outlive the call rather than temporaries.
    const char* argv[] = {"-srcwin", c.c_str(), r.c_str(), "10", "10", "-q", nullptr};
    GDALTranslateOptions* options = GDALTranslateOptionsNew(const_cast<char**>(argv), nullptr);
    GDALDatasetH src = GDALOpen(entry.path().c_str(), GA_ReadOnly);
    ASSERT_NE(src, nullptr) << entry.path();
    GDALDatasetH out = GDALTranslate((to / entry.path().filename()).c_str(), src, options, nullptr);
    ASSERT_NE(out, nullptr);
    // Closing the output flushes the cropped GeoTIFF to disk; encode_tile reads the folder right
    // after this function returns.
    GDALClose(out);
    GDALClose(src);
    GDALTranslateOptionsFree(options);
  }
}

// A quick fit of one tile: a tiny model trained for one epoch.
fs::path encode_tile(const fs::path& folder, const fs::path& out) {
  // The steps build on each other: the folder is loaded, turned into training data, given a model,
  // fitted and then saved. One epoch is enough because the tests compare two ways of reading the
  // same container, not the fit against the source pixels.
  encoder::QORVCompressor c({.train_dtype = "float32", .train_mode = "native_cpu"});
  c.load_dataset_folder(folder.string(), {.expected_bands = 4, .scale_factor = 1.0});
  c.prepare_training_data_optimized();
  c.build_qorv_model(test::tiny_model_options());
  c.fit({.epochs = 1, .batch_size = 64, .early_stop = false});
  c.save_qorv(out.string());
  return out;
}

// Encodes the four tiles once for the whole suite, since fitting is the slow part. Tests share the
// files read-only and build their own collection over them.
class RealQuarters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    // The progress switch is global to the process, so it is turned back on after the encoding for
    // whatever runs next.
    core::ProgressBar::set_global_enabled(false);
    // The lambda needs no capture because dir_ and files_ are static members.
    const std::string log = test::captured_stdout([] {
      for (int row : {0, 10})
        for (int col : {0, 10}) {
          // The row digit comes first: row 0, col 10 gives "q01", the north-east quarter. Files
          // are listed as q00, q01, q10, q11.
          const std::string name = "q" + std::to_string(row / 10) + std::to_string(col / 10);
          crop_series(fs::path(QORV_TEST_DATA) / "cbers4_crop", *dir_ / "tif" / name, col, row);
          files_.push_back(encode_tile(*dir_ / "tif" / name, *dir_ / (name + ".qorv")));
        }
    });
    core::ProgressBar::set_global_enabled(true);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    files_.clear();
  }

  // Builds a fresh collection per call, so runs with different worker counts share no open
  // datasets.
  QORVCollection collection(std::int64_t workers) {
    QORVCollection c({.mode = "native_cpu", .workers = workers});
    c.add(files_);
    return c;
  }

  static test::TempDir* dir_;
  static std::vector<fs::path> files_;
};

test::TempDir* RealQuarters::dir_ = nullptr;
std::vector<fs::path> RealQuarters::files_;

TEST_F(RealQuarters, PointsAndBoxesTakeTheOwningMembersValues) {
  ASSERT_EQ(files_.size(), 4u);
  // The same checks run with one worker and with four, so splitting the work between threads must
  // not change a value or its place.
  for (std::int64_t workers : {1, 4}) {
    QORVCollection c = collection(workers);
    const auto bounds = *c.bounds();
    const double xres = (*c._resolution)[0], yres = (*c._resolution)[1];
    // Pixel centres over the whole union, and one point outside it.
    core::NdArray<double> points({401, 2});
    // Row-major from the north-west corner: i = 25 is column 5, row 1, half a cell in from that
    // pixel's west and north edges. Centres keep the points away from tile borders.
    for (std::int64_t i = 0; i < 400; ++i) {
      points(i, 0) = bounds[0] + (static_cast<double>(i % 20) + 0.5) * xres;
      points(i, 1) = bounds[3] - (static_cast<double>(i / 20) + 0.5) * yres;
    }
    // One cell east of the union's east edge, so no member owns it; the routing must give -1 and
    // the values must be NaN.
    points(400, 0) = bounds[2] + xres;
    points(400, 1) = bounds[3] - yres;
    const auto values = std::get<core::NdArray<float>>(c.query({.points = points}));
    ASSERT_EQ(values.shape(), (core::Shape{401, 8, 4}));
    // The native cell size does not divide these bounds exactly in floating
    // point (it would add a 21st column), so the grid is given by its shape.
    const auto box = std::get<core::NdArray<float>>(
        c.query({.bbox = std::vector<double>(bounds.begin(), bounds.end()), .out_shape = std::vector<double>{20, 20}}));
    ASSERT_EQ(box.shape(), (core::Shape{8, 20, 20, 4}));
    const auto owners = c._member_indices_for_points(points);
    EXPECT_EQ(owners[400], -1);
    // Each point holds 8 frames x 4 bands = 32 values, so the outside point starts at flat index
    // 400 * 32.
    for (std::int64_t k = 0; k < 32; ++k) EXPECT_TRUE(std::isnan(values[400 * 32 + k]));

    std::int64_t valid = 0;
    for (std::size_t m = 0; m < c._members.size(); ++m) {
      // Opens the member directly, past the collection, to get the reference values.
      QORVDataset ds(c._members[m].href, "native_cpu");
      std::vector<std::int64_t> mine;
      for (std::int64_t i = 0; i < 400; ++i)
        if (owners[static_cast<std::size_t>(i)] == static_cast<std::int64_t>(m)) mine.push_back(i);
      // The four tiles split the 400 centres evenly, so a centre given to the wrong neighbour
      // shows up here as an uneven count.
      ASSERT_EQ(mine.size(), 100u) << c._members[m].id;
      core::NdArray<double> rows({100, 2});
      for (std::size_t k = 0; k < mine.size(); ++k) {
        rows(k, 0) = points(mine[k], 0);
        rows(k, 1) = points(mine[k], 1);
      }
      const auto own = ds.query({.points = rows});
      const auto& mb = c._members[m].bbox;
      const auto window = ds.query({.bbox = mb});
      ASSERT_EQ(window.shape(), (core::Shape{8, 10, 10, 4}));
      // Offset of the tile within the union, in pixels. Rounding absorbs the floating-point error
      // of the division; an eastern tile lies 10 cells in, so col0 is 10.
      const auto col0 = static_cast<std::int64_t>(std::lround((mb[0] - bounds[0]) / xres));
      const auto row0 = static_cast<std::int64_t>(std::lround((bounds[3] - mb[3]) / yres));
      for (std::size_t k = 0; k < mine.size(); ++k) {
        const std::int64_t i = mine[k];
        for (std::int64_t t = 0; t < 8; ++t)
          for (std::int64_t b = 0; b < 4; ++b) {
            const float want = own(static_cast<std::int64_t>(k), t, b);
            const float got = values(i, t, b);
            const float cell = box(t, i / 20, i % 20, b);
            // The window is indexed from the tile's own corner: i = 215 is row 10, column 15 of
            // the union, and row 0, column 5 of the south-east tile.
            const float read = window(t, i / 20 - row0, i % 20 - col0, b);
            // NaN never compares equal to itself, so missing values are checked apart: all four
            // reads must agree that the value is missing.
            if (std::isnan(want)) {
              ASSERT_TRUE(std::isnan(got) && std::isnan(cell) && std::isnan(read));
              continue;
            }
            ++valid;
            // Point and box results must match the member's point query bit for bit in value,
            // while the member's own box read is allowed a relative error of 1e-5, with an
            // absolute floor of 1e-5 for values below 1.
            ASSERT_EQ(got, want) << workers << " " << i << " " << t << " " << b;
            ASSERT_EQ(cell, want) << workers << " " << i << " " << t << " " << b;
            ASSERT_NEAR(read, want, 1e-5f * std::max(1.0f, std::fabs(want)));
          }
      }
    }
    // Of 12800 values more than 6400 must be real numbers, otherwise the loop could pass by
    // comparing NaN with NaN.
    EXPECT_GT(valid, 400 * 8 * 4 / 2);
  }
}

// Debian's interpreter carries numpy; another python3 earlier on PATH may not.
std::string python_with_numpy() {
  // Tries importing numpy with each interpreter and returns the first that exits with 0, or an
  // empty string when none does.
  for (const std::string py : {"/usr/bin/python3", "python3"}) {
    if (std::system(test::bounded(py + " -c 'import numpy' >/dev/null 2>&1", 60).c_str()) == 0) return py;
  }
  return "";
}

TEST_F(RealQuarters, NpyOutputOpensWithNumpy) {
  QORVCollection c = collection(2);
  const auto bounds = *c.bounds();
  // Nothing here creates the "results" folder, so the query has to make it.
  const fs::path out = dir_->path() / "results" / "box.npy";
  const auto got = std::get<core::NdArray<float>>(
      c.query({.bbox = std::vector<double>(bounds.begin(), bounds.end()), .time = std::vector<TimeValue>{std::int64_t{1}, std::int64_t{6}}, .bands = BandSelector(std::vector<std::int64_t>{3, 0}), .out_shape = std::vector<double>{20, 20}, .out = out}));
  ASSERT_EQ(got.shape(), (core::Shape{2, 20, 20, 2}));
  double sum = 0;
  std::int64_t nans = 0;
  // Summed in double, as the script does with dtype=np.float64, so both sides lose equally little
  // precision.
  for (float v : got.span()) std::isnan(v) ? ++nans : sum += v;
  const std::string python = python_with_numpy();
  // The skip comes after the query and its shape check, so those still run on a machine without
  // numpy.
  if (python.empty()) GTEST_SKIP() << "python3 numpy is not installed";
  const fs::path script = dir_->path() / "check.py";
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before python starts.
  std::ofstream(script) << "import sys, numpy as np\n"
                           "a = np.load(sys.argv[1])\n"
                           "print(a.dtype, a.shape, int(np.isnan(a).sum()), repr(float(np.nansum(a, dtype=np.float64))))\n";
  const std::string cmd = python + " '" + script.string() + "' '" + out.string() + "'";
  FILE* p = ::popen(test::bounded(cmd).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {0};
  const std::string printed = std::fgets(buf, sizeof buf, p) ? buf : "";
  EXPECT_EQ(::pclose(p), 0);
  char dtype[32] = {0};
  int t = 0, h = 0, w = 0, ch = 0;
  // Starts at -1, a count numpy cannot print, so an unread field cannot pass for zero NaNs.
  long long numpy_nans = -1;
  double numpy_sum = 0;
  // The line looks like "float32 (2, 20, 20, 2) 0 12.5", which fills seven fields; %31s leaves
  // room for the terminator in dtype.
  ASSERT_EQ(std::sscanf(printed.c_str(), "%31s (%d, %d, %d, %d) %lld %lf", dtype, &t, &h, &w, &ch, &numpy_nans, &numpy_sum), 7)
      << printed;
  EXPECT_STREQ(dtype, "float32");
  EXPECT_EQ((std::vector<int>{t, h, w, ch}), (std::vector<int>{2, 20, 20, 2}));
  EXPECT_EQ(numpy_nans, nans);
  // The two sums may add in a different order, hence a relative tolerance instead of equality.
  EXPECT_NEAR(numpy_sum, sum, 1e-6 * std::max(1.0, std::fabs(sum)));
}

}  // namespace
}  // namespace qorv::dataset
