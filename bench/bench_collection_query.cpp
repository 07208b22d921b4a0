// Collection query speed and stream memory on four containers encoded from
// the quarters of one real series (CBERS-4 AWFI, 24 frames of 50 x 50 pixels,
// 4 bands): scattered points over the whole collection serially and on four
// "qorv-query" workers, the whole extent as a box, and the most block bytes a
// stream holds under a small memory limit (counter "peak_bytes" against
// "memory_limit"; the first must never exceed the second).
#include <benchmark/benchmark.h>

#include "quiet_stdout.hpp"
#include <fcntl.h>
#include <gdal_priv.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/collection/collection_query.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorv;

// Builds four small containers once, then times queries over them as one collection. The shared
// fixture crops the source, encodes each quarter, and takes the query box and random points from
// the bounds of the joined collection. Each benchmark opens its own collection on those files
// before its timed loop, so set-up stays out of the figures. The stream case runs under this limit
// of 65536 bytes and reports an error when its peak goes above it.
constexpr std::int64_t kStreamLimit = 64 * 1024;

// Owns the temporary folder with the crops and containers; the member paths stay valid only while
// it lives.
struct Fixture {
  fs::path dir;
  std::vector<fs::path> members;
  core::NdArray<double> points{core::Shape{2000, 2}};
  std::vector<double> bounds;

  Fixture() {
    interop::ensure_gdal();
    core::ProgressBar::set_global_enabled(false);
    dir = qorv::core::make_temporary_folder("qorv-bench-coll");
    const fs::path src = fs::path(QORV_SOURCE_DIR) / "data" / "demo" / "cbers4_awfi_24";
    // Holds for the rest of the constructor, so it covers all four encodes.
    QuietStdout quiet;
    // Offsets 0 and 25 cut the 50 x 50 frames into four 25 x 25 quarters that meet without
    // overlap.
    for (int row : {0, 25})
      for (int col : {0, 25}) {
        const fs::path tifs = dir / ("q" + std::to_string(row) + "_" + std::to_string(col));
        // Column goes before row, the x, y order that -srcwin expects.
        crop(src, tifs, col, row);
        members.push_back(encode(tifs, fs::path(tifs.string() + ".qorv")));
      }
    dataset::QORVCollection c({.mode = "native_cpu"});
    // A copy is handed over because open_collection needs the member list again later.
    c.add(std::vector<fs::path>(members));
    const auto b = *c.bounds();
    bounds.assign(b.begin(), b.end());
    std::mt19937_64 rng(7);
    // Bounds run min x, min y, max x, max y, so points fall anywhere in the joined extent and may
    // hit any of the four members.
    std::uniform_real_distribution<double> x(b[0], b[2]), y(b[1], b[3]);
    for (std::int64_t i = 0; i < points.shape(0); ++i) {
      points(i, 0) = x(rng);
      points(i, 1) = y(rng);
    }
  }
  ~Fixture() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static void crop(const fs::path& from, const fs::path& to, int col, int row) {
    qorv::core::make_folders(to);
    for (const auto& e : fs::directory_iterator(from)) {
      if (e.path().extension() != ".tif") continue;
      const std::string c = std::to_string(col), r = std::to_string(row);
      std::unique_ptr<GDALDataset> in(qorv::core::open_gdal(e.path(), GDAL_OF_RASTER | GDAL_OF_READONLY));
      if (!in) throw std::runtime_error("cannot open " + e.path().string());
      // The crop goes to the path handed in, not to the final name. The output dataset closes when
      // the lambda returns, so the file is complete by then.
      interop::write_whole_file(to / e.path().filename(), [&](const std::string& part) {
        std::unique_ptr<GDALDataset> out(
            qorv::core::translate_raster(part, *in, {"-of", "GTiff", "-srcwin", c, r, "25", "25", "-q"}));
        if (!out) throw std::runtime_error("cannot crop " + e.path().string());
      });
    }
  }

  // Loading, preparing, building, fitting and saving must run in this order, each step using what
  // the one before left in the compressor. One epoch on a small model is enough because query
  // speed and memory are measured here, not accuracy.
  static fs::path encode(const fs::path& folder, const fs::path& out) {
    encoder::QORVCompressor c({.train_dtype = "float32", .train_mode = "native_cpu"});
    c.load_dataset_folder(folder.string(), {.expected_bands = 4, .scale_factor = 1.0});
    c.prepare_training_data_optimized({});
    encoder::ModelOptions model;
    model.xy_hash_size = 12;
    model.xy_base_resolution = 8;
    model.xy_n_levels = 4;
    model.xy_per_level_scale = 1.5;
    model.xy_features_per_level = 2;
    model.t_hash_size = 12;
    model.t_base_resolution = 4;
    model.t_n_levels = 4;
    model.t_per_level_scale = 1.5;
    model.t_features_per_level = 2;
    model.spatial_scale = 1.0;
    model.decoder_hidden = 32;
    model.n_hidden_layers = 1;
    c.build_qorv_model(model);
    c.fit({.epochs = 1, .batch_size = 256, .early_stop = false});
    c.save_qorv(out.string());
    return out;
  }
};

Fixture& fixture() {
  // Encoding happens once, at the first call; the folder is removed when the program exits.
  static Fixture f;
  return f;
}

// Without an explicit limit the collection gets 1 GiB, which leaves the small limit to the stream
// benchmark.
dataset::QORVCollection open_collection(std::int64_t workers, std::int64_t memory_limit = std::int64_t{1} << 30) {
  dataset::QORVCollection c({.mode = "native_cpu", .memory_limit = memory_limit, .workers = workers});
  c.add(std::vector<fs::path>(fixture().members));
  return c;
}

void BM_CollectionPoints(benchmark::State& state) {
  auto& f = fixture();
  dataset::QORVCollection c = open_collection(state.range(0));
  QuietStdout quiet;
  for (auto _ : state) {
    // The query result is a variant; std::get throws if it holds something other than a plain
    // float array.
    auto r = std::get<core::NdArray<float>>(c.query({.points = f.points}));
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * f.points.shape(0));
}
BENCHMARK(BM_CollectionPoints)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectionBox(benchmark::State& state) {
  auto& f = fixture();
  dataset::QORVCollection c = open_collection(state.range(0));
  QuietStdout quiet;
  for (auto _ : state) {
    // An output of 50 x 50 matches the pixel grid of the four quarters together.
    auto r = std::get<core::NdArray<float>>(c.query({.bbox = f.bounds, .out_shape = std::vector<double>{50, 50}}));
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * 50 * 50);
}
BENCHMARK(BM_CollectionBox)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectionStreamWithinLimit(benchmark::State& state) {
  auto& f = fixture();
  dataset::QORVCollection c = open_collection(state.range(0), kStreamLimit);
  QuietStdout quiet;
  std::int64_t peak = 0, blocks = 0;
  for (auto _ : state) {
    auto s = std::get<dataset::QueryBlockStream>(c.query({.points = f.points, .stream = true}));
    for (const auto& block : s) {
      benchmark::DoNotOptimize(block.data().data());
      ++blocks;
    }
    // Read after the loop has drained the stream, so it covers all blocks; the largest value over
    // the iterations is kept.
    peak = std::max(peak, s.peak_bytes_in_flight());
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["memory_limit"] = static_cast<double>(kStreamLimit);
  // Divides the total by the iterations: 30 blocks in 10 iterations are reported as 3.
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
  // A peak equal to the limit still passes; only more than 65536 bytes marks the run as failed.
  if (peak > kStreamLimit) state.SkipWithError("the stream held more than its memory limit");
}
BENCHMARK(BM_CollectionStreamWithinLimit)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
