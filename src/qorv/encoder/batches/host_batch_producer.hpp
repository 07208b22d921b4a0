// The batches of an in-memory host-streaming run: for every planned step
// the batch's valid samples (a uniform strided pass over all of them, pass
// after pass, or importance draws once the trainer has published a
// sampler), their coordinates and targets gathered into a free buffer pair.
// A producer thread ("qorv-native-batch-prefetch") makes them ahead of the
// trainer and hands the pairs over; it ends with the end marker, after an
// error item when something failed. A trainer that finds no batch queued
// makes the next one itself instead of waiting for a producer the scheduler
// has not run.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"
#include "qorv/encoder/batches/host_batch_pipeline.hpp"
#include "qorv/encoder/loaders/value_array.hpp"
#include "qorv/engine/batch_gather.hpp"

namespace qorv::encoder {

inline constexpr const char* kBatchPrefetchThreadName = "qorv-native-batch-prefetch";

// Everything the producer reads; fixed before it starts, never written
// while it runs. Arrays share storage with the run that made them, so the
// producer keeps them alive for as long as it holds this record.
struct HostProducerInputs {
  std::shared_ptr<const std::vector<std::int64_t>> valid_positions;
  std::int64_t batch_size = 1;
  std::int64_t sampling_steps_per_pass = 1;
  std::int64_t total_steps = 0;
  ValueArray stream_values;
  core::NdArray<float> spatial_coords;
  core::NdArray<float> time_values;
  std::int64_t spatial_size = 1;
  std::int64_t prep_workers = 1;
  // The engine's fused gather (uniform batches only), or null.
  std::shared_ptr<const engine::BatchGather> fused_gather;
};

// One run's batches, made in step order by whichever thread comes first.
// The draws are taken under one lock, step after step, so step s gets the
// same rows whoever makes it and however far ahead the producer runs.
class HostBatchSource {
 public:
  // Both must outlive the source.
  HostBatchSource(const HostProducerInputs& inputs, HostBatchPipeline& pipeline);
  HostBatchSource(const HostBatchSource&) = delete;
  HostBatchSource& operator=(const HostBatchSource&) = delete;

  // The producer thread's body: makes batches into free pairs until every
  // step has one or the run is stopped. Never throws; its error travels as
  // an item, then the end marker.
  void run_ahead();
  // The trainer's next batch, as a pair to hand back with return_buffer:
  // the one queued, or one made here when none is and the producer is not
  // making one. nullopt at the end marker; rethrows a making error.
  std::optional<std::int64_t> next_batch();

  std::int64_t made_by_trainer() const;
  // Wall seconds the producer thread spent making and queuing batches.
  double producer_seconds() const;

  // What the draws carry from step to step.
  struct DrawState {
    Mt64Uniform rng{42};
    std::int64_t pass_index = -1;
    std::uint64_t stride = 1;
    std::uint64_t offset = 0;
  };

 private:
  // Makes step next_step_ into `buffer`; the caller holds making_.
  void make(std::int64_t buffer);
  // make, or on its error: the error kept for every later call, the pair
  // handed back, the error rethrown.
  void make_or_fail(std::int64_t buffer);

  const HostProducerInputs& in_;
  HostBatchPipeline& pipeline_;
  core::WorkerTeam gather_team_;  // joined before the pairs it fills go
  mutable std::mutex making_;     // held while one batch is made
  DrawState draws_;
  std::int64_t next_step_ = 0;
  std::exception_ptr failed_;
  std::vector<std::int64_t> order_, selected_;
  std::int64_t made_by_trainer_ = 0;
  double producer_seconds_ = 0.0;
};

// A producer thread's whole body over its own source (a consumer that only
// takes queued batches).
void produce_batches(const HostProducerInputs& in, HostBatchPipeline& pipeline);

// The rows of step `step`'s uniform batch as indices into the valid
// samples: row i is (offset + ((step mod S) * B + i) * stride) mod count.
void uniform_batch_order(std::int64_t step, std::int64_t sampling_steps_per_pass, std::int64_t batch_size,
                         std::uint64_t stride, std::uint64_t offset, std::uint64_t count,
                         std::vector<std::int64_t>& order);

// Whether the fused gather's 64-bit index arithmetic is exact for a run of
// `count` valid samples, S steps per pass and batches of B.
bool fused_gather_index_fits(std::uint64_t count, std::int64_t sampling_steps_per_pass, std::int64_t batch_size);

}  // namespace qorv::encoder
