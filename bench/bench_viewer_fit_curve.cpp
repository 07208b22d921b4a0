// The series plot's fitted curve: one pixel at 2000 grid dates, the query
// the viewer makes for a small step over a long series. On a one-chunk
// container through the single-chunk reader, and on a container cut into
// two time segments with spatial halos through the multi-chunk bridge. The
// containers are encoded from the CBERS crop of the test data in the run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/viewer/interactive/source/bridge_source.hpp"
#include "qorv/viewer/interactive/source/reader_source.hpp"
#include "quiet_stdout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorv;

constexpr int kDates = 2000;

tiled::EncodeTiledOptions quick_options(std::int64_t t_tile_size) {
  tiled::EncodeTiledOptions options;
  options.xy_tile_size = 0;
  options.overlap = 2;
  options.t_tile_size = t_tile_size;
  options.save_residuals = false;
  options.bake_preview = false;
  options.params_override = core::loads(R"({
    "xy_hash_size": 12, "xy_base_resolution": 4, "xy_n_levels": 4, "xy_per_level_scale": 1.6,
    "xy_features_per_level": 2, "t_hash_size": 12, "t_base_resolution": 2, "t_n_levels": 3,
    "t_per_level_scale": 1.6, "t_features_per_level": 2, "decoder_hidden": 16, "n_hidden_layers": 1,
    "epochs": 1, "batch_size": 256, "lr": 0.01, "early_stop": false, "train_mode": "native_cpu"})");
  return options;
}

struct Fixture {
  fs::path dir, single, segmented;
  std::vector<double> times;

  Fixture() {
    core::ProgressBar::set_global_enabled(false);
    dir = qorv::core::make_temporary_folder("qorv-bench-fit");
    const fs::path src = fs::path(QORV_SOURCE_DIR) / "tests" / "data" / "cbers4_crop";
    {
      QuietStdout quiet;
      single = tiled::encode_tiled(src, dir / "single.qorv", quick_options(-1));
      segmented = tiled::encode_tiled(src, dir / "segmented.qorv", quick_options(4));
    }
    for (int k = 0; k < kDates; ++k) times.push_back(k / static_cast<double>(kDates - 1));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FitSingleChunk(benchmark::State& state) {
  Fixture& f = fixture();
  viewer::interactive::ReaderSource source(f.single, "native_cpu");
  const std::vector<std::int64_t> frames(f.times.size(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(source.pixel_values_at(10, 12, f.times, frames));
  state.SetItemsProcessed(state.iterations() * kDates);
}
BENCHMARK(BM_FitSingleChunk)->Unit(benchmark::kMillisecond);

void BM_FitTimeSegments(benchmark::State& state) {
  Fixture& f = fixture();
  viewer::interactive::BridgeSource source(f.segmented, "native_cpu", /*max_cached_readers=*/8, /*wgpu_slots=*/1);
  dataset::QORVDataset ds(f.segmented.string(), "native_cpu");
  std::vector<std::int64_t> frames;
  for (double t : f.times) frames.push_back(ds._tnorm_to_frame_index(t));
  for (auto _ : state) benchmark::DoNotOptimize(source.pixel_values_at(10, 12, f.times, frames));
  state.SetItemsProcessed(state.iterations() * kDates);
}
BENCHMARK(BM_FitTimeSegments)->Unit(benchmark::kMillisecond);

}  // namespace
