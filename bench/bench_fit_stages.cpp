// Where a fit's wall time goes, stage by stage, alone (/0) and beside a
// process spinning on every core (/1), on the same demo fit that
// BM_FitSharedCores times whole. BM_FitStages: loading the series,
// preparing the training data, building the model, the run's set-up, then
// inside the training loop the batch hand-over (`batch_wait`: the loop
// waiting for, or making, its next batch), the engine's steps, importance
// samplers, the loop's bookkeeping and the producer's stop; `producer` is
// the producer thread's time making batches beside the loop and
// `loop_batches` the batches the loop made itself. Counters are seconds of
// wall time. BM_FitStep times the fit's own step with nothing beside it
// (`step_ms` per step): a fit whose steps slow more on busy cores than this
// loses the difference to what runs beside them.
// With --benchmark_repetitions=3 the "_min" rows are the best of three.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "fit_bench.hpp"
#include "quiet_stdout.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/batches/host_batch_pipeline.hpp"
#include "qorv/encoder/batches/host_batch_producer.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/training/native_training.hpp"

namespace {

using namespace qorv;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point& mark) {
  const Clock::time_point now = Clock::now();
  const double s = std::chrono::duration<double>(now - mark).count();
  mark = now;
  return s;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Alone (/0) and beside a spinning process (/1), once each per repetition.
void alone_and_busy(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->ComputeStatistics("min", best);
}

void BM_FitStages(benchmark::State& state) {
  QuietStdout quiet;
  core::ProgressBar::set_global_enabled(false);
  std::optional<bench::BusyCores> busy;
  if (state.range(0) == 1) busy.emplace();
  for (auto _ : state) {
    Clock::time_point mark = Clock::now();
    const Clock::time_point start = mark;
    encoder::QORVCompressor c(bench::demo_compressor_options());
    c.load_dataset_folder(bench::demo_series().string(), bench::demo_load_options());
    const double load = seconds_since(mark);
    c.prepare_training_data_optimized();
    const double prepare = seconds_since(mark);
    c.build_qorv_model(bench::bench_model());
    const double build = seconds_since(mark);
    const encoder::FitOptions options = bench::demo_fit_options();
    std::optional<encoder::InMemoryRun> run = encoder::set_up_in_memory_run(c, options);
    if (!run) {
      state.SkipWithError("the demo series has no valid sample");
      return;
    }
    const double run_set_up = seconds_since(mark);
    encoder::HostRunTimes t;
    encoder::train_from_host_batches(c, *run, options, &t);
    const double loop = seconds_since(mark);
    const double total = std::chrono::duration<double>(mark - start).count();
    state.counters["load"] = load;
    state.counters["prepare"] = prepare;
    state.counters["build"] = build;
    state.counters["run_set_up"] = run_set_up;
    state.counters["loop_set_up"] = t.set_up;
    state.counters["batch_wait"] = t.batch_wait;
    state.counters["steps"] = t.steps;
    state.counters["sampler"] = t.sampler;
    state.counters["bookkeeping"] = t.bookkeeping;
    state.counters["shut_down"] = t.shut_down;
    state.counters["loop"] = loop;
    state.counters["total"] = total;
    state.counters["loop_batches"] = static_cast<double>(t.batches_made_by_loop);
    state.counters["producer"] = t.producer;
  }
}
BENCHMARK(BM_FitStages)->Apply(alone_and_busy);

// The fit's own step alone: the same network and batches as the fit (its
// first pass, made beforehand and trained in turn) with no producer beside
// it, so the step's slowdown on busy cores reads apart from the loop's.
void BM_FitStep(benchmark::State& state) {
  QuietStdout quiet;
  core::ProgressBar::set_global_enabled(false);
  encoder::QORVCompressor c(bench::demo_compressor_options());
  c.load_dataset_folder(bench::demo_series().string(), bench::demo_load_options());
  c.prepare_training_data_optimized();
  c.build_qorv_model(bench::bench_model());
  const encoder::FitOptions options = bench::demo_fit_options();
  std::optional<encoder::InMemoryRun> run = encoder::set_up_in_memory_run(c, options);
  if (!run) {
    state.SkipWithError("the demo series has no valid sample");
    return;
  }
  // The first pass's batches as the fit draws them, made here in turn.
  encoder::HostProducerInputs in;
  in.valid_positions = run->valid_positions;
  in.batch_size = run->batch_size;
  in.sampling_steps_per_pass = run->plan.sampling_steps_per_pass;
  in.total_steps = run->plan.sampling_steps_per_pass;
  in.stream_values = run->values;
  in.spatial_coords = run->spatial_coords;
  in.time_values = run->time_values;
  in.spatial_size = run->spatial_size;
  const std::int64_t width = run->values.shape(1);
  encoder::HostBatchPipeline pipeline(2, in.batch_size, width, encoder::ValueType::float32);
  std::vector<std::pair<core::NdArray<float>, encoder::ValueArray>> batches;
  {
    encoder::HostBatchSource source(in, pipeline);
    for (std::int64_t s = 0; s < in.total_steps; ++s) {
      const std::int64_t b = *source.next_batch();
      batches.emplace_back(pipeline.pair(b).coords.clone(), encoder::ValueArray(pipeline.pair(b).targets.f32().clone()));
      pipeline.return_buffer(b);
    }
  }
  std::optional<bench::BusyCores> busy;
  if (state.range(0) == 1) busy.emplace();
  constexpr int kSteps = 400;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int s = 0; s < kSteps; ++s) {
      const auto& [coords, targets] = batches[static_cast<std::size_t>(s) % batches.size()];
      benchmark::DoNotOptimize(
          c.model->train_step_streaming(coords, encoder::as_target_array(targets), options.lr, {.read_loss = false}));
    }
    state.counters["step_ms"] = 1e3 * std::chrono::duration<double>(Clock::now() - start).count() / kSteps;
  }
  state.counters["batch"] = static_cast<double>(in.batch_size);
}
BENCHMARK(BM_FitStep)->Apply(alone_and_busy);

}  // namespace
