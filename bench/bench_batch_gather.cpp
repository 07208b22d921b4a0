// Host-side training batch work: gathering a batch of coordinates and
// targets (serial and on a worker team, float32 and float16 targets),
// two-level importance draws, and in-place band normalisation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qorv/encoder/loaders/band_normalization.hpp"
#include "qorv/encoder/batches/host_batches.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"
#include "qorv/core/parallel.hpp"

namespace {

using namespace qorv;
using encoder::ValueArray;

// Times three separate steps of batch preparation on synthetic data held in memory. Inputs come
// from fixed seeds or formulas, so runs on one machine are comparable. The gather and
// normalisation cases take their worker count as a benchmark argument and report real time, since
// work on other threads would not show fully in the main thread's CPU time.
constexpr std::int64_t kFrames = 64, kSlots = 256 * 256, kOutputs = 4, kBatch = 65536;

// Values hold one row per frame and slot, 64 * 65536 = 4194304 rows, and the selected positions
// are drawn from that whole range, with repeats possible.
struct Training {
  core::NdArray<float> spatial{{kSlots, 2}, 0.5f};
  core::NdArray<float> times{{kFrames}, 0.25f};
  ValueArray values{core::NdArray<float>({kFrames * kSlots, kOutputs}, 0.5f)};
  std::vector<std::int64_t> selected;
  Training() {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::int64_t> pick(0, kFrames * kSlots - 1);
    selected.resize(kBatch);
    for (auto& p : selected) p = pick(rng);
  }
};

void BM_BatchGather(benchmark::State& state) {
  // Built on the first call and shared by all argument pairs, so each gathers the same positions.
  static Training data;
  const std::int64_t workers = state.range(0);
  // The second argument picks float16 targets; the source values stay float32 in both cases.
  const bool half = state.range(1) != 0;
  core::NdArray<float> coords({kBatch, 3});
  ValueArray targets = half ? ValueArray(core::NdArray<core::float16>({kBatch, kOutputs}))
                            : ValueArray(core::NdArray<float>({kBatch, kOutputs}));
  core::WorkerTeam team("qorv-bench-fill");
  for (auto _ : state) {
    encoder::fill_native_stream_batch(data.selected, data.values, data.spatial, data.times, kSlots, coords, targets,
                                      &team, workers);
    benchmark::DoNotOptimize(coords.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BatchGather)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Args({4, 1})->UseRealTime();

void BM_HierarchicalDraw(benchmark::State& state) {
  // Three blocks of weights, so that the draw has more than one block to choose from.
  std::vector<float> weights(3 * encoder::kCdfBlockSize);
  // Weights cycle through 1 to 97; none is zero, so every entry can be drawn.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0f + static_cast<float>(i % 97);
  const auto sampler = encoder::build_sampler_state(weights);
  encoder::Mt64Uniform rng(1);
  for (auto _ : state) {
    auto draws = encoder::sample_hierarchical_cdf(rng, sampler, kBatch, static_cast<std::int64_t>(weights.size()));
    benchmark::DoNotOptimize(draws.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HierarchicalDraw);

void BM_NormalizeBands(benchmark::State& state) {
  const std::int64_t n = 4000000, bands = 4;
  core::NdArray<float> source({n, bands});
  for (std::int64_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
  core::NdArray<bool> valid({n}, true);
  for (auto _ : state) {
    state.PauseTiming();
    // Normalising overwrites its input, so each iteration gets a fresh clone, made while the clock
    // is paused.
    ValueArray values(source.clone());
    state.ResumeTiming();
    benchmark::DoNotOptimize(encoder::normalize_bands(values, valid, state.range(0)));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NormalizeBands)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
