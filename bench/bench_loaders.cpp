// Throughput of the compressor loaders: a folder of dated GeoTIFFs read into
// a float16 cube, and Zarr frames read whole or one at a time.
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gdal_priv.h>

#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "qorv/encoder/loaders/loaders.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorv;

// Times two ways into the encoder, a folder of two-band GeoTIFFs and a single-band Zarr cube.
// fixture() writes both to a temporary folder on its first call and hands the same paths to the
// benchmarks, so writing the data stays outside the timed loops. The two Zarr benchmarks read the
// same 24 frames and differ in how many calls they take, which makes their rates directly
// comparable. The folder goes away when the program ends.
constexpr int kFrames = 24, kSize = 256, kBands = 2;

struct Fixture {
  fs::path root;
  std::string folder, zarr;

  Fixture() {
    qorv::core::gdal_ready();
    core::ProgressBar::set_global_enabled(false);
    // The random suffix keeps two runs at the same time out of each other's folder, which the
    // destructor deletes whole.
    root = fs::temp_directory_path() / ("qorv_bench_loaders_" + std::to_string(std::random_device{}()));
    folder = (root / "tifs").string();
    zarr = (root / "cube.zarr").string();
    qorv::core::make_folders(folder);
    // The fixed seed repeats the same values in every run. The Zarr cube draws on from where the
    // GeoTIFFs stop, so a change to the frames changes the cube too.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(0, 10000);
    std::vector<std::int16_t> plane(static_cast<std::size_t>(kSize * kSize));
    auto* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    for (int t = 0; t < kFrames; ++t) {
      // Two frames a month: t = 0 gives D20240105, t = 1 D20240120 and t = 23 D20241220. The
      // padding zero keeps name order equal to date order; more than 24 frames would run into
      // month 13.
      const std::string name = folder + "/scene_D2024" + (t / 2 + 1 < 10 ? "0" : "") + std::to_string(t / 2 + 1) +
                               (t % 2 ? "20" : "05") + "_.tif";
      std::unique_ptr<GDALDataset> ds(core::create_raster(*gtiff, name, kSize, kSize, kBands, GDT_Int16, nullptr));
      double gt[6] = {0, 30, 0, 0, 0, -30};
      ds->SetGeoTransform(gt);
      for (int b = 1; b <= kBands; ++b) {
        for (auto& v : plane) v = static_cast<std::int16_t>(value(rng));
        ds->GetRasterBand(b)->SetNoDataValue(-9999);
        if (ds->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, kSize, kSize, plane.data(), kSize, kSize, GDT_Int16, 0, 0) !=
            CE_None) {
          throw std::runtime_error("cannot write a fixture band");
        }
      }
    }
    auto* zdrv = GetGDALDriverManager()->GetDriverByName("Zarr");
    // Declared before the group, dimensions and arrays, so those are released first and the
    // dataset closes last, as the constructor ends.
    std::unique_ptr<GDALDataset> ds(core::create_multidimensional(*zdrv, zarr));
    auto g = ds->GetRootGroup();
    auto f64 = GDALExtendedDataType::Create(GDT_Float64);
    auto dt = g->CreateDimension("time", "TEMPORAL", "", kFrames);
    auto dy = g->CreateDimension("latitude", "HORIZONTAL_Y", "", kSize);
    auto dx = g->CreateDimension("longitude", "HORIZONTAL_X", "", kSize);
    // Entry i is first + step * i: latitude runs from 50 down to 50 - 0.01 * 255 = 47.45, time
    // from day 0 to day 16 * 23 = 368. Setting the indexing variable ties the array to its
    // dimension, where a reader looks for the coordinates.
    auto write_axis = [&](const std::shared_ptr<GDALDimension>& d, const char* name, double first, double step) {
      auto a = g->CreateMDArray(name, {d}, f64);
      std::vector<double> v(d->GetSize());
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = first + step * static_cast<double>(i);
      const GUInt64 s[1] = {0};
      const size_t c[1] = {v.size()};
      a->Write(s, c, nullptr, nullptr, f64, v.data());
      d->SetIndexingVariable(a);
      return a;
    };
    auto time = write_axis(dt, "time", 0, 16);
    time->SetUnit("days since 2024-01-01");
    write_axis(dy, "latitude", 50, -0.01);
    write_axis(dx, "longitude", 10, 0.01);
    auto arr = g->CreateMDArray("ndvi", {dt, dy, dx}, GDALExtendedDataType::Create(GDT_Int16));
    arr->SetNoDataValue(-9999.0);
    // Stored 0 to 10000 stands for 0 to 1, the valid range both Zarr benchmarks pass.
    arr->SetScale(0.0001);
    std::vector<std::int16_t> cube(static_cast<std::size_t>(kFrames) * kSize * kSize);
    for (auto& v : cube) v = static_cast<std::int16_t>(value(rng));
    const GUInt64 s[3] = {0, 0, 0};
    const size_t c[3] = {kFrames, kSize, kSize};
    arr->Write(s, c, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Int16), cube.data());
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing; an exception leaving a
    // destructor would end the program.
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadFolderStandardFloat16(benchmark::State& state) {
  auto& f = fixture();
  encoder::QORVDatasetLoader loader(encoder::ValueType::float16);
  for (auto _ : state) {
    auto cube = loader.load_folder(f.folder, {.expected_bands = kBands, .scale_factor = 0.0001});
    benchmark::DoNotOptimize(cube.volume.size());
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kSize * kSize * kBands);
}
BENCHMARK(BM_LoadFolderStandardFloat16)->Unit(benchmark::kMillisecond);

void BM_ZarrReadAllFrames(benchmark::State& state) {
  auto& f = fixture();
  encoder::ZarrStreamingSource src(f.zarr, std::nullopt, std::nullopt, std::nullopt,
                                   {.valid_range = encoder::ValueRange{0, 1}, .dtype_np = encoder::ValueType::float16});
  std::vector<std::int64_t> all(kFrames);
  for (int t = 0; t < kFrames; ++t) all[static_cast<std::size_t>(t)] = t;
  for (auto _ : state) benchmark::DoNotOptimize(src.read_timesteps(all).size());
  // The cube has one variable, so there is no kBands factor as in the folder benchmark: 24 * 256 *
  // 256 = 1572864 values a turn.
  state.SetItemsProcessed(state.iterations() * kFrames * kSize * kSize);
}
BENCHMARK(BM_ZarrReadAllFrames)->Unit(benchmark::kMillisecond);

void BM_ZarrReadFrameByFrame(benchmark::State& state) {
  auto& f = fixture();
  encoder::ZarrStreamingSource src(f.zarr, std::nullopt, std::nullopt, std::nullopt,
                                   {.valid_range = encoder::ValueRange{0, 1}, .dtype_np = encoder::ValueType::float16});
  for (auto _ : state) {
    for (std::int64_t t = 0; t < kFrames; ++t) benchmark::DoNotOptimize(src.read_timesteps(std::vector<std::int64_t>{t}).size());
  }
  state.SetItemsProcessed(state.iterations() * kFrames * kSize * kSize);
}
BENCHMARK(BM_ZarrReadFrameByFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
