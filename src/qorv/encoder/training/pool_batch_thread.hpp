// The batch thread of one host-trained streaming pool
// ("qorv-native-stream-batches"): it draws each batch's pool rows
// (uniformly, or from the pool's importance distribution), gathers them into
// a free buffer pair with a small worker pool and hands the pair to the
// training loop. It uses only its own pool's pipeline and values, so a
// thread still finishing never touches a later pool.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/batches/host_batch_pipeline.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

inline constexpr const char* kStreamBatchThreadName = "qorv-native-stream-batches";

struct PoolBatchInputs {
  ValueArray stream_pool_values;        // (pool_size, K)
  core::NdArray<float> spatial_coords;  // (spatial_size, 2)
  core::NdArray<float> pool_time_values;
  std::int64_t spatial_size = 1;
  std::int64_t batch_size = 1;
  std::int64_t steps_for_pool = 0;
  std::int64_t prep_workers = 1;
  // Steps completed before this pool: the generator's seed is 17000 + it.
  std::int64_t completed_steps = 0;
  // The pool rows batches are drawn from (the rows with a finite target);
  // importance draws index this list.
  std::shared_ptr<const std::vector<std::int64_t>> draw_rows;
  std::shared_ptr<const SamplerState> importance_sampler;
};

// The thread body: never throws; errors travel as an item, then the end
// marker, unless the pool was stopped first.
void make_pool_batches(const PoolBatchInputs& in, HostBatchPipeline& pipeline);

// The rows of one batch: `batch_size` draws (uniform, or by importance when
// a sampler is given) mapped through `rows`.
void draw_pool_batch(Mt64Uniform& rng, const std::vector<std::int64_t>& rows, const SamplerState* sampler,
                     std::int64_t batch_size, std::vector<std::int64_t>& selected);

}  // namespace qorv::encoder
