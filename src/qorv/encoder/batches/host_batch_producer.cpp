// Host batch producer of the in-memory training run.
#include "qorv/encoder/batches/host_batch_producer.hpp"

#include <limits>
#include <optional>

#include "qorv/encoder/batches/host_batches.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"
#include "qorv/encoder/training/training_schedule.hpp"
#include "qorv/encoder/training/worker_pool.hpp"

namespace qorv::encoder {

void uniform_batch_order(std::int64_t step, std::int64_t sampling_steps_per_pass, std::int64_t batch_size,
                         std::uint64_t stride, std::uint64_t offset, std::uint64_t count,
                         std::vector<std::int64_t>& order) {
  const auto first =
      static_cast<std::uint64_t>(step % sampling_steps_per_pass) * static_cast<std::uint64_t>(batch_size);
  order.resize(static_cast<std::size_t>(batch_size));
  for (std::int64_t i = 0; i < batch_size; ++i) {
    order[static_cast<std::size_t>(i)] =
        static_cast<std::int64_t>(strided_index(offset, first + static_cast<std::uint64_t>(i), stride, count));
  }
}

bool fused_gather_index_fits(std::uint64_t count, std::int64_t sampling_steps_per_pass, std::int64_t batch_size) {
  // Largest term: offset + (S * B - 1) * stride with offset, stride < count.
  const unsigned __int128 draws = static_cast<unsigned __int128>(sampling_steps_per_pass) * batch_size;
  const unsigned __int128 largest = draws * count + count;
  return largest <= std::numeric_limits<std::uint64_t>::max();
}

namespace {

// The state the producer thread owns alone.
struct ProducerState {
  Mt64Uniform rng{42};
  std::int64_t pass_index = -1;
  std::uint64_t stride = 1;
  std::uint64_t offset = 0;
};

// At the first step of every pass: a stride draw (more than two samples
// only), then an offset draw, whichever path the step then takes.
void open_pass_if_needed(ProducerState& st, std::int64_t step, std::int64_t steps_per_pass, std::int64_t count) {
  const std::int64_t current_pass = step / steps_per_pass;
  if (current_pass == st.pass_index) return;
  st.pass_index = current_pass;
  st.stride = static_cast<std::uint64_t>(random_stride(st.rng.engine(), count));
  st.offset = static_cast<std::uint64_t>(draw_below(st.rng.engine(), 0, count));
}

// False when the run was stopped; the pair then went back to the free queue.
bool hand_over(HostBatchPipeline& pipeline, std::int64_t buffer) {
  if (pipeline.put_pending(PipelineItem::batch(buffer))) return true;
  pipeline.return_buffer(buffer);
  return false;
}

void produce(const HostProducerInputs& in, HostBatchPipeline& pipeline, std::optional<WorkerPool>& executor) {
  ProducerState st;
  const std::vector<std::int64_t>& positions = *in.valid_positions;
  const auto count = static_cast<std::int64_t>(positions.size());
  if (in.prep_workers > 1 && !in.fused_gather) executor.emplace(in.prep_workers, "qorv-native-batch-prep");
  std::vector<std::int64_t> order;
  std::vector<std::int64_t> selected(static_cast<std::size_t>(in.batch_size));

  for (std::int64_t step = 0; step < in.total_steps; ++step) {
    open_pass_if_needed(st, step, in.sampling_steps_per_pass, count);
    if (in.fused_gather) {
      auto buffer = pipeline.get_free_buffer();
      if (!buffer) return;
      HostBatchPair& pair = pipeline.pair(*buffer);
      const auto start = static_cast<std::uint64_t>(step % in.sampling_steps_per_pass) *
                         static_cast<std::uint64_t>(in.batch_size);
      in.fused_gather->fill(positions, in.stream_values.f32().span(), in.spatial_coords.span(),
                            in.time_values.span(), in.spatial_size, start, st.stride, st.offset, pair.coords.span(),
                            pair.targets.f32().span());
      if (!hand_over(pipeline, *buffer)) return;
      continue;
    }
    // The step's sampler is looked up once its free pair is here: by then
    // every sampler published for this step has been (see publish_sampler).
    auto buffer = pipeline.get_free_buffer();
    if (!buffer) return;
    const std::shared_ptr<const SamplerState> sampler = pipeline.sampler_for(step);
    if (sampler) {
      order = sample_hierarchical_cdf(st.rng, *sampler, in.batch_size, count);
    } else {
      uniform_batch_order(step, in.sampling_steps_per_pass, in.batch_size, st.stride, st.offset,
                          static_cast<std::uint64_t>(count), order);
    }
    for (std::size_t i = 0; i < selected.size(); ++i) selected[i] = positions.at(static_cast<std::size_t>(order[i]));
    HostBatchPair& pair = pipeline.pair(*buffer);
    fill_native_stream_batch(selected, in.stream_values, in.spatial_coords, in.time_values, in.spatial_size,
                             pair.coords, pair.targets, executor ? &*executor : nullptr, in.prep_workers);
    if (!hand_over(pipeline, *buffer)) return;
  }
}

}  // namespace

void produce_batches(const HostProducerInputs& in, HostBatchPipeline& pipeline) {
  std::optional<WorkerPool> executor;
  std::exception_ptr error;
  try {
    produce(in, pipeline, executor);
  } catch (...) {
    error = std::current_exception();
  }
  close_producer(pipeline, executor, error);
}

}  // namespace qorv::encoder
