// Producer/trainer hand-off of host batch buffer pairs.
#include "qorv/encoder/batches/host_batch_pipeline.hpp"

#include <chrono>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

namespace {

// Bounds how long a waiting producer can take to notice a stop.
constexpr std::chrono::duration<double> kWaitSlice{0.1};

}  // namespace

TargetArray as_target_array(const ValueArray& values) {
  return values.visit([](const auto& a) { return TargetArray(a); });
}

HostBatchPipeline::HostBatchPipeline(std::int64_t buffer_count, std::int64_t batch_size, std::int64_t width,
                                     ValueType target_type)
    : pending_(static_cast<std::size_t>(buffer_count)), free_buffers_(static_cast<std::size_t>(buffer_count)) {
  if (buffer_count < 1) throw core::ValueError("a batch pipeline needs at least one buffer pair");
  pairs_.reserve(static_cast<std::size_t>(buffer_count));
  for (std::int64_t i = 0; i < buffer_count; ++i) {
    pairs_.push_back({core::NdArray<float>({batch_size, 3}), ValueArray::zeros(target_type, {batch_size, width})});
    // Never blocks, as the queue has room for exactly this many indices. An index, not the pair
    // itself, is what circulates from here on.
    free_buffers_.put(i);
  }
}

HostBatchPipeline::HostBatchPipeline() : pending_(1), free_buffers_(1) {}

// On false a batch item's pair is not put back on the free queue; its index stays with the caller.
bool HostBatchPipeline::put_pending(PipelineItem item) {
  while (!stop_event_.is_set()) {
    if (pending_.put_for(item, kWaitSlice)) return true;
  }
  return false;
}

std::optional<std::int64_t> HostBatchPipeline::get_free_buffer() {
  while (!stop_event_.is_set()) {
    if (auto index = free_buffers_.get_for(kWaitSlice)) return index;
  }
  return std::nullopt;
}

void HostBatchPipeline::return_buffer(std::int64_t index) { free_buffers_.put(index); }

// Does not look at the stop event. Once stop() is called, put_pending refuses even the end marker,
// so drain a stopped pipeline with try_take_pending instead.
PipelineItem HostBatchPipeline::take_pending() {
  auto item = pending_.get();
  // The queue is never closed, so an untimed get always yields an item.
  return item ? std::move(*item) : PipelineItem::sentinel();
}

std::optional<PipelineItem> HostBatchPipeline::try_take_pending() { return pending_.try_get(); }

std::optional<std::int64_t> HostBatchPipeline::try_get_free_buffer() { return free_buffers_.try_get(); }

std::optional<std::int64_t> HostBatchPipeline::unpack(const PipelineItem& item) {
  switch (item.kind) {
    case PipelineItem::Kind::sentinel:
      return std::nullopt;
    case PipelineItem::Kind::error:
      // Does not return, so the error surfaces on the consumer's thread and no case falls through.
      std::rethrow_exception(item.error);
    case PipelineItem::Kind::batch:
      break;
  }
  return item.buffer;
}

// Publish in non-decreasing from_step order: sampler_for picks by position in the list and drops
// whatever stands before its choice.
void HostBatchPipeline::publish_sampler(std::shared_ptr<const SamplerState> sampler, std::int64_t from_step) {
  std::lock_guard lock(importance_lock_);
  samplers_.emplace_back(from_step, std::move(sampler));
}

std::shared_ptr<const SamplerState> HostBatchPipeline::sampler_for(std::int64_t step) {
  std::lock_guard lock(importance_lock_);
  // The list size stands for "none applies yet".
  std::size_t use = samplers_.size();
  for (std::size_t i = 0; i < samplers_.size(); ++i) {
    // The last match wins. With samplers from steps 0, 100 and 200, step 150 picks the second,
    // drops the first and keeps the third for later.
    if (samplers_[i].first <= step) use = i;
  }
  if (use == samplers_.size()) return nullptr;
  // Earlier samplers are superseded for this step and every later one.
  samplers_.erase(samplers_.begin(), samplers_.begin() + static_cast<std::ptrdiff_t>(use));
  // The returned shared pointer keeps the sampler alive for the caller even after a later call
  // erases it here.
  return samplers_.front().second;
}

// The error goes in ahead of the end marker, so a consumer reading in order meets the failure
// before the end. Both puts wait for room in a full queue unless the pipeline is stopped.
void close_producer(HostBatchPipeline& pipeline, std::exception_ptr error) {
  if (error) {
    try {
      pipeline.put_pending(PipelineItem::failure(error));
    } catch (...) {
    }
  }
  // A separate try, so that a failed error put does not cost the consumer its end marker.
  try {
    pipeline.put_pending(PipelineItem::sentinel());
  } catch (...) {
  }
}

}  // namespace qorv::encoder
