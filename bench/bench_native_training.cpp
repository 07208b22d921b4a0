// Host side of native training: how fast the in-memory producer hands
// batches through the two-queue pipeline (uniform strided passes, host
// gather on a worker pool), the strided batch order alone, and the
// streaming batch thread drawing from a pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "qorv/core/sync.hpp"
#include "qorv/encoder/batches/host_batch_pipeline.hpp"
#include "qorv/encoder/batches/host_batch_producer.hpp"
#include "qorv/encoder/training/pool_batch_thread.hpp"

namespace {

using namespace qorv;
using encoder::HostBatchPipeline;
using encoder::ValueArray;

// Measures how fast batches can be prepared on the host, with no training behind them. Two of the
// benchmarks start a named thread that fills a HostBatchPipeline while the benchmark's own thread
// takes each batch and gives it straight back, so the rate is the producer's and not a model's.
// The third times the computation of a batch's sample order without any pipeline.
constexpr std::int64_t kFrames = 32, kSlots = 256 * 256, kOutputs = 4;

// Half of the 32 * 65536 samples: positions 0, 2, 4 and so on, 1048576 in all. The gaps keep a
// position from being equal to its index in the list.
std::shared_ptr<const std::vector<std::int64_t>> every_other_sample() {
  auto v = std::make_shared<std::vector<std::int64_t>>();
  for (std::int64_t p = 0; p < kFrames * kSlots; p += 2) v->push_back(p);
  return v;
}

// Batches per second through produce_batches with an immediate consumer.
void BM_InMemoryProducer(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  encoder::HostProducerInputs in;
  in.valid_positions = every_other_sample();
  in.stream_values = ValueArray(core::NdArray<float>({kFrames * kSlots, kOutputs}, 0.5f));
  in.spatial_coords = core::NdArray<float>({kSlots, 2}, 0.5f);
  in.time_values = core::NdArray<float>({kFrames}, 0.25f);
  in.spatial_size = kSlots;
  in.batch_size = batch;
  // Rounded up, so a last partial batch counts as a step: 1048576 positions make 16 steps at batch
  // 65536 and 2 at 524288.
  in.sampling_steps_per_pass =
      (static_cast<std::int64_t>(in.valid_positions->size()) + batch - 1) / batch;
  in.prep_workers = 4;
  std::int64_t batches = 0;
  for (auto _ : state) {
    in.total_steps = 64;
    // The thread's lambda holds the pipeline by reference, so the pipeline is declared first and
    // the thread is joined before the turn ends.
    HostBatchPipeline pipeline(3, batch, kOutputs, encoder::ValueType::float32);
    core::NamedThread producer(encoder::kBatchPrefetchThreadName, [&] { produce_batches(in, pipeline); });
    while (auto b = HostBatchPipeline::unpack(pipeline.take_pending())) {
      // The targets are looked at before the buffer goes back, since after return_buffer it is no
      // longer the consumer's.
      benchmark::DoNotOptimize(pipeline.pair(*b).targets.f32().data());
      pipeline.return_buffer(*b);
      ++batches;
    }
    producer.join();
  }
  state.SetItemsProcessed(batches * batch);
}
// Real time, because the work happens on other threads and this thread's CPU time would leave it
// out.
BENCHMARK(BM_InMemoryProducer)->Arg(65536)->Arg(524288)->UseRealTime()->Unit(benchmark::kMillisecond);

// The 128-bit strided order of one batch.
void BM_UniformBatchOrder(benchmark::State& state) {
  std::vector<std::int64_t> order;
  std::int64_t step = 0;
  for (auto _ : state) {
    // The step advances every turn, so successive turns order different batches, while the vector
    // outside the loop lets its storage be reused.
    encoder::uniform_batch_order(step++, 200, 524288, 2654435761ull, 12345, 100000000, order);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * 524288);
}
BENCHMARK(BM_UniformBatchOrder)->Unit(benchmark::kMillisecond);

// Batches per second from one streaming pool's batch thread.
void BM_PoolBatchThread(benchmark::State& state) {
  const std::int64_t batch = 65536;
  encoder::PoolBatchInputs in;
  in.stream_pool_values = ValueArray(core::NdArray<float>({kFrames * kSlots, kOutputs}, 0.5f));
  in.spatial_coords = core::NdArray<float>({kSlots, 2}, 0.5f);
  in.pool_time_values = core::NdArray<float>({kFrames}, 0.25f);
  in.spatial_size = kSlots;
  in.batch_size = batch;
  in.prep_workers = 4;
  in.draw_rows = every_other_sample();
  std::int64_t batches = 0;
  for (auto _ : state) {
    in.steps_for_pool = 64;
    HostBatchPipeline pipeline(3, batch, kOutputs, encoder::ValueType::float32);
    core::NamedThread thread(encoder::kStreamBatchThreadName, [&] { make_pool_batches(in, pipeline); });
    while (auto b = HostBatchPipeline::unpack(pipeline.take_pending())) {
      pipeline.return_buffer(*b);
      ++batches;
    }
    thread.join();
  }
  // Counts the batches that really arrived, not the 64 asked for per turn.
  state.SetItemsProcessed(batches * batch);
}
BENCHMARK(BM_PoolBatchThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
