// The dataset's band indices, gradients and exports on a multi-chunk
// container: they read what read() gives and hand it to the analysis and
// interop functions; exported files reopen with the dataset's georeference.
#include <cmath>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/analysis/vegetation.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/interop/labelled_dataset.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

namespace fs = std::filesystem;
using core::NdArray;
using qorv::test::TempDir;

test::GridSpec three_band_grid() {
  test::GridSpec s;
  s.T = 3;
  s.H = 5;
  s.W = 6;
  s.C = 3;
  s.band_names = {"blue", "red", "nir"};
  s.x_cuts = {3};
  s.edit_meta = [](format::Meta& m) {
    m.crs = core::Json("EPSG:32633");
    // Frames 1 and 2 share a UTC date.
    m.time->values = std::vector<core::Json>{"2024-03-01T10:30:00", "2024-03-02T08:00:00", "2024-03-02T16:00:00"};
  };
  return s;
}

NdArray<float> band(const NdArray<float>& f, std::int64_t b) {
  NdArray<float> out({f.shape(0), f.shape(1)});
  for (std::int64_t p = 0; p < out.size(); ++p) out[p] = f[p * f.shape(2) + b];
  return out;
}

class ExportsGrid : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path path = test::write_grid_container(tmp / "grid.qorv", three_band_grid());
  QORVDataset ds{path.string(), "native_cpu"};
};

TEST_F(ExportsGrid, IndicesUseTheNamedBands) {
  const NdArray<float> f = ds.read(std::int64_t{1});
  const NdArray<float> ndvi = ds.ndvi(std::int64_t{1}, {.red_band = 1, .nir_band = 2});
  const NdArray<float> want = analysis::compute_ndvi(band(f, 1), band(f, 2));
  ASSERT_EQ(ndvi.shape(), (core::Shape{5, 6}));
  for (std::int64_t i = 0; i < ndvi.size(); ++i) EXPECT_EQ(ndvi[i], want[i]);
  const NdArray<float> evi = ds.evi(std::int64_t{1});
  const NdArray<float> evi_want = analysis::compute_evi(band(f, 0), band(f, 1), band(f, 2));
  for (std::int64_t i = 0; i < evi.size(); ++i) EXPECT_EQ(evi[i], evi_want[i]);
  RegionOptions window;
  window.window = std::vector<double>{1, 2, 3, 2};
  NdmiOptions o;
  o.window = window.window;
  EXPECT_EQ(ds.ndmi(std::int64_t{0}, o).shape(), (core::Shape{2, 3}));
}

TEST_F(ExportsGrid, GradientModes) {
  const NdArray<float> f = ds.read(std::int64_t{0});
  const auto spatial = std::get<std::pair<NdArray<float>, NdArray<float>>>(ds.gradient());
  const auto& [dx, dy] = spatial;
  EXPECT_EQ(dx(2, 3, 1), (f(2, 4, 1) - f(2, 2, 1)) * 0.5f);
  EXPECT_EQ(dy(2, 3, 1), (f(3, 3, 1) - f(1, 3, 1)) * 0.5f);
  EXPECT_EQ(dx(2, 0, 0), 0.0f);
  EXPECT_EQ(dy(4, 2, 0), 0.0f);
  const auto mag = std::get<NdArray<float>>(ds.gradient(std::int64_t{0}, {.mode = "mag"}));
  EXPECT_FLOAT_EQ(mag(2, 3, 1), std::sqrt(dx(2, 3, 1) * dx(2, 3, 1) + dy(2, 3, 1) * dy(2, 3, 1)));
  const auto next = std::get<NdArray<float>>(ds.gradient(std::int64_t{1}, {.mode = "temporal"}));
  EXPECT_EQ(next(0, 0, 0), ds.read(std::int64_t{2})(0, 0, 0) - ds.read(std::int64_t{1})(0, 0, 0));
  EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { ds.gradient(std::int64_t{2}, {.mode = "temporal"}); }),
            "temporal gradient unavailable at last frame");
  EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { ds.gradient(std::int64_t{0}, {.mode = "abc"}); }),
            "unknown gradient mode: 'abc'");
}

TEST_F(ExportsGrid, GeoTiffsReopenWithGeoreferenceAndTheReadValues) {
  ds.to_tifs((tmp / "frames").string(), {.progress = false});
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "frames")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Frame_2024-03-01.tif", "Frame_2024-03-02_080000.tif",
                                          "Frame_2024-03-02_160000.tif"}));
  const std::string file = (tmp / "frames" / "Frame_2024-03-02_160000.tif").string();
  std::unique_ptr<GDALDataset> gd(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(gd);
  double gt[6];
  gd->GetGeoTransform(gt);
  EXPECT_EQ(std::vector<double>(gt, gt + 6), (std::vector<double>{100.0, 10.0, 0.0, 500.0, 0.0, -10.0}));
  EXPECT_STREQ(gd->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");
  EXPECT_TRUE(std::isnan(gd->GetRasterBand(1)->GetNoDataValue()));
  const NdArray<float> f = ds.read(std::int64_t{2});
  std::vector<float> nir(30);
  ASSERT_EQ(CE_None, gd->GetRasterBand(3)->RasterIO(GF_Read, 0, 0, 6, 5, nir.data(), 6, 5, GDT_Float32, 0, 0));
  for (std::int64_t p = 0; p < 30; ++p) EXPECT_EQ(nir[p], f[p * 3 + 2]);

  // Float32 source values would lose their fractions in whole numbers: an
  // integer export is refused before anything is written.
  const std::string why = "cannot write int16: the source held float32 values, which whole numbers would round "
                          "away; write float32 instead";
  EXPECT_EQ(qorv::test::error_of<core::ValueError>(
                [&] { ds.to_tif((tmp / "one" / "f0.tif").string(), std::int64_t{0}, "int16"); }),
            why);
  EXPECT_EQ(qorv::test::error_of<core::ValueError>(
                [&] { ds.to_tifs((tmp / "ints").string(), {.out_dtype = "int16", .progress = false}); }),
            why);
  EXPECT_FALSE(fs::exists(tmp / "one" / "f0.tif"));
  EXPECT_FALSE(fs::exists(tmp / "ints"));
}

TEST_F(ExportsGrid, LabelledArrayAndClosedDataset) {
  const interop::LabelledDataset lds = ds.to_xarray(std::vector<std::int64_t>{2, 0});
  EXPECT_EQ(lds.variables.size(), 3u);
  EXPECT_EQ(lds.time[0], ds.timestamps()[2]);
  EXPECT_EQ(lds.x.front(), 105.0);
  EXPECT_EQ(lds.attr("crs"), std::optional<std::string>("EPSG:32633"));
  EXPECT_EQ(lds["nir"].values(0, 4, 5), ds.read(std::int64_t{2})(4, 5, 2));
  ds.close();
  EXPECT_EQ(qorv::test::error_of<core::QORVError>([&] { ds.to_xarray(); }), "Dataset is closed.");
  EXPECT_EQ(qorv::test::error_of<core::QORVError>([&] { ds.to_tif((tmp / "x.tif").string()); }), "Dataset is closed.");
}

// What to_tifs refuses is refused before it makes anything, in the words of
// the check `qorv export` runs: the fields it hands on, the open state and
// frames it has no date to name by; to_tif and to_xarray refuse the same
// fields first. A frame that fails as it is decoded
// ends the export, and the folders the export made go again.
// The library's exports refuse an output that is the container they
// decode, by its name, through a link or by another spelling, before they
// write (a GeoTIFF, a NetCDF file, a frame of a folder export whose name is
// a link to it); the container is byte-identical after.
TEST_F(ExportsGrid, AnExportOntoItsOwnContainerIsRefused) {
  fs::create_directories(tmp / "sub");
  fs::create_symlink(path, tmp / "link.tif");
  const std::string first = ds.tif_file_names("Frame").front();
  fs::create_directories(tmp / "frames");
  fs::create_symlink(path, tmp / "frames" / first);
  const std::string before = qorv::test::read_text(path);
  const auto refusal = [&](const fs::path& out, const char* product) {
    return fmt::format("{} is the container ({}): {} would replace it; name another output", out.string(),
                       path.string(), product);
  };
  const interop::LabelledDataset labelled = ds.to_xarray();
  for (const fs::path& out : {path, tmp / "link.tif", tmp / "sub" / ".." / "grid.qorv"}) {
    EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { ds.to_tif(out.string(), std::int64_t{0}); }),
              refusal(out, "the GeoTIFF"));
    EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { labelled.to_netcdf(out); }), refusal(out, "the export"));
  }
  EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { ds.to_tifs((tmp / "frames").string(), {.progress = false}); }),
            refusal(tmp / "frames" / first, "the export"));
  EXPECT_EQ(qorv::test::read_text(path), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "frames"), fs::directory_iterator()), 1);
}

TEST(ToTifs, RefusesBeforeMakingAnything) {
  TempDir tmp;
  struct Case {
    std::string label;
    std::function<void(format::Meta&)> edit;
    std::string message;
    bool close = false, broken_chunk = false;
    bool field = false;  // a "meta.json" field the open refuses as the exports do
  };
  const std::vector<Case> cases{
      {"unparseable crs", [](format::Meta& m) { m.crs = core::Json("EPSG:999999"); },
       "meta.json crs \"EPSG:999999\" is not a coordinate reference system GDAL reads", false, false, true},
      {"time value no date", [](format::Meta& m) { (*m.time->values)[1] = "spring"; },
       "meta.json time.values[1] \"spring\" is not an ISO 8601 date-time", false, false, true},
      {"fewer time values than frames", [](format::Meta& m) { m.time->values->pop_back(); },
       "the dataset has 2 timestamps for 3 frames"},
      {"closed dataset", [](format::Meta&) {}, "Dataset is closed.", true},
      {"a chunk that fails to load", [](format::Meta&) {}, "the weights section holds", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::GridSpec s{.T = 3, .H = 4, .W = 6, .x_cuts = {3}};
    s.edit_meta = c.edit;
    if (c.broken_chunk) s.tweak = [](testing_support::BlobParts& parts, std::size_t) { parts.weights.resize(3); };
    fs::remove_all(tmp / "c");
    const fs::path file = test::write_grid_container(tmp / "c" / "case.qorv", s);
    if (c.field) {
      EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { QORVDataset(file.string(), "native_cpu"); }), c.message);
    }
    // Opened past the field check, the exports still run it first.
    QORVDataset ds(file.string(), "native_cpu", {.check_fields = false});
    if (c.close) ds.close();
    std::string why;
    try {
      ds.to_tifs((tmp / "c" / "new" / "tifs").string(), {.progress = false});
    } catch (const std::exception& e) {
      why = e.what();
    }
    EXPECT_NE(why.find(c.message), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(tmp / "c" / "new"));
    if (c.field) {
      // The single-frame and labelled-array exports run the same check first.
      EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { ds.to_tif((tmp / "c" / "one" / "f.tif").string()); }),
                c.message);
      EXPECT_FALSE(fs::exists(tmp / "c" / "one"));
      EXPECT_EQ(qorv::test::error_of<core::ValueError>([&] { ds.to_xarray(); }), c.message);
    }
  }
}

// The library's folder export cleans up after a failure however the folder
// is spelled; through a link, what was made behind it goes and the link stays.
TEST(ToTifs, AFailedExportLeavesNothingHoweverTheFolderIsSpelled) {
  TempDir tmp;
  test::GridSpec s{.T = 4, .H = 4, .W = 6, .t_cuts = {2}};
  s.tweak = [](testing_support::BlobParts& parts, std::size_t chunk) {
    if (chunk == 1) parts.weights.resize(3);  // frames 0 and 1 are written first
  };
  const fs::path file = test::write_grid_container(tmp / "broken.qorv", s);
  fs::create_directories(tmp / "store");
  fs::create_symlink(tmp / "store", tmp / "link");
  fs::create_symlink(tmp / "behind" / "made", tmp / "dangling");
  const std::string d = tmp.path().string();
  QORVDataset ds(file.string(), "native_cpu");
  for (const std::string& target : {d + "/newdir", d + "/newdir/", d + "/newdir//", d + "/./newdir/.",
                                    d + "/link/newdir/", d + "/dangling/"}) {
    SCOPED_TRACE(target);
    std::string why;
    try {
      ds.to_tifs(target, {.progress = false});
    } catch (const std::exception& e) {
      why = e.what();
    }
    EXPECT_NE(why.find("the weights section holds"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(tmp / "newdir"));
    EXPECT_FALSE(fs::exists(tmp / "behind"));
    EXPECT_TRUE(fs::is_empty(tmp / "store"));
    EXPECT_TRUE(fs::is_symlink(tmp / "link"));
    EXPECT_TRUE(fs::is_symlink(tmp / "dangling"));
  }
}

namespace {

// Every file below `folder` by name, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = qorv::test::read_text(e.path());
  }
  return files;
}

// The message of the error `f` raises, or "" when it returns.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The library's exports onto a path under a regular file are refused before
// a frame is read (no chunk of this container decodes), naming the output.
TEST(ToTifs, AnOutputUnderAFileIsRefusedBeforeAnyDecode) {
  TempDir tmp;
  test::GridSpec s{.T = 2, .H = 4, .W = 6};
  s.tweak = [](testing_support::BlobParts& parts, std::size_t) { parts.weights.resize(3); };
  const fs::path file = test::write_grid_container(tmp / "broken.qorv", s);
  std::ofstream(tmp / "afile") << "a file";
  const std::string afile = (tmp / "afile").string();
  QORVDataset ds(file.string(), "native_cpu");
  const auto refusal = [&](const std::string& out) {
    return fmt::format("{}: {} is a file, not a folder", out, afile);
  };
  EXPECT_EQ(failure_of([&] { ds.to_tifs(afile + "/tifs", {.progress = false}); }), refusal(afile + "/tifs"));
  EXPECT_EQ(failure_of([&] { ds.to_tif(afile + "/x.tif"); }), refusal(afile + "/x.tif"));
  const interop::LabelledDataset empty;
  EXPECT_EQ(failure_of([&] { empty.to_netcdf(afile + "/x.nc"); }), refusal(afile + "/x.nc"));
  EXPECT_EQ(qorv::test::read_text(tmp / "afile"), "a file");
}

// A folder export holds the folder's writer lock: a second writer of the
// folder is refused at once, naming the folder and the lock, and what the
// folder holds is one export's files, whole. Two containers of the same
// frames but another georeference tell the two exports' files apart.
TEST(ToTifs, ASecondWriterOfTheFolderIsRefused) {
  TempDir tmp;
  test::GridSpec s{.T = 3, .H = 4, .W = 6, .x_cuts = {3}};
  const fs::path a = test::write_grid_container(tmp / "a.qorv", s);
  s.edit_meta = [](format::Meta& m) { m.transform = format::Affine(10.0, 0.0, 900.0, 0.0, -10.0, 500.0); };
  const fs::path b = test::write_grid_container(tmp / "b.qorv", s);
  QORVDataset da(a.string(), "native_cpu"), db(b.string(), "native_cpu");
  da.to_tifs((tmp / "lone_a").string(), {.progress = false});
  db.to_tifs((tmp / "lone_b").string(), {.progress = false});
  const auto want_a = tree(tmp / "lone_a"), want_b = tree(tmp / "lone_b");
  ASSERT_EQ(want_a.size(), 3u);
  ASSERT_NE(want_a, want_b);

  const fs::path target = tmp / "shared";
  const std::string busy = fmt::format(
      "{}: another run is writing it (it holds the lock {}); wait for it to end or choose another output",
      target.string(), (target / ".writer.lock").string());
  {
    const core::WriterLock running = core::lock_output(target, true);
    EXPECT_EQ(failure_of([&] { da.to_tifs(target.string(), {.progress = false}); }), busy);
    EXPECT_TRUE(tree(target) == (std::map<std::string, std::string>{{".writer.lock", ""}}));
  }
  for (int trial = 0; trial < 6; ++trial) {
    fs::remove_all(target);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto run = [&](QORVDataset& ds) {
      return std::async(std::launch::async, [&ds, start, &target] {
        start.wait();
        return failure_of([&] { ds.to_tifs(target.string(), {.progress = false}); });
      });
    };
    std::future<std::string> ra = run(da), rb = run(db);
    go.set_value();
    ASSERT_EQ(ra.wait_for(qorv::test::kHangTimeout), std::future_status::ready);
    ASSERT_EQ(rb.wait_for(qorv::test::kHangTimeout), std::future_status::ready);
    const std::string ea = ra.get(), eb = rb.get();
    EXPECT_TRUE(ea.empty() || eb.empty()) << ea << eb;
    for (const std::string& e : {ea, eb}) {
      if (!e.empty()) EXPECT_EQ(e, busy);
    }
    const auto got = tree(target);
    if (!ea.empty()) {
      EXPECT_TRUE(got == want_b);
    } else if (!eb.empty()) {
      EXPECT_TRUE(got == want_a);
    } else {
      EXPECT_TRUE(got == want_a || got == want_b);  // one after the other: the later one's files
    }
  }
}

}  // namespace
}  // namespace qorv::dataset
