// Host batch producer of the in-memory training run.
#include "qorv/encoder/batches/host_batch_producer.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include "qorv/encoder/batches/host_batches.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"
#include "qorv/encoder/training/training_schedule.hpp"

namespace qorv::encoder {

void uniform_batch_order(std::int64_t step, std::int64_t sampling_steps_per_pass, std::int64_t batch_size,
                         std::uint64_t stride, std::uint64_t offset, std::uint64_t count,
                         std::vector<std::int64_t>& order) {
  const auto first =
      static_cast<std::uint64_t>(step % sampling_steps_per_pass) * static_cast<std::uint64_t>(batch_size);
  order.resize(static_cast<std::size_t>(batch_size));
  if (batch_size <= 0) return;
  // Each row is the one before plus the stride, modulo count: one wide
  // division for the first row, then an addition per row (both below
  // count, so the sum cannot wrap).
  const std::uint64_t increment = stride % count;
  std::uint64_t row = strided_index(offset, first, stride, count);
  for (std::int64_t i = 0; i < batch_size; ++i) {
    order[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(row);
    row += increment;
    if (row >= count) row -= count;
  }
}

bool fused_gather_index_fits(std::uint64_t count, std::int64_t sampling_steps_per_pass, std::int64_t batch_size) {
  // Largest term: offset + (S * B - 1) * stride with offset, stride < count.
  const unsigned __int128 draws = static_cast<unsigned __int128>(sampling_steps_per_pass) * batch_size;
  const unsigned __int128 largest = draws * count + count;
  return largest <= std::numeric_limits<std::uint64_t>::max();
}

namespace {

// At the first step of every pass: a stride draw (more than two samples
// only), then an offset draw, whichever path the step then takes.
void open_pass_if_needed(HostBatchSource::DrawState& st, std::int64_t step, std::int64_t steps_per_pass,
                         std::int64_t count) {
  const std::int64_t current_pass = step / steps_per_pass;
  if (current_pass == st.pass_index) return;
  st.pass_index = current_pass;
  st.stride = static_cast<std::uint64_t>(random_stride(st.rng.engine(), count));
  st.offset = static_cast<std::uint64_t>(draw_below(st.rng.engine(), 0, count));
}

}  // namespace

HostBatchSource::HostBatchSource(const HostProducerInputs& inputs, HostBatchPipeline& pipeline)
    : in_(inputs), pipeline_(pipeline), gather_team_(kGatherTeamName),
      selected_(static_cast<std::size_t>(inputs.batch_size)) {}

void HostBatchSource::make(std::int64_t buffer) {
  const std::int64_t step = next_step_;
  const std::vector<std::int64_t>& positions = *in_.valid_positions;
  const auto count = static_cast<std::int64_t>(positions.size());
  open_pass_if_needed(draws_, step, in_.sampling_steps_per_pass, count);
  HostBatchPair& pair = pipeline_.pair(buffer);
  if (in_.fused_gather) {
    const auto start = static_cast<std::uint64_t>(step % in_.sampling_steps_per_pass) *
                       static_cast<std::uint64_t>(in_.batch_size);
    in_.fused_gather->fill(positions, in_.stream_values.f32().span(), in_.spatial_coords.span(),
                           in_.time_values.span(), in_.spatial_size, start, draws_.stride, draws_.offset,
                           pair.coords.span(), pair.targets.f32().span());
  } else {
    // Looked up once the step's pair is in hand: by then every sampler
    // published for this step has been (see publish_sampler).
    const std::shared_ptr<const SamplerState> sampler = pipeline_.sampler_for(step);
    if (sampler) {
      order_ = sample_hierarchical_cdf(draws_.rng, *sampler, in_.batch_size, count);
    } else {
      uniform_batch_order(step, in_.sampling_steps_per_pass, in_.batch_size, draws_.stride, draws_.offset,
                          static_cast<std::uint64_t>(count), order_);
    }
    for (std::size_t i = 0; i < selected_.size(); ++i) {
      selected_[i] = positions.at(static_cast<std::size_t>(order_[i]));
    }
    fill_native_stream_batch(selected_, in_.stream_values, in_.spatial_coords, in_.time_values, in_.spatial_size,
                             pair.coords, pair.targets, &gather_team_, in_.prep_workers);
  }
  next_step_ = step + 1;
}

void HostBatchSource::make_or_fail(std::int64_t buffer) {
  try {
    make(buffer);
  } catch (...) {
    failed_ = std::current_exception();
    pipeline_.return_buffer(buffer);
    throw;
  }
}

void HostBatchSource::run_ahead() {
  std::exception_ptr error;
  try {
    for (;;) {
      const std::optional<std::int64_t> buffer = pipeline_.get_free_buffer();
      if (!buffer) break;  // stopped
      std::unique_lock lock(making_);
      if (failed_ || next_step_ >= in_.total_steps) {
        pipeline_.return_buffer(*buffer);
        break;
      }
      const auto started = std::chrono::steady_clock::now();
      make_or_fail(*buffer);
      // Queued before the lock is let go, so a trainer that takes the lock
      // next finds it. The queue has room for every pair, so this never
      // waits; a stopped run takes nothing more.
      const bool queued = pipeline_.put_pending(PipelineItem::batch(*buffer));
      producer_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (!queued) {
        pipeline_.return_buffer(*buffer);
        break;
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  close_producer(pipeline_, error);
}

std::optional<std::int64_t> HostBatchSource::next_batch() {
  if (std::optional<PipelineItem> item = pipeline_.try_take_pending()) return HostBatchPipeline::unpack(*item);
  {
    // Held by the producer only while it makes one batch: a producer the
    // scheduler has not run holds nothing, and the trainer makes the batch.
    std::unique_lock lock(making_);
    if (std::optional<PipelineItem> item = pipeline_.try_take_pending()) return HostBatchPipeline::unpack(*item);
    if (failed_) std::rethrow_exception(failed_);
    if (next_step_ < in_.total_steps) {
      // Nothing is queued and the trainer holds no pair, so at most the one
      // the producer waits to make its batch in is out: a pair is free.
      if (const std::optional<std::int64_t> buffer = pipeline_.try_get_free_buffer()) {
        make_or_fail(*buffer);
        made_by_trainer_ += 1;
        return buffer;
      }
    }
  }
  // Every batch is made: what is left is the end marker or an error item.
  return HostBatchPipeline::unpack(pipeline_.take_pending());
}

std::int64_t HostBatchSource::made_by_trainer() const {
  std::lock_guard lock(making_);
  return made_by_trainer_;
}

double HostBatchSource::producer_seconds() const {
  std::lock_guard lock(making_);
  return producer_seconds_;
}

void produce_batches(const HostProducerInputs& in, HostBatchPipeline& pipeline) {
  HostBatchSource source(in, pipeline);
  source.run_ahead();
}

}  // namespace qorv::encoder
