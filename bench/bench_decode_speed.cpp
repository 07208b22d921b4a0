// Decode and training speed where users feel it, each beside the strongest
// alternative in the same run:
//  - every frame of a rectified Landsat container (105 x 61 x 61 x 3) against
//    GDAL reading the same cube from LERC_ZSTD GeoTIFFs written here at the
//    same maximum error;
//  - opening the container and decoding the first pixel series against GDAL
//    reading that pixel from every frame file;
//  - one small fit alone (/0) and beside a busy process on the same cores (/1).
// The container is trained once and kept in the build tree.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <cpl_string.h>

#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/core/datetime.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/interop/gdal_support.hpp"
#include "fit_bench.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorv;

constexpr double kThreshold = 0.01;  // reflectance units (100 DN)
constexpr std::int64_t kRow = 30, kCol = 30;

struct Silence {
  Silence() : old(std::cout.rdbuf(sink.rdbuf())) { core::ProgressBar::set_global_enabled(false); }
  ~Silence() { std::cout.rdbuf(old); }
  std::ostringstream sink;
  std::streambuf* old;
};

fs::path landsat_folder() { return fs::path(QORV_SOURCE_DIR) / "bench" / "data" / "landsat_p035r032"; }
fs::path cache_dir() {
  const fs::path dir = fs::temp_directory_path() / "qorv_bench_decode";
  qorv::core::make_folders(dir);
  return dir;
}

// The rectified container, trained on first use.
const fs::path& rectified() {
  static const fs::path path = [] {
    const fs::path standard = cache_dir() / "landsat.qorv";
    const fs::path twin = cache_dir() / "landsat-rectified.qorv";
    if (fs::exists(twin)) return twin;
    Silence quiet;
    encoder::QORVCompressor c({.train_dtype = "float32",
                               .global_start_date = core::from_isoformat("2008-04-19T00:00:00"),
                               .global_end_date = core::from_isoformat("2013-05-27T00:00:00"),
                               .train_mode = "native_cpu"});
    c.load_dataset_folder(landsat_folder().string(), {.expected_bands = 3, .scale_factor = 1e-4});
    c.prepare_training_data_optimized();
    c.build_qorv_model(bench::bench_model());
    c.fit({.epochs = 15, .batch_size = 8192, .lr = 0.01, .early_stop = false});
    c.save_qorv(standard.string(), {.save_residuals = true, .residual_threshold = kThreshold});
    return fs::exists(twin) ? twin : standard;
  }();
  return path;
}

// The same cube as float32 reflectance in LERC_ZSTD GeoTIFFs at the same
// maximum error, one file per frame. Band-interleaved: this GDAL's LERC codec
// writes pixel-interleaved float strips holding NaN that it cannot read back.
const std::vector<fs::path>& lerc_stack() {
  static const std::vector<fs::path> files = [] {
    qorv::core::gdal_ready();
    std::vector<fs::path> src;
    for (const auto& e : fs::directory_iterator(landsat_folder())) src.push_back(e.path());
    std::sort(src.begin(), src.end());
    const fs::path dir = cache_dir() / "lerc-band";
    qorv::core::make_folders(dir);
    std::vector<fs::path> out;
    for (const auto& in : src) {
      const fs::path dst = dir / in.filename();
      out.push_back(dst);
      if (fs::exists(dst)) continue;
      GDALDatasetH ds = GDALDataset::ToHandle(qorv::core::open_gdal(in, GDAL_OF_RASTER | GDAL_OF_READONLY));
      const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds), c = GDALGetRasterCount(ds);
      std::vector<float> buf(static_cast<std::size_t>(w) * h * c);
      if (GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, buf.data(), w, h, GDT_Float32, c, nullptr, 0, 0, 0) != CE_None) {
        throw std::runtime_error("cannot read " + in.string());
      }
      GDALClose(ds);
      for (auto& v : buf) v = v == -9999.0f ? std::numeric_limits<float>::quiet_NaN() : v * 1e-4f;
      char** opts = nullptr;
      opts = CSLSetNameValue(opts, "COMPRESS", "LERC_ZSTD");
      opts = CSLSetNameValue(opts, "MAX_Z_ERROR", std::to_string(kThreshold).c_str());
      opts = CSLSetNameValue(opts, "INTERLEAVE", "BAND");
      GDALDatasetH o = GDALDataset::ToHandle(core::create_raster(*GDALDriver::FromHandle(GDALGetDriverByName("GTiff")), dst.string(), w, h, c, GDT_Float32, opts));
      CSLDestroy(opts);
      if (GDALDatasetRasterIO(o, GF_Write, 0, 0, w, h, buf.data(), w, h, GDT_Float32, c, nullptr, 0, 0, 0) != CE_None) {
        throw std::runtime_error("cannot write " + dst.string());
      }
      GDALClose(o);
    }
    return out;
  }();
  return files;
}

void BM_RectifiedAllFrames(benchmark::State& state) {
  const fs::path& path = rectified();
  Silence quiet;
  for (auto _ : state) {
    reader::QORVReader r("native_cpu");
    r.load(path);
    const auto frames = r.reconstruct_frames({});
    benchmark::DoNotOptimize(frames.data());
  }
}
BENCHMARK(BM_RectifiedAllFrames)->Unit(benchmark::kMillisecond);

// Opening alone, to tell the open share of BM_RectifiedAllFrames apart.
void BM_RectifiedOpen(benchmark::State& state) {
  const fs::path& path = rectified();
  Silence quiet;
  for (auto _ : state) {
    reader::QORVReader r("native_cpu");
    r.load(path);
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_RectifiedOpen)->Unit(benchmark::kMillisecond);

void BM_LercAllFrames(benchmark::State& state) {
  const auto& files = lerc_stack();
  std::vector<float> buf;
  for (auto _ : state) {
    for (const auto& f : files) {
      GDALDatasetH ds = GDALDataset::ToHandle(qorv::core::open_gdal(f, GDAL_OF_RASTER | GDAL_OF_READONLY));
      const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds), c = GDALGetRasterCount(ds);
      buf.resize(static_cast<std::size_t>(w) * h * c);
      const CPLErr err = GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, buf.data(), w, h, GDT_Float32, c, nullptr, 0, 0, 0);
      GDALClose(ds);
      if (err != CE_None) state.SkipWithError("LERC read failed");
      benchmark::DoNotOptimize(buf.data());
    }
  }
}
BENCHMARK(BM_LercAllFrames)->Unit(benchmark::kMillisecond);

void BM_ColdPixelSeries(benchmark::State& state) {
  const fs::path& path = rectified();
  Silence quiet;
  for (auto _ : state) {
    reader::QORVReader r("native_cpu");
    r.load(path);
    const auto series = r.reconstruct_pixel_series(kRow, kCol);
    benchmark::DoNotOptimize(series.data());
  }
}
BENCHMARK(BM_ColdPixelSeries)->Unit(benchmark::kMillisecond);

void BM_LercPixelSeries(benchmark::State& state) {
  const auto& files = lerc_stack();
  float px[3];
  for (auto _ : state) {
    for (const auto& f : files) {
      GDALDatasetH ds = GDALDataset::ToHandle(qorv::core::open_gdal(f, GDAL_OF_RASTER | GDAL_OF_READONLY));
      const CPLErr err = GDALDatasetRasterIO(ds, GF_Read, kCol, kRow, 1, 1, px, 1, 1, GDT_Float32, 3, nullptr, 0, 0, 0);
      GDALClose(ds);
      if (err != CE_None) state.SkipWithError("LERC read failed");
      benchmark::DoNotOptimize(px);
    }
  }
}
BENCHMARK(BM_LercPixelSeries)->Unit(benchmark::kMillisecond);

void BM_FitSharedCores(benchmark::State& state) {
  Silence quiet;
  std::optional<bench::BusyCores> busy;
  if (state.range(0) == 1) busy.emplace();
  for (auto _ : state) {
    encoder::QORVCompressor c(bench::demo_compressor_options());
    c.load_dataset_folder(bench::demo_series().string(), bench::demo_load_options());
    c.prepare_training_data_optimized();
    c.build_qorv_model(bench::bench_model());
    c.fit(bench::demo_fit_options());
  }
}
// With --benchmark_repetitions=3 the "_min" rows are the best of three.
BENCHMARK(BM_FitSharedCores)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
