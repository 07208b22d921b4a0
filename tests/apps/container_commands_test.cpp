// `qorv info`, `qorv export` and `qorv overview` as users run them: on a
// multi-chunk container built in the test, and on a real series encoded by
// the program.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "dataset/grid_fixtures.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/engine/gpu_engines.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/zip_archive.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/test_helpers.hpp"
#include "support/usage_answers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

// Three frames stamped 2024-03-01..03 at 10:30, bands "red" and "nir".
fs::path grid_container(const test::TempDir& dir) {
  test::GridSpec s;
  s.T = 3;
  s.H = 6;
  s.W = 8;
  s.x_cuts = {4};
  s.edit_meta = [](format::Meta& m) { m.crs = core::Json("EPSG:4326"); };
  return test::write_grid_container(dir / "field.qorv", s);
}

// Three frames of 4 x 6 pixels in two chunks side by side.
test::GridSpec small_grid() { return {.T = 3, .H = 4, .W = 6, .x_cuts = {3}}; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Largest |GeoTIFF value - decoded value| over a frame, NaN counting as equal.
double tif_difference(const fs::path& tif, const core::NdArray<float>& frame) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> gd(GDALDataset::Open(tif.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (!gd) return INFINITY;
  const int h = gd->GetRasterYSize(), w = gd->GetRasterXSize(), c = gd->GetRasterCount();
  if (h != frame.shape(0) || w != frame.shape(1) || c != frame.shape(2)) return INFINITY;
  std::vector<float> v(static_cast<std::size_t>(h * w));
  double worst = 0;
  for (int b = 0; b < c; ++b) {
    if (gd->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0, nullptr) != CE_None) {
      return INFINITY;
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float got = v[static_cast<std::size_t>(y * w + x)], want = frame(y, x, b);
        if (!(std::isnan(got) && std::isnan(want))) worst = std::max(worst, static_cast<double>(std::fabs(got - want)));
      }
  }
  return worst;
}

}  // namespace

TEST(QorvExport, SelectedFramesAndBands) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  // An index and a full timestamp; the date names both frames of its day.
  CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --time 1 2024-03-03T10:30:00 --bands nir", file.string(),
                                       (dir / "tifs").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("2 files written to {}\n", (dir / "tifs").string()));
  EXPECT_EQ(names_in(dir / "tifs"), (std::vector<std::string>{"Frame_2024-03-02.tif", "Frame_2024-03-03.tif"}));
  GDALAllRegister();
  std::unique_ptr<GDALDataset> gd(
      GDALDataset::Open((dir / "tifs" / "Frame_2024-03-02.tif").c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(gd);
  EXPECT_EQ(gd->GetRasterCount(), 1);

  r = run_qorv(dir, fmt::format("export '{}' '{}' --time 2024-03-01 0 --prefix scene", file.string(),
                                (dir / "day").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(dir / "day"), std::vector<std::string>{"scene_2024-03-01.tif"});

  // A target named like a NetCDF file is one, and GDAL reads it back.
  const fs::path nc = dir / "frames.nc";
  r = run_qorv(dir, fmt::format("export '{}' '{}' --time 0 2", file.string(), nc.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("2 frames written to {}\n", nc.string()));
  ASSERT_TRUE(fs::is_regular_file(nc));
  gd.reset(GDALDataset::Open(("NETCDF:\"" + nc.string() + "\":nir").c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(gd);
  EXPECT_STREQ(gd->GetDriver()->GetDescription(), "netCDF");
  EXPECT_EQ(gd->GetRasterCount(), 2);  // one band per frame
  EXPECT_EQ(gd->GetRasterXSize(), 8);
  EXPECT_EQ(gd->GetRasterYSize(), 6);
}

// A GPU mode this build cannot serve exports on the CPU engine: the same
// files as native_cpu, and one line on stderr saying why.
TEST(QorvExport, GpuModeWithoutItsRuntimeExportsOnTheCpu) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  const CliRun cpu = run_qorv(dir, fmt::format("export '{}' '{}' --mode native_cpu", file.string(),
                                               (dir / "cpu").string()));
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  EXPECT_EQ(cpu.err, "");
  const CliRun cuda = run_qorv(dir, fmt::format("export '{}' '{}' --mode native_cuda", file.string(),
                                                (dir / "cuda").string()));
  ASSERT_EQ(cuda.status, 0) << cuda.err;
  EXPECT_EQ(cuda.err, std::string("warning: mode native_cuda decodes with the CPU engine here: ") +
                          engine::kCudaUnavailable + "\n");
  EXPECT_EQ(cuda.out, fmt::format("3 files written to {}\n", (dir / "cuda").string()));
  ASSERT_EQ(names_in(dir / "cuda"), names_in(dir / "cpu"));
  for (const std::string& name : names_in(dir / "cpu")) {
    EXPECT_EQ(test::read_text(dir / "cuda" / name), test::read_text(dir / "cpu" / name)) << name;
  }
}

// An export that fails part-way leaves no folder it created behind; one
// that was there before stays.
TEST(QorvExport, AFailedExportRemovesTheFoldersItCreated) {
  test::TempDir dir;
  test::GridSpec s;
  s.T = 3;
  s.x_cuts = {4};
  s.tweak = [](testing_support::BlobParts& parts, std::size_t) { parts.weights.resize(3); };
  const fs::path broken = test::write_grid_container(dir / "broken.qorv", s);
  fs::create_directories(dir / "kept");
  for (const fs::path& target : {dir / "new" / "deep" / "tifs", dir / "kept" / "tifs", dir / "kept"}) {
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", broken.string(), target.string()));
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(test::line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("the weights section holds"), std::string::npos) << r.err;  // failed while decoding
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(fs::is_empty(dir / "kept"));
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", broken.string(), (dir / "nc" / "x.nc").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir / "nc"));
}

// However the folder is spelled, a failed export takes away what it made.
// Through a link, what was made behind the link goes and the link stays.
TEST(QorvExport, AFailedExportLeavesNothingHoweverTheFolderIsSpelled) {
  test::TempDir dir;
  test::GridSpec s;
  s.T = 4;
  s.t_cuts = {2};
  s.tweak = [](testing_support::BlobParts& parts, std::size_t chunk) {
    if (chunk == 1) parts.weights.resize(3);  // the first chunk's frames are written before the export fails
  };
  const fs::path broken = test::write_grid_container(dir / "broken.qorv", s);
  fs::create_directories(dir / "store");
  fs::create_symlink(dir / "store", dir / "link");
  fs::create_symlink(dir / "behind" / "made", dir / "dangling");
  const std::string d = dir.path().string();
  for (const std::string& target : {d + "/newdir", d + "/newdir/", d + "/newdir//", d + "/./newdir/.",
                                    d + "/newdir/../newdir/", d + "/link/newdir/", d + "/dangling/"}) {
    for (const std::string& format : {"", " --format netcdf"}) {
      const std::string out = format.empty() ? target : target + (target.back() == '/' ? "" : "/") + "x.nc";
      const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'{}", broken.string(), out, format));
      EXPECT_EQ(r.status, 1) << out;
      EXPECT_NE(r.err.find("the weights section holds"), std::string::npos) << out << ": " << r.err;
      EXPECT_FALSE(fs::exists(dir / "newdir")) << out;
      EXPECT_FALSE(fs::exists(dir / "behind")) << out;
      EXPECT_TRUE(fs::is_empty(dir / "store")) << out;
      EXPECT_TRUE(fs::is_symlink(dir / "link")) << out;
      EXPECT_TRUE(fs::is_symlink(dir / "dangling")) << out;
    }
  }
}

// Every argument is checked against the container before anything is
// decoded or created; messages are the text itself, led by the file.
TEST(QorvExport, ArgumentsRefusedBeforeAnyDecode) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  const fs::path out = dir / "out";
  std::ofstream(dir / "plain.txt") << "not a folder";
  const std::string f = file.string() + ": ";
  struct Case {
    std::string args;
    int status;
    std::string first_line;
  };
  for (const Case& c : std::vector<Case>{
           {"--dtype complex7", 2, "error: --dtype complex7: not a sample type (float32, float64, int16, uint16, uint8, ...)"},
           {"--format netcdf --dtype int16", 2, "error: --dtype applies to GeoTIFF export only; NetCDF variables are float32"},
           {"--format netcdf --prefix tile", 2,
            "error: --prefix applies to GeoTIFF export only; a NetCDF export is the one file OUT names"},
           {"--time 3", 1, "error: " + f + "--time 3: frame index outside the container's 3 frames (0 to 2)"},
           {"--time 0 99", 1, "error: " + f + "--time 99: frame index outside the container's 3 frames (0 to 2)"},
           {"--time 2024-03-09", 1, "error: " + f + "--time 2024-03-09: no frame on that day; the nearest is frame 2 on 2024-03-03"},
           {"--time 2024-03-02T11:00:00", 1,
            "error: " + f + "--time 2024-03-02T11:00:00: no frame at that time; the nearest is frame 1 at 2024-03-02T10:30:00"},
           {"--time 2024-02-30", 1, "error: " + f + "--time 2024-02-30: no such date"},
           {"--time soon", 1,
            "error: " + f + "--time soon: not a frame index, a date (YYYY-MM-DD) or a timestamp (YYYY-MM-DDTHH:MM:SS)"},
           {"--bands swir", 1, "error: " + f + "unknown band 'swir'"}}) {
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' {}", file.string(), out.string(), c.args));
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')).substr(0, c.first_line.size()), c.first_line) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_FALSE(fs::exists(out)) << c.args;
  }
  // The output named in a few letters ("out") is not taken as named by a
  // word of the line ("out of range"): the line is led by the container,
  // whichever kind of export.
  for (const char* target : {"out", "out.nc", "./out"}) {
    const test::ChildRun r =
        test::run_child(dir, fmt::format("'{}'", QORV_CLI), fmt::format("export '{}' {} --bands 9", file.string(), target));
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(r.err, "error: " + f + "band index 9 out of range for 2 bands (0 to 1)\n") << target;
  }
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), (dir / "plain.txt").string()));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind(fmt::format("error: {} exists and is not a folder\n", (dir / "plain.txt").string()), 0), 0u)
      << r.err;
  EXPECT_EQ(test::read_text(dir / "plain.txt"), "not a folder");
}

// A band name the container does not hold lists the names it does, by
// their start when there are many: one short line, whatever the count.
TEST(QorvExport, AnUnknownBandListsTheNamesByTheirStart) {
  test::TempDir dir;
  test::GridSpec s{.T = 1, .H = 2, .W = 2, .C = 300};
  s.band_names.clear();
  for (int b = 1; b <= 300; ++b) s.band_names.push_back(fmt::format("B{}", b));
  const fs::path file = test::write_grid_container(dir / "wide.qorv", s);
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --bands nosuch", file.string(), (dir / "out").string()));
  EXPECT_EQ(r.status, 1);
  const std::string lead = "error: " + file.string() + ": unknown band 'nosuch'; available bands: ['B1', 'B2', ";
  EXPECT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with(", 'B30', ...] (300 bands)\n")) << r.err;
  EXPECT_LT(r.err.size(), lead.size() + 250);
}

// An output under a regular file is refused before any chunk is read (the
// container's chunks cannot be decoded, so a decode would say so), in one
// line led by the output, and nothing is made.
TEST(QorvExport, AnOutputUnderAFileIsRefusedBeforeAnyDecode) {
  test::TempDir dir;
  test::GridSpec s = small_grid();
  s.tweak = [](testing_support::BlobParts& parts, std::size_t) { parts.weights.resize(3); };
  const fs::path broken = test::write_grid_container(dir / "broken.qorv", s);
  std::ofstream(dir / "afile") << "a file";
  const std::string afile = (dir / "afile").string();
  for (const std::string& out : {afile + "/x.nc", afile + "/deep/x.nc", afile + "/tifs", afile + "/tifs/",
                                 afile + "/deep/tifs"}) {
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", broken.string(), out));
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, fmt::format("error: {}: {} is a file, not a folder\n", out, afile)) << out;
    EXPECT_EQ(r.out, "") << out;
  }
  EXPECT_EQ(test::read_text(dir / "afile"), "a file");
}

// `qorv export --dtype` of a source that declares no fill and misses no
// cell declares no nodata and writes the type's ends where values take them
// (here the darkest and brightest cell of each band, at 0 and 255); stored
// numbers past the type (an offset that does not describe the values) are
// written as its nearest end, and one line counts them.
TEST(QorvExport, AnIntegerExportWritesEveryValidValueAsDecoded) {
  test::TempDir dir;
  test::GridSpec s;
  s.T = 2;
  s.x_cuts = {4};
  std::vector<double> lo(2, INFINITY), hi(2, -INFINITY);
  {
    const fs::path probe = test::write_grid_container(dir / "probe.qorv", s);
    dataset::QORVDataset ds(probe.string(), "native_cpu");
    for (std::int64_t t = 0; t < s.T; ++t) {
      const core::NdArray<float> f = ds.read(t);
      for (std::int64_t i = 0; i < f.size(); ++i) {
        lo[i % 2] = std::min(lo[i % 2], static_cast<double>(f[i]));
        hi[i % 2] = std::max(hi[i % 2], static_cast<double>(f[i]));
      }
    }
  }
  struct Case {
    std::string dtype;
    std::function<void(format::BandInfo&, std::size_t)> units;
    std::string said;  // the start of what stdout says before the files line
  };
  const Case cases[] = {
      {"uint8",
       [&](format::BandInfo& b, std::size_t k) {
         b.add_offset = lo[k];
         b.scale_factor = (hi[k] - lo[k]) / 255.0;
       },
       ""},
      {"int16",
       [](format::BandInfo& b, std::size_t k) {
         b.scale_factor = 0.01;
         b.add_offset = k == 0 ? 30000.0 : 0.0;
       },
       "Warning: 240 valid values lie past int16's range (-32768 to 32767) in the source's stored units and are "
       "written as its nearest end (write float32 to keep them): band 1: 240 of 240 (stored numbers -30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    s.edit_meta = [&](format::Meta& m) {
      m.dtype = c.dtype;
      for (std::size_t k = 0; k < m.bands.size(); ++k) c.units(m.bands[k], k);
    };
    const fs::path file = test::write_grid_container(dir / (c.dtype + ".qorv"), s);
    const fs::path out = dir / (c.dtype + "-tifs");
    const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --dtype {}", file.string(), out.string(), c.dtype));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string files_line = fmt::format("2 files written to {}\n", out.string());
    ASSERT_TRUE(r.out.ends_with(files_line)) << r.out;
    const std::string said = r.out.substr(0, r.out.size() - files_line.size());
    if (c.said.empty()) {
      EXPECT_EQ(said.find("Warning"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    dataset::QORVDataset ds(file.string(), "native_cpu");
    const format::Meta& meta = ds._meta();
    const std::vector<std::string> names = names_in(out);
    ASSERT_EQ(names.size(), 2u);
    GDALAllRegister();
    std::set<double> ends;
    for (std::size_t t = 0; t < names.size(); ++t) {
      std::unique_ptr<GDALDataset> gd(GDALDataset::Open((out / names[t]).c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
      ASSERT_TRUE(gd);
      const core::NdArray<float> frame = ds.read(static_cast<std::int64_t>(t));
      for (int b = 0; b < 2; ++b) {
        int has = 0;
        gd->GetRasterBand(b + 1)->GetNoDataValue(&has);
        EXPECT_FALSE(has) << names[t];
        std::vector<double> got(static_cast<std::size_t>(s.H * s.W));
        ASSERT_EQ(gd->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, static_cast<int>(s.W), static_cast<int>(s.H),
                                                     got.data(), static_cast<int>(s.W), static_cast<int>(s.H),
                                                     GDT_Float64, 0, 0, nullptr),
                  CE_None);
        const format::BandInfo& band = meta.bands[static_cast<std::size_t>(b)];
        const double top = c.dtype == "uint8" ? 255.0 : 32767.0, bottom = c.dtype == "uint8" ? 0.0 : -32768.0;
        std::int64_t differ = 0;
        for (std::int64_t p = 0; p < s.H * s.W; ++p) {
          const double stored =
              std::nearbyint((static_cast<double>(frame[p * 2 + b]) - band.add_offset) / band.scale_factor);
          const double want = std::clamp(stored, bottom, top);
          differ += got[static_cast<std::size_t>(p)] != want;
          if (want == top || want == bottom) ends.insert(want);
        }
        EXPECT_EQ(differ, 0) << names[t] << " band " << b + 1;
      }
    }
    // The type's ends are written as values, not taken for missing cells.
    EXPECT_EQ(ends, (std::set<double>{c.dtype == "uint8" ? 0.0 : -32768.0, c.dtype == "uint8" ? 255.0 : -32768.0}));
  }
}

// Integer files hold the source's stored values: every file of one export
// declares the source's fill as nodata, full frames too, and a type that
// cannot hold the source's values is refused before anything is written.
TEST(QorvExport, IntegerFilesAgreeOnNodataAndHoldTheValues) {
  test::TempDir dir;
  test::GridSpec s;
  s.T = 3;
  s.x_cuts = {4};
  s.edit_meta = [](format::Meta& m) {
    m.dtype = "int16";
    for (auto& b : m.bands) {
      b.scale_factor = 0.001;
      b.fill_value = core::Json(-9999);
    }
  };
  const fs::path file = test::write_grid_container(dir / "reflectance.qorv", s);
  CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' --dtype uint8", file.string(), (dir / "bytes").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: {}: cannot write uint8: the source held int16 values (-32768 to 32767), which "
                               "uint8 (0 to 255) cannot hold; write int16 or float32 instead\n",
                               file.string()));
  EXPECT_FALSE(fs::exists(dir / "bytes"));

  r = run_qorv(dir, fmt::format("export '{}' '{}' --dtype int16", file.string(), (dir / "int16").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = names_in(dir / "int16");
  ASSERT_EQ(names.size(), 3u);
  dataset::QORVDataset ds(file.string(), "native_cpu");
  GDALAllRegister();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::unique_ptr<GDALDataset> gd(
        GDALDataset::Open((dir / "int16" / names[i]).c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(gd);
    const core::NdArray<float> frame = ds.read(static_cast<std::int64_t>(i));
    int has = 0;
    EXPECT_EQ(gd->GetRasterBand(1)->GetNoDataValue(&has), -9999.0) << names[i];
    EXPECT_TRUE(has) << names[i];
    std::int16_t first = 0;
    ASSERT_EQ(gd->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 1, 1, &first, 1, 1, GDT_Int16, 0, 0, nullptr), CE_None);
    EXPECT_TRUE(std::none_of(frame.data(), frame.data() + frame.size(), [](float v) { return std::isnan(v); }))
        << "a full frame";
    const double stored = std::nearbyint(static_cast<double>(frame(0, 0, 0)) / 0.001);
    EXPECT_EQ(first, static_cast<std::int16_t>(std::clamp(stored, -32768.0, 32767.0)));
  }
}

// An export the system refuses to store is reported in the system's words,
// naming the file, and leaves no temporary file: a write past the file size
// limit, and a full disk (a small file system of the test's own, where the
// system lets an unprivileged process mount one).
TEST(QorvExport, ARefusedWriteSaysWhy) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  const auto run = [&](const std::string& shell) {
    const std::string cmd = fmt::format("{} > '{}' 2> '{}'", shell, (dir / "stdout.txt").string(),
                                        (dir / "stderr.txt").string());
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  const fs::path out = dir / "out";
  fs::create_directories(out);
  EXPECT_EQ(run(fmt::format("bash -c \"trap '' XFSZ; ulimit -f 4; exec timeout 120 '{}' export '{}' '{}' --format "
                            "netcdf\"",
                            QORV_CLI, file.string(), (out / "field.nc").string())),
            1);
  EXPECT_EQ(test::read_text(dir / "stderr.txt"),
            fmt::format("error: {}: [Errno 27] File too large\n", (out / "field.nc").string()));
  EXPECT_TRUE(names_in(out).empty());

  if (run("timeout 20 unshare --user --map-root-user --mount true") != 0) {
    GTEST_SKIP() << "this system lets no unprivileged process mount a file system";
  }
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  struct Case {
    std::string target, options, failing;
  };
  for (const Case& c : {Case{"field.nc", "--format netcdf", "field.nc"},
                        Case{"tifs", "", "tifs/Frame_2024-03-01.tif"}}) {
    // Filled up after the output folder is made: the export's own writes fail.
    const std::string script = fmt::format(
        "mount -t tmpfs -o size=256k tmpfs '{0}' && mkdir '{0}/tifs' && {{ cat /dev/zero > '{0}/fill' 2>/dev/null; "
        "timeout 120 '{1}' export '{2}' '{0}/{3}' {4}; status=\\$?; rm '{0}/fill'; ls -A '{0}' '{0}/tifs' > '{5}'; "
        "exit \\$status; }}",
        disk.string(), QORV_CLI, file.string(), c.target, c.options, (dir / "listing.txt").string());
    EXPECT_EQ(run(fmt::format("timeout 180 unshare --user --map-root-user --mount sh -c \"{}\"", script)), 1)
        << c.target;
    EXPECT_EQ(test::read_text(dir / "stderr.txt"),
              fmt::format("error: {}: [Errno 28] No space left on device\n", (disk / c.failing).string()));
    EXPECT_EQ(test::read_text(dir / "listing.txt"), fmt::format("{0}:\ntifs\n\n{0}/tifs:\n", disk.string()))
        << c.target;
  }
}

// The demo's series (its first eight dates, cropped) encoded by the program:
// a date exports that day's frame under the name to_tifs gives it, and the
// NetCDF export opens in the labelled-array library with the frames asked,
// in time order.
TEST(QorvExport, RealSeriesByDateAndAsNetcdf) {
  test::TempDir dir;
  fs::copy(fs::path(QORV_TEST_DATA) / "cbers4_crop", dir / "in", fs::copy_options::recursive);
  const fs::path file = dir / "crop.qorv";
  CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --mode native_cpu --epochs 1", (dir / "in").string(),
                                       file.string()));
  ASSERT_EQ(r.status, 0) << r.err;

  r = run_qorv(dir, fmt::format("export '{}' '{}' --time 2017-09-14", file.string(), (dir / "tifs").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(dir / "tifs"), std::vector<std::string>{"Frame_2017-09-14.tif"});
  {
    dataset::QORVDataset ds(file.string(), "native_cpu");
    EXPECT_EQ(ds.tif_file_names()[1], "Frame_2017-09-14.tif");
    EXPECT_LE(tif_difference(dir / "tifs" / "Frame_2017-09-14.tif", ds.read(std::int64_t{1})), 1e-6);
  }

  const fs::path nc = dir / "nc" / "two.nc";
  r = run_qorv(dir, fmt::format("export '{}' '{}' --format netcdf --time 2017-09-30 0 --bands 3 1", file.string(),
                                nc.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string last = fmt::format("2 frames written to {}\n", nc.string());
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), last.size())), last) << r.out;
  EXPECT_EQ(names_in(dir / "nc"), std::vector<std::string>{"two.nc"});
  const std::string python = test::python_with_xarray();
  if (python.empty()) GTEST_SKIP() << "python3 xarray is not installed";
  std::ofstream(dir / "check.py") << R"(import sys, numpy as np, xarray as xr
ds = xr.open_dataset(sys.argv[1])
assert len(ds.data_vars) == 2, list(ds.data_vars)
first = ds[list(ds.data_vars)[0]]
assert first.dims == ("time", "y", "x") and first.shape == (2, 20, 20), (first.dims, first.shape)
want = np.array(["2017-08-29T10:30", "2017-09-30T10:30"], dtype="datetime64[ns]")  # in time order
assert (ds.time.values == want).all(), ds.time.values
print("ok")
)";
  const int rc = std::system(fmt::format("timeout 120 {} '{}' '{}' > '{}' 2>&1", python, (dir / "check.py").string(),
                                         nc.string(), (dir / "check.txt").string())
                                 .c_str());
  EXPECT_EQ(rc, 0) << test::read_text(dir / "check.txt");
}

// `qorv info` reads every chunk: each one that fails gets a line, the
// report keeps all its lines, and the exit status says something failed.
TEST(QorvInfo, ReportsEveryUnreadableChunk) {
  test::TempDir dir;
  CliRun r = run_qorv(dir, fmt::format("info '{}'", grid_container(dir).string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("unreadable"), std::string::npos) << r.out;
  const int lines = test::line_count(r.out);

  test::GridSpec s;
  s.T = 3;
  s.x_cuts = {4};
  s.tweak = [](testing_support::BlobParts& parts, std::size_t i) {
    parts.weights.resize(3);
    if (i == 0) parts.train_data_range = core::Json::array({core::Json::array({0.0, NAN})});
  };
  const fs::path broken = test::write_grid_container(dir / "broken.qorv", s);
  r = run_qorv(dir, fmt::format("info '{}'", broken.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: 2 of 2 chunks could not be read\n");
  EXPECT_EQ(test::line_count(r.out), lines + 2) << r.out;
  EXPECT_NE(r.out.find("  unreadable:    chunks/t0000_y0000_x0000.qorvc: ValueError: "
                       "chunk metadata train_data_range[0] is not two finite numbers: [0.0, NaN]\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  unreadable:    chunks/t0000_y0000_x0001.qorvc: "), std::string::npos) << r.out;
}

// A chunk whose stored bytes no longer match their check sum, the first
// one included, is reported on its line and the report keeps every other
// line; what an export does comes after the failures.
TEST(QorvInfo, ReportsABrokenCheckSumOfAnyChunk) {
  test::TempDir dir;
  const fs::path clean = grid_container(dir);
  const CliRun ok = run_qorv(dir, fmt::format("info '{}'", clean.string()));
  ASSERT_EQ(ok.status, 0) << ok.err;
  for (const std::string name : {"chunks/t0000_y0000_x0000.qorvc", "chunks/t0000_y0000_x0001.qorvc"}) {
    SCOPED_TRACE(name);
    const std::string bytes = test::with_entry_byte_flipped(test::read_text(clean), name);
    ASSERT_FALSE(bytes.empty());
    const fs::path broken = dir / "broken.qorv";
    std::ofstream(broken, std::ios::binary | std::ios::trunc) << bytes;
    const CliRun r = run_qorv(dir, fmt::format("info '{}'", broken.string()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "error: 1 of 2 chunks could not be read\n");
    EXPECT_EQ(test::line_count(r.out), test::line_count(ok.out) + 1) << r.out;
    const std::size_t failure = r.out.find("  unreadable:    " + name + ": BadZipFile: Bad CRC-32 for file");
    EXPECT_NE(failure, std::string::npos) << r.out;
    const std::size_t verdict =
        r.out.find("  export:        fails at the first unreadable chunk it meets (3 frames as GeoTIFF files once "
                   "every chunk reads)\n");
    EXPECT_NE(verdict, std::string::npos) << r.out;
    EXPECT_LT(failure, verdict) << r.out;
    EXPECT_NE(r.out.find("  reading mode:  native_cpu ("), std::string::npos) << r.out;
  }
}

// A damaged frame of a chunk's corrections loads (frames decode when read)
// but fails an export; `qorv info` decodes every frame as the export does.
TEST(QorvInfo, ReportsWhatAnExportWouldMeet) {
  test::TempDir dir;
  const fs::path file = test::write_damaged_corrections_container(dir / "damaged.qorv");
  CliRun r = run_qorv(dir, fmt::format("info '{}'", file.string()));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "error: 1 of 1 chunks could not be read\n");
  EXPECT_NE(r.out.find("  unreadable:    chunks/t0000_y0000_x0000.qorvc: "), std::string::npos) << r.out;
  r = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), (dir / "out").string()));
  EXPECT_EQ(r.status, 1) << r.out;
}

// `qorv info` exits 1 exactly where `qorv export` of the whole file does,
// with the export's message naming the field; what the file allows passes
// both. Nothing is written where the export fails.
TEST(QorvInfo, AgreesWithExport) {
  test::TempDir dir;
  struct Case {
    std::string label;
    std::function<void(test::GridSpec&)> edit;
    std::string message;  // empty: both pass
    bool netcdf = false;
  };
  const auto norm_mode = [](core::Json v) {
    return [v](test::GridSpec& s) {
      s.tweak = [v](testing_support::BlobParts& parts, std::size_t i) {
        if (i == 1) parts.extras["norm_mode"] = v;  // the second chunk only: met at its load
      };
    };
  };
  const std::string chunk1 = "chunks/t0000_y0000_x0001.qorvc: ";
  const auto native_refusal = [](int mode) {
    return fmt::format("Native V1 cannot interpret norm_mode={}; this native-only build supports norm_mode=3 hash3d "
                       "models only.",
                       mode);
  };
  const std::vector<Case> cases{
      {"unparseable crs", [](test::GridSpec& s) { s.edit_meta = [](format::Meta& m) { m.crs = core::Json("EPSG:999999"); }; },
       "meta.json crs \"EPSG:999999\" is not a coordinate reference system GDAL reads"},
      {"crs of another type", [](test::GridSpec& s) { s.edit_meta = [](format::Meta& m) { m.crs = core::Json(12.5); }; },
       "meta.json crs 12.5 is not a coordinate reference system GDAL reads"},
      {"one-digit hour",
       [](test::GridSpec& s) { s.edit_meta = [](format::Meta& m) { (*m.time->values)[1] = "2024-03-02T0:30:00Z"; }; },
       "meta.json time.values[1] \"2024-03-02T0:30:00Z\" is not an ISO 8601 date-time"},
      {"time value no date", [](test::GridSpec& s) { s.edit_meta = [](format::Meta& m) { (*m.time->values)[2] = "spring"; }; },
       "meta.json time.values[2] \"spring\" is not an ISO 8601 date-time"},
      // A stored mode reads as its integer, null as absent (2) and an
      // unlisted integer as the global spherical 0; the native engine
      // decodes only 3.
      {"norm_mode null", norm_mode(nullptr), chunk1 + native_refusal(2)},
      {"norm_mode fraction", norm_mode(2.5), chunk1 + native_refusal(2)},
      {"norm_mode 7", norm_mode(7), chunk1 + native_refusal(0)},
      {"norm_mode true", norm_mode(true), chunk1 + native_refusal(1)},
      {"norm_mode text", norm_mode("3"), ""},
      {"norm_mode 3.0", norm_mode(3.0), ""},
      {"space-separated time value",
       [](test::GridSpec& s) { s.edit_meta = [](format::Meta& m) { (*m.time->values)[0] = "2024-03-01 10:30:00"; }; }, ""},
      {"a date alone with an offset",
       [](test::GridSpec& s) { s.edit_meta = [](format::Meta& m) { (*m.time->values)[0] = "2024-03-01Z"; }; }, ""},
      {"unnamed band as NetCDF",
       [](test::GridSpec& s) { s.edit_meta = [](format::Meta& m) { m.bands[0].name = ""; }; }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::GridSpec s = small_grid();
    s.edit_meta = [](format::Meta& m) { m.crs = core::Json("EPSG:32633"); };
    c.edit(s);
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "case.qorv", s);
    const fs::path out = dir / "c" / (c.netcdf ? "out.nc" : "out");
    const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
    const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), out.string()));
    if (c.message.empty()) {
      EXPECT_EQ(info.status, 0) << info.out << info.err;
      EXPECT_EQ(exp.status, 0) << exp.err;
      EXPECT_TRUE(fs::exists(out));
      continue;
    }
    const std::string line = fmt::format("error: {}: {}\n", file.string(), c.message);
    EXPECT_EQ(exp.status, 1);
    EXPECT_EQ(exp.err, line);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(info.status, 1) << info.out;
    if (c.label.rfind("norm_mode", 0) == 0) {
      // A chunk that fails to load is reported under its name, with the export's words.
      EXPECT_EQ(info.err, "error: 1 of 2 chunks could not be read\n");
      EXPECT_NE(info.out.find("  unreadable:    " + chunk1 + "NativeCapabilityError: " + c.message.substr(chunk1.size())),
                std::string::npos)
          << info.out;
    } else {
      EXPECT_EQ(info.err, line);
      EXPECT_NE(info.out.find("  unreadable:    " + c.message + "\n"), std::string::npos) << info.out;
    }
  }
}

// Frames past the container's time values are exported all the same,
// named by their index as frames of a container without any are; `qorv
// info` says so, and that a NetCDF file, whose time axis needs an instant
// per frame, cannot hold them.
TEST(QorvExport, UndatedFramesAreNamedByIndex) {
  test::TempDir dir;
  struct Case {
    std::string label;
    std::size_t values;
    std::vector<std::string> names;
    std::string summary;
    std::string written;  // the export's line, {} for its folder
  };
  const std::vector<Case> cases{
      {"none", 0, {"Frame_0000.tif", "Frame_0001.tif", "Frame_0002.tif"},
       "3 frames as GeoTIFF files; frames 0 to 2 have no time value and are named by their index (Frame_0000.tif, ...); "
       "their times are inferred by even spacing, so their values may lie off the stored bound",
       "3 files written to {}; frames 0 to 2 have no time value: their times are inferred by even spacing, so their "
       "values may lie off the stored bound"},
      {"fewer", 2, {"Frame_0002.tif", "Frame_2024-03-01.tif", "Frame_2024-03-02.tif"},
       "3 frames as GeoTIFF files; frame 2 has no time value and is named by its index (Frame_0002.tif); its time is "
       "inferred by even spacing, so its values may lie off the stored bound",
       "3 files written to {}; frame 2 has no time value: its time is inferred by even spacing, so its values may lie "
       "off the stored bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::GridSpec s = small_grid();
    s.t_cuts = {2};  // the undated frame of "fewer" is a chunk of its own
    s.edit_meta = [n = c.values](format::Meta& m) { m.time->values->resize(n); };
    fs::remove_all(dir / "c");
    const fs::path file = test::write_grid_container(dir / "c" / "undated.qorv", s);
    const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("  export:        " + c.summary + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(fmt::format("                 not as NetCDF: frame {} has no time value", c.values)),
              std::string::npos)
        << info.out;

    const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), (dir / "c" / "tifs").string()));
    ASSERT_EQ(exp.status, 0) << exp.err;
    EXPECT_NE(exp.out.find(fmt::format(fmt::runtime(c.written), (dir / "c" / "tifs").string()) + "\n"), std::string::npos)
        << exp.out;
    EXPECT_EQ(names_in(dir / "c" / "tifs"), c.names);
    dataset::QORVDataset ds(file.string(), "native_cpu");
    for (std::int64_t t = 0; t < 3; ++t) {
      const std::string name = ds.frame_tif_names()[static_cast<std::size_t>(t)];
      const core::NdArray<float> frame = ds.read(t);
      EXPECT_LE(tif_difference(dir / "c" / "tifs" / name, frame), 0.0) << name;
      EXPECT_TRUE(std::none_of(frame.begin(), frame.end(), [](float v) { return std::isnan(v); })) << name;
    }
    // The dated frames are chosen by date as before; a NetCDF file of
    // frames with no instant is refused before anything is made.
    const CliRun nc = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), (dir / "c" / "all.nc").string()));
    EXPECT_EQ(nc.status, 1);
    EXPECT_NE(nc.err.find(fmt::format("frame {} has no time value (meta.json time.values holds {} for 3 frames)",
                                      c.values, c.values)),
              std::string::npos)
        << nc.err;
    EXPECT_FALSE(fs::exists(dir / "c" / "all.nc"));
  }
}

// Ten time values for 24 frames, in two chunks along time: the undated
// frames 10 to 23 are read by one rule on every path (the even share of
// their chunk's span), so the export, the dataset's frames and its pixel
// series agree, and both the report and the export say how they were read.
TEST(QorvExport, UndatedFramesReadAlikeOnEveryPath) {
  test::TempDir dir;
  test::GridSpec s{.T = 24, .H = 4, .W = 6, .t_cuts = {12}};
  s.edit_meta = [](format::Meta& m) { m.time->values->resize(10); };
  const fs::path file = test::write_grid_container(dir / "undated.qorv", s);
  const std::string inferred = "their times are inferred by even spacing, so their values may lie off the stored bound";

  const CliRun info = run_qorv(dir, fmt::format("info '{}'", file.string()));
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("  export:        24 frames as GeoTIFF files; frames 10 to 23 have no time value and are "
                          "named by their index (Frame_0010.tif, ...); " + inferred + "\n"),
            std::string::npos)
      << info.out;
  const fs::path tifs = dir / "tifs";
  const CliRun exp = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), tifs.string()));
  ASSERT_EQ(exp.status, 0) << exp.err;
  EXPECT_NE(exp.out.find(fmt::format("24 files written to {}; frames 10 to 23 have no time value: {}\n", tifs.string(),
                                     inferred)),
            std::string::npos)
      << exp.out;
  const CliRun some = run_qorv(dir, fmt::format("export '{}' '{}' --time 2 --time 11 --time 12 --time 20", file.string(),
                                                (dir / "some").string()));
  ASSERT_EQ(some.status, 0) << some.err;
  EXPECT_NE(some.out.find("4 files written to " + (dir / "some").string() + "; frames 11, 12, 20 have no time value: " +
                          inferred + "\n"),
            std::string::npos)
      << some.out;

  dataset::QORVDataset ds(file.string(), "native_cpu");
  viewer::MultiChunkReaderShim bridge(ds);
  const std::vector<std::int64_t> rows{0, 1, 2, 3}, cols{0, 1, 2, 3, 4, 5};
  const core::NdArray<float> series = ds.series({.rowcol = std::vector<double>{2, 4}});
  ASSERT_EQ(series.shape(), (core::Shape{24, 2}));
  for (std::int64_t t = 0; t < 24; ++t) {
    const std::string name = ds.frame_tif_names()[static_cast<std::size_t>(t)];
    const core::NdArray<float> frame = ds.read(t);
    EXPECT_LE(tif_difference(tifs / name, frame), 0.0) << name;
    const core::NdArray<float> drawn = bridge.render_decimated_window(std::nullopt, t, rows, cols, {});
    ASSERT_EQ(drawn.shape(), frame.shape());
    for (std::int64_t k = 0; k < frame.size(); ++k) EXPECT_NEAR(drawn[k], frame[k], 1e-4) << "frame " << t;
    for (std::int64_t b = 0; b < 2; ++b) EXPECT_NEAR(series(t, b), frame(2, 4, b), 1e-4) << "frame " << t;
  }
  // The undated frames are not the dated ones repeated: each has its time.
  EXPECT_NE(ds.read(12)(2, 4, 0), ds.read(23)(2, 4, 0));
}

// A copy of `src` whose meta.json is `edit`ed as the stored document, so
// values no record holds ("abc" where a number belongs) reach the file.
fs::path with_meta_document(const fs::path& src, const fs::path& dst, const std::function<void(core::Json&)>& edit) {
  const format::ZipReader zip = format::ZipReader::open(src);
  fs::remove(dst);
  format::ZipWriter out(dst);
  for (const std::string& name : zip.names()) {
    core::Bytes bytes = zip.read(name);
    if (name == "meta.json") {
      core::Json doc = core::loads(core::as_text(core::ByteView(bytes)));
      edit(doc);
      bytes = core::to_bytes(core::dumps(doc, 2));
    }
    out.add(name, bytes);
  }
  out.close();
  return dst;
}

// A value from outside is quoted by a short prefix, however long it is; a
// member that cannot be read is named; a data scale that is no number is
// refused on every chunk.
TEST(QorvInfo, QuotesShortPrefixesAndNamesTheMember) {
  test::TempDir dir;
  const fs::path clean = test::write_grid_container(dir / "clean.qorv", small_grid());
  const fs::path file = dir / "case.qorv";
  const std::string big(5000, 'x');
  // What dumps_prefix and repr_prefix show of `big` as a JSON text and as a text.
  const std::string dumped = "\"" + std::string(79, 'x') + "... (5002 bytes)";
  const std::string quoted = "'" + std::string(80, 'x') + "'... (5000 bytes)";
  const auto meta_edit = [&](std::function<void(core::Json&)> edit) {
    return [&, edit] { with_meta_document(clean, file, edit); };
  };
  const auto chunk_edit = [&](std::function<void(core::Json&)> edit) {
    return [&, edit] { testing_support::copy_container_json_edited(clean, file, edit); };
  };
  const std::string chunk0 = "chunks/t0000_y0000_x0000.qorvc", chunk1 = "chunks/t0000_y0000_x0001.qorvc";
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string err;
    std::vector<std::string> out{};  // lines the report holds
  };
  const std::vector<Case> cases{
      {"a long crs", meta_edit([&](core::Json& d) { d["crs"] = big; }),
       fmt::format("error: {}: meta.json crs {} is not a coordinate reference system GDAL reads\n", file.string(),
                   dumped)},
      {"a long time value", meta_edit([&](core::Json& d) { d["time"]["values"][0] = big; }),
       fmt::format("error: {}: meta.json time.values[0] {} is not an ISO 8601 date-time\n", file.string(), dumped)},
      {"a long shape", meta_edit([&](core::Json& d) { d["shape"][0] = big; }),
       fmt::format("error: {}: meta.json: shape[0]: invalid literal for int() with base 10: {}\n", file.string(),
                   quoted)},
      {"a scale factor of text", meta_edit([](core::Json& d) { d["bands"][1]["scale_factor"] = "abc"; }),
       fmt::format("error: {}: meta.json: bands[1].scale_factor: could not convert string to float: 'abc'\n",
                   file.string())},
      {"a transform coefficient of text", meta_edit([](core::Json& d) { d["transform"]["a"] = "x"; }),
       fmt::format("error: {}: meta.json: transform.a: could not convert string to float: 'x'\n", file.string())},
      {"a long quantisation mode", chunk_edit([&](core::Json& c) { c["quantization_info"]["mode"] = big; }),
       "error: 2 of 2 chunks could not be read\n",
       {fmt::format("  unreadable:    {}: ValueError: Unsupported quantization mode: {}... (5000 bytes)", chunk0,
                    std::string(80, 'x'))}},
      {"a data scale of Infinity",
       meta_edit([](core::Json& d) { d["bands"][0]["scale_factor"] = std::numeric_limits<double>::infinity(); }),
       "error: 2 of 2 chunks could not be read\n",
       {fmt::format("  unreadable:    {}: ValueError: meta.json bands[0].scale_factor Infinity is not a finite "
                    "number above 0, but it is the physical value of one stored data number",
                    chunk1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    const CliRun r = run_qorv(dir, fmt::format("info '{}'", file.string()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, c.err);
    for (const std::string& line : c.out) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
  }
}

// The sidecars the viewer and the server read are checked by `qorv info`.
TEST(QorvInfo, ChecksTheSidecars) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  CliRun r = run_qorv(dir, fmt::format("overview '{}' --bake --max-dim 4", file.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  // One byte of the stored image flipped, its directory entry untouched:
  // the entry's local header (the name's first appearance) is followed by
  // at most a few dozen bytes of extra fields, then the image.
  std::string bytes = test::read_text(file);
  const std::size_t at = bytes.find("overview.tif") + 12 + 96;
  ASSERT_LT(at, bytes.find("overview.tif", at));
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  r = run_qorv(dir, fmt::format("info '{}'", file.string()));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err.rfind(fmt::format("error: {}: overview.tif: Bad CRC-32", file.string()), 0), 0u) << r.err;
  EXPECT_NE(r.out.find("  unreadable:    overview.tif: Bad CRC-32"), std::string::npos) << r.out;
}

TEST(QorvOverview, BakeShowPngStrip) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  CliRun r = run_qorv(dir, fmt::format("overview '{}'", file.string()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no overview.tif in field.qorv\n");
  // A frame outside the axis is refused before anything is rendered.
  r = run_qorv(dir, fmt::format("overview '{}' --bake --time 99", file.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: {}: --time 99: frame index outside the container's 3 frames (0 to 2)\n",
                               file.string()));
  EXPECT_FALSE(format::Container(file).has_sidecar("overview.tif"));
  r = run_qorv(dir, fmt::format("overview '{}' --bake --max-dim 4 --time 2024-03-02", file.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("[overview] baked 3x4x2 -> overview.tif (", 0), 0u) << r.out;
  r = run_qorv(dir, fmt::format("overview '{}'", file.string()));
  EXPECT_EQ(r.out, "overview.tif: 3x4x2, pixel size 20.0 x -20.0\n");
  r = run_qorv(dir, fmt::format("overview '{}' --png '{}'", file.string(), (dir / "q.png").string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "q.png"));
  r = run_qorv(dir, fmt::format("overview '{}' --strip", file.string()));
  EXPECT_EQ(r.out, "[overview] removed overview.tif from field.qorv\n");
  EXPECT_FALSE(format::Container(file).has_sidecar("overview.tif"));
  r = run_qorv(dir, fmt::format("overview '{}' --bake --strip", file.string()));
  EXPECT_EQ(r.status, 2);
}

// Programs that write a named output, run side by side and on a full disk:
// a second writer of one output is refused at once and the first one's file
// is whole; a write the disk refuses names the file and leaves nothing under
// the final name.
namespace {

fs::path bcsd() { return fs::path(QORV_TEST_DATA) / "bcsd_tas"; }

// Every file below `folder` by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  if (!fs::is_directory(folder)) return {{"", test::read_text(folder)}};
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = test::read_text(e.path());
  }
  return files;
}

int shell(const std::string& cmd) {
  const int raw = std::system(cmd.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

struct Pair {
  int status[2];
  std::string err[2];
};

// `qorv <args>` twice at once.
Pair run_two(const test::TempDir& dir, const std::string& args) {
  std::string cmd;
  for (int i = 0; i < 2; ++i) {
    cmd += fmt::format("( timeout -k 10 300 '{0}' {1} > /dev/null 2> '{2}/err{3}'; echo $? > '{2}/status{3}' ) & ",
                       QORV_CLI, args, dir.path().string(), i);
  }
  EXPECT_EQ(shell("bash -c \"" + cmd + "wait\""), 0);
  Pair p{};
  for (int i = 0; i < 2; ++i) {
    p.status[i] = std::stoi(test::read_text(dir / fmt::format("status{}", i)));
    p.err[i] = test::read_text(dir / fmt::format("err{}", i));
  }
  return p;
}

std::string busy_line(const fs::path& target, const fs::path& lock) {
  return fmt::format("error: {}: another run is writing it (it holds the lock {}); wait for it to end or choose another "
                     "output\n",
                     target.string(), lock.string());
}

// Each of two runs started together succeeded or was refused with `busy`;
// at least one succeeded.
void expect_one_at_a_time(const Pair& p, const std::string& busy) {
  int succeeded = 0;
  for (int i = 0; i < 2; ++i) {
    if (p.status[i] == 0) {
      ++succeeded;
    } else {
      EXPECT_EQ(p.status[i], 1);
      EXPECT_EQ(p.err[i], busy);
    }
  }
  EXPECT_GE(succeeded, 1) << p.err[0] << p.err[1];
}

// Two exports onto one NetCDF file and into one GeoTIFF folder, started
// together a few times: each run either succeeds or is refused with the one
// busy line, never both refused, and what stands under the final name is
// what a lone export writes, with no temporary or lock file beside it. While
// a writer holds the output, an export is refused before it writes.
TEST(ConcurrentWriters, TwoExportsOfOneTarget) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  struct Case {
    std::string name, options;
    bool folder;
  };
  for (const Case& c : {Case{"field.nc", "--format netcdf", false}, Case{"tifs", "", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path lone = dir / "lone" / c.name;
    CliRun r = run_qorv(dir, fmt::format("export '{}' '{}' {}", file.string(), lone.string(), c.options));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto want = tree(lone);
    ASSERT_FALSE(want.empty());

    const fs::path target = dir / "shared" / c.name;
    for (int trial = 0; trial < 4; ++trial) {
      fs::remove_all(dir / "shared");
      const Pair p = run_two(dir, fmt::format("export '{}' '{}' {}", file.string(), target.string(), c.options));
      expect_one_at_a_time(p, busy_line(target, core::output_lock_file(target, c.folder)));
      EXPECT_EQ(tree(target), want);
      EXPECT_EQ(names_in(dir / "shared"), std::vector<std::string>{c.name});
    }

    fs::remove_all(dir / "shared");
    if (c.folder) fs::create_directories(target);
    {
      const core::WriterLock running = core::lock_output(target, c.folder);
      r = run_qorv(dir, fmt::format("export '{}' '{}' {}", file.string(), target.string(), c.options));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, busy_line(target, running.file()));
      // Only the holder's lock file is there.
      EXPECT_EQ(names_in(dir / "shared"), std::vector<std::string>{c.folder ? c.name : c.name + ".lock"});
      if (c.folder) {
        EXPECT_EQ(names_in(target), std::vector<std::string>{".writer.lock"});
      }
    }
  }
}

// A NetCDF export, an overview PNG and a template written through a link
// keep the link and replace the file it names; the lock is that file's, so
// a writer by the link's name and one by the target's are one at a time,
// each refused by the name it was given.
TEST(WritersThroughALink, KeepTheLinkWriteItsTargetAndShareItsLock) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  CliRun r = run_qorv(dir, fmt::format("overview '{}' --bake --max-dim 4", file.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path root = fs::canonical(dir.path());
  for (const std::string& name : {std::string("field.nc"), std::string("quick.png"), std::string("plan.yaml")}) {
    SCOPED_TRACE(name);
    const auto command = [&](const fs::path& out) {
      if (name == "field.nc") return fmt::format("export '{}' '{}'", file.string(), out.string());
      if (name == "quick.png") return fmt::format("overview '{}' --png '{}'", file.string(), out.string());
      return fmt::format("template landsat '{}'", out.string());
    };
    const fs::path store = root / ("store-" + name);
    const fs::path target = store / name, link = root / ("link-" + name);
    fs::create_directories(store);
    std::ofstream(target) << "old";
    fs::create_symlink(fs::path("store-" + name) / name, link);

    const fs::path lock = core::output_lock_file(target);
    for (const auto& [held, written] : {std::pair{target, link}, std::pair{link, target}}) {
      const core::WriterLock running = core::lock_output(held);
      EXPECT_EQ(running.file(), lock);
      r = run_qorv(dir, command(written));
      EXPECT_EQ(r.status, 1);
      // Led by the name the run was given; the lock is named beside the
      // file the link leads to, in the link's own words.
      EXPECT_EQ(r.err, busy_line(written, lock));
      EXPECT_EQ(test::read_text(target), "old");
    }

    r = run_qorv(dir, command(link));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("store-" + name) / name);
    const std::string written = test::read_text(target);
    EXPECT_NE(written, "old");
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(names_in(store), std::vector<std::string>{name});
  }
}

// An output whose lock file the system will not create is reported with the
// system's reason and the output's name, not as another run's lock.
TEST(WritersThroughALink, AnOutputThatCannotBeCreatedIsNoLockRace) {
  if (::geteuid() != 0) GTEST_SKIP() << "/proc is refused before any lock for a user other than root";
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  const std::string out = "/proc/qorv-nope-" + std::to_string(::getpid()) + ".nc";
  const CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", file.string(), out));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: {}: cannot lock: [Errno 2] No such file or directory\n", out));
}

// Two converters into one folder, started together a few times: nothing is
// lost, every frame and "metadata.json" stand whole, and no temporary or
// lock file stays; a converter meeting a running one is refused.
TEST(ConcurrentWriters, TwoConvertersIntoOneFolder) {
  test::TempDir dir;
  const fs::path lone = dir / "lone";
  CliRun r = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", bcsd().string(), lone.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto want = tree(lone);
  ASSERT_EQ(want.size(), 13u);

  const fs::path out = dir / "npy";
  for (int trial = 0; trial < 4; ++trial) {
    fs::remove_all(out);
    const Pair p = run_two(dir, fmt::format("tif2npy '{}' '{}'", bcsd().string(), out.string()));
    expect_one_at_a_time(p, busy_line(out, out / ".writer.lock"));
    EXPECT_EQ(tree(out), want);
    EXPECT_EQ(names_in(out).size(), want.size());
  }

  const core::WriterLock running = core::lock_output(out, true);
  r = run_qorv(dir, fmt::format("tif2npy '{}' '{}'", bcsd().string(), out.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, busy_line(out, running.file()));
}

// `qorv export A T` beside the library's to_tifs(B, T), started together a
// few times: the two take one folder lock, so one of them is refused with
// the busy line (or they ran one after the other) and T holds one export's
// files, whole. A and B differ in their georeference only, so their files
// share names and differ in bytes.
TEST(ConcurrentWriters, ExportBesideTheLibrarysToTifs) {
  test::TempDir dir;
  test::GridSpec s{.T = 24, .H = 96, .W = 96, .x_cuts = {48}};
  const fs::path a = test::write_grid_container(dir / "a.qorv", s);
  s.edit_meta = [](format::Meta& m) { m.transform = format::Affine(10.0, 0.0, 900.0, 0.0, -10.0, 500.0); };
  const fs::path b = test::write_grid_container(dir / "b.qorv", s);
  CliRun r = run_qorv(dir, fmt::format("export '{}' '{}'", a.string(), (dir / "lone_a").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  dataset::QORVDataset ds(b.string(), "native_cpu");
  ds.to_tifs((dir / "lone_b").string(), {.progress = false});
  const auto want_a = tree(dir / "lone_a"), want_b = tree(dir / "lone_b");
  ASSERT_EQ(want_a.size(), 24u);
  ASSERT_TRUE(want_a != want_b);

  const fs::path target = dir / "shared";
  const std::string busy = busy_line(target, target / ".writer.lock");
  for (int trial = 0; trial < 4; ++trial) {
    fs::remove_all(target);
    std::future<CliRun> cli = std::async(std::launch::async, [&] {
      return run_qorv(dir, fmt::format("export '{}' '{}'", a.string(), target.string()), 120);
    });
    // Every other trial, the library starts once the program holds the folder.
    if (trial % 2 == 1) {
      test::eventually([&] {
        return fs::exists(target / ".writer.lock") || cli.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
    }
    std::string refused;
    try {
      ds.to_tifs(target.string(), {.progress = false});
    } catch (const core::OSError& e) {
      refused = std::string("error: ") + e.what() + "\n";
    }
    ASSERT_EQ(cli.wait_for(test::kHangTimeout * 3), std::future_status::ready);
    const CliRun exp = cli.get();
    const bool cli_ok = exp.status == 0, lib_ok = refused.empty();
    EXPECT_TRUE(cli_ok || lib_ok) << exp.err << refused;
    if (!cli_ok) EXPECT_EQ(exp.err, busy);
    if (!lib_ok) EXPECT_EQ(refused, busy);
    const auto got = tree(target);
    if (!cli_ok) {
      EXPECT_TRUE(got == want_b);
    } else if (!lib_ok) {
      EXPECT_TRUE(got == want_a);
    } else {
      EXPECT_TRUE(got == want_a || got == want_b);  // one after the other
    }
  }
}

// `overview --png` and `tif2npy` on a small file system of the test's own
// (where the system lets an unprivileged process mount one), filled so the
// PNG finds no room and the converter room for a few frames only: each
// exits 1 naming the file it could not write, and nothing is left there.
TEST(FullDisk, PngAndConverterLeaveNothing) {
  test::TempDir dir;
  const fs::path file = grid_container(dir);
  if (shell("timeout 20 unshare --user --map-root-user --mount true > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this system lets no unprivileged process mount a file system";
  }
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  struct Case {
    std::string args;
    int free_kb;
    std::string failing_prefix;
  };
  for (const Case& c : {Case{fmt::format("overview '{}' --png '{}/q.png'", file.string(), disk.string()), 0,
                             (disk / "q.png").string()},
                        Case{fmt::format("tif2npy '{}' '{}/npy'", bcsd().string(), disk.string()), 40,
                             (disk / "npy").string() + "/"}}) {
    SCOPED_TRACE(c.args);
    const std::string script = fmt::format(
        "mount -t tmpfs -o size=256k tmpfs '{0}' && {{ head -c {1} /dev/zero > '{0}/fill' 2>/dev/null; "
        "timeout 120 '{2}' {3} > /dev/null 2> '{4}/err'; status=\\$?; rm '{0}/fill'; ls -A '{0}' > '{4}/listing'; "
        "exit \\$status; }}",
        disk.string(), (256 - c.free_kb) * 1024, QORV_CLI, c.args, dir.path().string());
    EXPECT_EQ(shell(fmt::format("timeout 180 unshare --user --map-root-user --mount sh -c \"{}\"", script)), 1);
    const std::string err = test::read_text(dir / "err");
    EXPECT_EQ(err.rfind("error: " + c.failing_prefix, 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(": [Errno 28] No space left on device\n")) << err;
    EXPECT_EQ(test::line_count(err), 1) << err;
    EXPECT_EQ(test::read_text(dir / "listing"), "");
  }
}

}  // namespace
