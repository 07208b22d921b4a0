// The producer of an in-memory host-streaming run: for every planned step
// it picks the batch's valid samples (a uniform strided pass over all of
// them, pass after pass, or importance draws once the trainer has published
// a sampler), gathers coordinates and targets into a free buffer pair and
// hands the pair to the trainer. It ends with the end marker, after an
// error item when something failed. Runs on "qorv-native-batch-prefetch".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qorv/core/ndarray.hpp"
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

// The producer body: never throws; its errors travel as an item.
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
