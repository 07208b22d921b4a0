// The residual threshold warning of `qorv auto-encode` says what an export of
// the written container holds: per band, as many values past the asked
// threshold and the same largest error as `qorv export` gives against the
// source's own values (int32 near 2e9, where single precision steps by 128;
// float32 up to 1e9; a far outlier that coarsens the correction steps), in
// both engines. No exported value lies past the bound the run records.
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"

namespace qorv {
namespace {

namespace fs = std::filesystem;

constexpr int kSide = 20, kBands = 2, kFrames = 6;
constexpr double kThreshold = 0.005;

// Six frames of two bands; `value(t, b, y, x, rng)` gives each value.
using ValueFn = std::function<double(int, int, int, int, std::mt19937&)>;

void write_series(const fs::path& folder, GDALDataType type, const ValueFn& value) {
  std::mt19937 rng(7);
  for (int t = 0; t < kFrames; ++t) {
    std::vector<double> values;
    for (int b = 0; b < kBands; ++b) {
      for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) values.push_back(value(t, b, y, x, rng));
      }
    }
    test::write_tiff((folder / fmt::format("s_D201708{:02d}_.tif", 10 + 3 * t)).string(),
                     {.width = kSide,
                      .height = kSide,
                      .bands = kBands,
                      .type = type,
                      .values = values,
                      .geotransform = std::vector<double>{500000.0, 30.0, 0.0, 4000600.0, 0.0, -30.0},
                      .epsg = 32633});
  }
}

// The GeoTIFFs of a folder in name order, every band's values in double.
std::vector<std::vector<double>> read_frames(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".tif") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<double>> frames;
  for (const fs::path& f : files) {
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(f.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    EXPECT_TRUE(ds) << f;
    if (!ds) return {};
    std::vector<double> v(static_cast<std::size_t>(kSide * kSide * kBands));
    EXPECT_EQ(ds->RasterIO(GF_Read, 0, 0, kSide, kSide, v.data(), kSide, kSide, GDT_Float64, kBands, nullptr, 0, 0, 0),
              CE_None);
    frames.push_back(std::move(v));
  }
  return frames;
}

struct BandErrors {
  std::int64_t past = 0;
  double worst = 0.0;
  double largest = 0.0;  // of every value, past the threshold or not
};

std::vector<BandErrors> export_errors(const fs::path& source, const fs::path& exported) {
  const auto src = read_frames(source), out = read_frames(exported);
  EXPECT_EQ(src.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(out.size(), src.size());
  std::vector<BandErrors> bands(kBands);
  for (std::size_t t = 0; t < std::min(src.size(), out.size()); ++t) {
    for (std::size_t i = 0; i < src[t].size(); ++i) {
      BandErrors& b = bands[i / (kSide * kSide)];
      const double err = std::fabs(src[t][i] - out[t][i]);
      b.largest = std::max(b.largest, err);
      if (err > kThreshold) {
        ++b.past;
        b.worst = std::max(b.worst, err);
      }
    }
  }
  return bands;
}

// Per band of the run's warning lines: the count, the largest error as
// printed, the cause and the recorded bound; empty entries for a silent band.
struct Warned {
  std::int64_t past = 0;
  std::string worst, cause;
  double bound = 0.0;
};

std::vector<Warned> warnings(const std::string& out) {
  static const std::regex line(
      R"(Warning: the stored corrections cannot hold the residual threshold: band B(\d): (\d+) values? off by up to )"
      R"((\S+) \(threshold 0\.005\), from (.*); the asked residual threshold 0\.005 is raised to (\S+), the bound )"
      R"(they meet\.)");
  std::vector<Warned> bands(kBands);
  for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m) {
    Warned& w = bands.at(std::stoul((*m)[1]) - 1);
    w = {std::stoll((*m)[2]), (*m)[3], (*m)[4], std::stod((*m)[5])};
  }
  return bands;
}

struct Case {
  std::string name;
  GDALDataType type;
  ValueFn value;
  std::string cause;  // a part of every band's cause
  bool as_array_folder = false;  // read through `qorv tif2npy`'s array folder, by the native engine only
};

double ramp(int t, int y, int x) { return (x + y * kSide + t * 37) / double(kSide * kSide + kFrames * 37); }

TEST(ThresholdWarning, CountsAndLargestErrorsAreTheExports) {
  const std::vector<Case> cases = {
      {"int32 near 2e9", GDT_Int32,
       [](int t, int, int y, int x, std::mt19937& rng) {
         return std::floor(2e9 + 2e6 * ramp(t, y, x)) + std::uniform_int_distribution<int>(-500, 500)(rng);
       },
       "single precision, which resolves only 128 at 2e+09"},
      {"int32 near 2e9, array folder", GDT_Int32,
       [](int t, int, int y, int x, std::mt19937& rng) {
         return std::floor(2e9 + 2e6 * ramp(t, y, x)) + std::uniform_int_distribution<int>(-500, 500)(rng);
       },
       "single precision, which resolves only 128 at 2e+09", true},
      {"float32 up to 1e9", GDT_Float32,
       [](int t, int, int y, int x, std::mt19937& rng) {
         return 1e9 * ramp(t, y, x) + std::uniform_real_distribution<double>(-1e3, 1e3)(rng);
       },
       "stored in int16 steps of up to"},
      {"a far outlier", GDT_Float32,
       [](int t, int b, int y, int x, std::mt19937& rng) {
         if (t == 2 && b == 0 && y == 4 && x == 3) return 1e7;
         return 100.0 * ramp(t, y, x) + std::uniform_real_distribution<double>(-0.1, 0.1)(rng);
       },
       "stored in int16 steps of up to"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    fs::path input = dir / "tifs";
    write_series(input, c.type, c.value);
    if (c.as_array_folder) {
      const test::CliRun r = test::run_qorv(dir, fmt::format("tif2npy '{}' '{}'", input.string(), (dir / "npy").string()));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    for (const char* mode : {"native_cpu", "tcnn_cuda"}) {
      if (c.as_array_folder && std::string(mode) != "native_cpu") continue;
      SCOPED_TRACE(fmt::format("{}, {}", c.name, mode));
      const fs::path container = dir / fmt::format("{}.qorv", mode);
      const test::CliRun run = test::run_qorv(
          dir, fmt::format("auto-encode '{}' '{}' --mode {} --residuals --residual-threshold {}",
                           (c.as_array_folder ? dir / "npy" : input).string(), container.string(), mode, kThreshold));
      ASSERT_EQ(run.status, 0) << run.err;
      const std::vector<Warned> warned = warnings(run.out);
      // Any reader: the default one and the network decoder.
      for (const char* reader : {"", " --mode tcnn_cuda"}) {
        SCOPED_TRACE(fmt::format("export{}", reader));
        const fs::path out = dir / fmt::format("{}-export{}", mode, reader[0] ? "-tcnn" : "");
        const test::CliRun ex = test::run_qorv(dir, fmt::format("export '{}' '{}'{}", container.string(), out.string(), reader));
        ASSERT_EQ(ex.status, 0) << ex.err;
        const std::vector<BandErrors> truth = export_errors(input, out);
        for (int b = 0; b < kBands; ++b) {
          SCOPED_TRACE(fmt::format("band {}", b));
          EXPECT_GT(truth[b].past, 0);
          EXPECT_EQ(warned[b].past, truth[b].past) << run.out;
          EXPECT_EQ(warned[b].worst, fmt::format("{:.7g}", truth[b].worst));
          EXPECT_NE(warned[b].cause.find(c.cause), std::string::npos) << warned[b].cause;
          EXPECT_LE(truth[b].largest, warned[b].bound);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qorv
