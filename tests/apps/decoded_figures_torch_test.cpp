// What a run reports is what an export of its container shows: the figures
// of metrics.json and of the run's quality lines are those of `qorv export`
// against the source's own values at their own width (float64 near 1e12,
// where single precision steps by 65536; int32 near 2e9, steps of 128; a
// plain float32 series), with corrections and without, in every mode:
// native_cpu, native_wgpu (half precision targets) and tcnn_cuda, whose
// figures are what the readers decode, not what its training network
// computes.
// And a run without corrections whose training diverges on a range near the
// single-precision edge fails naming the band, rather than store values
// that decode to no number.
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/json.hpp"
#include "qorv/format/container.hpp"

namespace qorv::decoded_figures {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr int kSide = 12, kFrameCount = 4;

using ValueFn = std::function<double(int t, int y, int x)>;

void write_series(const fs::path& folder, GDALDataType type, const ValueFn& value) {
  for (int t = 0; t < kFrameCount; ++t) {
    std::vector<double> v;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) v.push_back(value(t, y, x));
    }
    test::write_tiff((folder / fmt::format("s_D201708{:02d}_.tif", 10 + 4 * t)).string(),
                     {.width = kSide, .height = kSide, .type = type, .values = v});
  }
}

// Every value of a folder's GeoTIFFs in name order, in double.
std::vector<double> read_values(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".tif") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<double> all;
  for (const fs::path& f : files) {
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(f.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    EXPECT_TRUE(ds) << f;
    if (!ds) return {};
    std::vector<double> v(kSide * kSide);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, kSide, kSide, v.data(), kSide, kSide, GDT_Float64, 0, 0),
              CE_None);
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

struct Figures {
  double rmse = 0, max = 0;
  std::int64_t n = 0;
};

Figures export_figures(const std::vector<double>& source, const std::vector<double>& exported) {
  EXPECT_EQ(source.size(), exported.size());
  double sse = 0;
  Figures f;
  for (std::size_t i = 0; i < std::min(source.size(), exported.size()); ++i) {
    const double e = std::fabs(source[i] - exported[i]);
    sse += e * e;
    f.max = std::max(f.max, e);
    ++f.n;
  }
  f.rmse = f.n > 0 ? std::sqrt(sse / static_cast<double>(f.n)) : 0.0;
  return f;
}

Json metrics_of(const fs::path& container) {
  const format::Container c = format::Container::open(container);
  const core::Bytes raw = c.read_sidecar("metrics.json");
  return core::loads(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// The RMSE of band B1's quality line.
double printed_rmse(const std::string& out) {
  std::smatch m;
  static const std::regex line(R"(quality B1: RMSE=(\S+) )");
  EXPECT_TRUE(std::regex_search(out, m, line)) << out;
  return m.empty() ? NAN : std::stod(m[1]);
}

// `a` equals `b` within `tolerance`.
void expect_same_figure(double a, double b, const char* what, double tolerance) {
  EXPECT_NEAR(a, b, tolerance) << what;
}

double span_of(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

double ramp(int t, int y, int x) { return (x + y * kSide + t * 29) / double(kSide * kSide + kFrameCount * 29); }
// A ripple with odd last digits, so few values fall on a float32 step.
double ripple(int t, int y, int x) { return std::sin(0.7 * x + 0.4 * y + 1.3 * t); }

TEST(DecodedFigures, MetricsAndQualityLinesAreTheExports) {
  struct Case {
    const char* name;
    GDALDataType type;
    ValueFn value;
  };
  const Case cases[] = {
      {"float64 near 1e12", GDT_Float64, [](int t, int y, int x) { return 1e12 + 1000.0 * ripple(t, y, x) + 0.37; }},
      {"int32 near 2e9", GDT_Int32,
       [](int t, int y, int x) { return std::floor(2e9 + 2e6 * ramp(t, y, x) + 400.0 * ripple(t, y, x)); }},
      {"float32", GDT_Float32, [](int t, int y, int x) { return 100.0 * ramp(t, y, x) + ripple(t, y, x); }},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path input = dir / "tifs";
    write_series(input, c.type, c.value);
    const std::vector<double> source = read_values(input);
    for (const char* mode : {"native_cpu", "native_wgpu", "tcnn_cuda"}) {
      for (const char* residuals : {" --residuals", ""}) {
        SCOPED_TRACE(fmt::format("{}, {}{}", c.name, mode, residuals));
        const fs::path container = dir / fmt::format("{}{}.qorv", mode, residuals[0] ? "-r" : "");
        const test::CliRun run = test::run_qorv(
            dir, fmt::format("auto-encode '{}' '{}' --mode {} --epochs 2{}", input.string(), container.string(), mode,
                             residuals));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const Json band = metrics_of(container)["bands"][0];
        // The figures are the decode of the reader a program given no mode
        // takes, against the values as read (native_wgpu trains on half
        // precision targets): to the rounding of the sums. A tcnn_cuda
        // chunk's coordinates are the network's own table, which the
        // native reader's differ from in the last bits, and the LibTorch
        // network of mode tcnn_cuda decodes the same weights to within
        // 2^-20 of the band's span: both within 2^-19 of it.
        for (const char* reading : {"", " --mode tcnn_cuda"}) {
          if (reading[0] && std::string(mode) != "tcnn_cuda") continue;
          SCOPED_TRACE(fmt::format("export{}", reading));
          const fs::path out = dir / fmt::format("{}{}-export{}", mode, residuals[0] ? "-r" : "", reading[0] ? "-t" : "");
          const test::CliRun ex =
              test::run_qorv(dir, fmt::format("export '{}' '{}'{}", container.string(), out.string(), reading));
          ASSERT_EQ(ex.status, 0) << ex.err;
          const Figures truth = export_figures(source, read_values(out));
          auto tolerance = [&](double figure) {
            return 1e-6 * figure + 1e-9 + (std::string(mode) == "tcnn_cuda" ? 0x1p-19 * span_of(source) : 0.0);
          };
          EXPECT_EQ(band["n_valid"].get<std::int64_t>(), truth.n);
          expect_same_figure(band["rmse"].get<double>(), truth.rmse, "metrics.json rmse", tolerance(truth.rmse));
          expect_same_figure(band["max"].get<double>(), truth.max, "metrics.json max", tolerance(truth.max));
          // The line prints four decimals, or the significant digits of a
          // smaller figure.
          const double printed = printed_rmse(run.out);
          EXPECT_NEAR(printed, truth.rmse, std::max(5e-5 + 1e-3 * truth.rmse, tolerance(truth.rmse))) << run.out;
        }
      }
    }
  }
}

// band-0 values up to 1.7e38 with a few small ones: the range passes the
// single-precision rule, and a learning rate of 30 throws the field far
// out of the reach it assumes. No corrections are stored, yet the run
// fails, naming the band; an engine whose field stays within reach stores
// values that all decode finite.
TEST(DecodedFigures, DivergedFieldWithoutCorrectionsFailsNamingTheBand) {
  test::TempDir dir;
  const fs::path input = dir / "tifs";
  write_series(input, GDT_Float32, [](int t, int y, int x) {
    return (x + y + t) % 5 == 0 ? 0.01 + 0.001 * x : 1.7014e38 * (0.5 + 0.5 * ramp(t, y, x));
  });
  int refused = 0;
  for (const char* mode : {"native_cpu", "tcnn_cuda"}) {
    SCOPED_TRACE(mode);
    const fs::path container = dir / fmt::format("{}.qorv", mode), config = dir / fmt::format("{}.yaml", mode);
    test::CliRun r = test::run_qorv(dir, fmt::format("auto-encode '{}' '{}' --mode {} --dry-run --save-config '{}'",
                                                     input.string(), container.string(), mode, config.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = test::read_text(config);
    text = std::regex_replace(text, std::regex(R"(\n  lr: \S+)"), "\n  lr: 30");
    text = std::regex_replace(text, std::regex(R"(\n  epochs: \S+)"), "\n  epochs: 3");
    std::ofstream(config) << text;
    ASSERT_NE(text.find("save_residuals: false"), std::string::npos) << text;
    r = test::run_qorv(dir, fmt::format("compress '{}'", config.string()));
    if (r.status == 0) {
      // A field that stayed within reach: every valid value decodes finite.
      const fs::path out = dir / fmt::format("{}-export", mode);
      ASSERT_EQ(test::run_qorv(dir, fmt::format("export '{}' '{}' --mode {}", container.string(), out.string(), mode))
                    .status,
                0);
      const std::vector<double> values = read_values(out);
      EXPECT_EQ(values.size(), static_cast<std::size_t>(kSide * kSide * kFrameCount));
      EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }));
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("band 0: the field decodes "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("or to no number, out of the range its values allow; the chunk is not stored: train with "
                         "a lower learning rate (train.lr), or declare such values"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(container));
    ++refused;
  }
  // The native engine's field diverges here.
  EXPECT_GE(refused, 1);
}

}  // namespace
}  // namespace qorv::decoded_figures
