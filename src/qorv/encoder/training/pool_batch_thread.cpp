// Batch thread of a host-trained streaming pool.
#include "qorv/encoder/training/pool_batch_thread.hpp"

#include <optional>

#include "qorv/encoder/batches/host_batches.hpp"
#include "qorv/encoder/training/training_schedule.hpp"

namespace qorv::encoder {

// Draws are made with replacement, so a batch can hold the same row twice. A draw is a place in
// `rows`, not a pool row: with rows {2, 5, 9}, draw 1 selects row 5. `rows` must not be empty.
void draw_pool_batch(Mt64Uniform& rng, const std::vector<std::int64_t>& rows, const SamplerState* sampler,
                     std::int64_t batch_size, std::vector<std::int64_t>& selected) {
  const auto n = static_cast<std::int64_t>(rows.size());
  selected.resize(static_cast<std::size_t>(batch_size));
  if (sampler != nullptr) {
    const std::vector<std::int64_t> draws = sample_hierarchical_cdf(rng, *sampler, batch_size, n);
    for (std::size_t i = 0; i < draws.size(); ++i) selected[i] = rows[static_cast<std::size_t>(draws[i])];
    return;
  }
  for (std::int64_t i = 0; i < batch_size; ++i) {
    selected[static_cast<std::size_t>(i)] = rows[static_cast<std::size_t>(draw_below(rng.engine(), 0, n))];
  }
}

void make_pool_batches(const PoolBatchInputs& in, HostBatchPipeline& pipeline) {
  std::exception_ptr error;
  try {
    // Joined at the end of this block, before the end marker goes out.
    core::WorkerTeam gather_team(kGatherTeamName);
    // Seeding by progress gives each pool its own repeatable sequence: one that begins after 512
    // steps uses 17512.
    Mt64Uniform rng(static_cast<std::uint64_t>(17000 + in.completed_steps));
    std::vector<std::int64_t> selected;
    bool stopped = false;
    for (std::int64_t step = 0; step < in.steps_for_pool && !stopped; ++step) {
      // Drawn before waiting for a pair, so the draws never depend on timing.
      draw_pool_batch(rng, *in.draw_rows, in.importance_sampler.get(), in.batch_size, selected);
      auto buffer = pipeline.get_free_buffer();
      if (!buffer) break;
      HostBatchPair& pair = pipeline.pair(*buffer);
      fill_native_stream_batch(selected, in.stream_pool_values, in.spatial_coords, in.pool_time_values,
                               in.spatial_size, pair.coords, pair.targets, &gather_team, in.prep_workers);
      // A refused pair never reached the training loop and still belongs to this thread, so it
      // goes back to the free buffers before the loop ends.
      if (!pipeline.put_pending(PipelineItem::batch(*buffer))) {
        pipeline.return_buffer(*buffer);
        stopped = true;
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Reached after success, stop and failure alike; `error` is null unless something was thrown.
  // Without this call the training loop could wait for a batch that never comes.
  close_producer(pipeline, error);
}

}  // namespace qorv::encoder
