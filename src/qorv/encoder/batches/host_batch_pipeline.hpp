// The hand-off between a batch-producing thread and the training thread:
// a fixed set of host buffer pairs that circulate through two bounded
// queues (free pairs to the producer, filled pairs to the trainer), an end
// marker, error items and a stop event. The producer's queue operations wait
// in 0.1 s slices and test the stop event before each, so a stopped producer
// never stays blocked and puts nothing more. The in-memory run and every
// host-trained streaming pool use one pipeline each.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/encoder/batches/importance_sampling.hpp"
#include "qorv/encoder/training/training_targets.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

// One host batch: `coords` (B, 3) float32 and `targets` (B, W) in the
// stream target type. Only the current holder of a pair touches it.
struct HostBatchPair {
  core::NdArray<float> coords;
  ValueArray targets;
};

// The same storage as the trainer binding takes it.
TargetArray as_target_array(const ValueArray& values);

// An item on the filled queue: a pair (by index), a captured error, or the
// end marker.
struct PipelineItem {
  enum class Kind : std::uint8_t { batch, error, sentinel };
  Kind kind = Kind::sentinel;
  std::int64_t buffer = -1;
  std::exception_ptr error;

  static PipelineItem batch(std::int64_t index) { return {Kind::batch, index, nullptr}; }
  static PipelineItem failure(std::exception_ptr e) { return {Kind::error, -1, std::move(e)}; }
  static PipelineItem sentinel() { return {Kind::sentinel, -1, nullptr}; }
};

class HostBatchPipeline {
 public:
  // `buffer_count` pairs of `batch_size` rows, targets `width` wide of
  // `target_type`, all on the free queue; both queues hold `buffer_count`.
  HostBatchPipeline(std::int64_t buffer_count, std::int64_t batch_size, std::int64_t width, ValueType target_type);
  // A pipeline that carries no pairs (device-resident streaming pools).
  HostBatchPipeline();

  // --- producer side (stop-aware, 0.1 s slices) -----------------------------
  // True once queued; false, without queuing, when the stop event is found set.
  bool put_pending(PipelineItem item);
  // The oldest free pair, or nullopt once the stop event is found set.
  std::optional<std::int64_t> get_free_buffer();

  // --- either side ------------------------------------------------------------
  // A plain put back on the free queue; never waits, as it always has room
  // for a pair that was taken from it.
  void return_buffer(std::int64_t index);
  HostBatchPair& pair(std::int64_t index) { return pairs_.at(static_cast<std::size_t>(index)); }
  std::int64_t buffer_count() const { return static_cast<std::int64_t>(pairs_.size()); }

  // --- consumer side ------------------------------------------------------------
  // The next filled item, waiting without a time limit.
  PipelineItem take_pending();
  // The next filled item or nullopt at once; a free pair or nullopt at once.
  std::optional<PipelineItem> try_take_pending();
  std::optional<std::int64_t> try_get_free_buffer();
  // Rethrows an error item; nullopt for the end marker; the pair index else.
  static std::optional<std::int64_t> unpack(const PipelineItem& item);

  void stop() { stop_event_.set(); }
  bool stopped() const { return stop_event_.is_set(); }
  core::Event& stop_event() { return stop_event_; }

  // --- importance state: samplers and the step each applies from, under a lock
  // The trainer publishes a sampler for the batches from `from_step` on.
  // With `from_step` at least the current step plus the buffer count, the
  // producer has not yet taken a free pair for that step, so which batches
  // draw from which sampler does not depend on how far ahead it runs.
  void publish_sampler(std::shared_ptr<const SamplerState> sampler, std::int64_t from_step);
  // The latest sampler that applies to `step` (null: uniform draws); steps
  // asked for never decrease.
  std::shared_ptr<const SamplerState> sampler_for(std::int64_t step);

 private:
  std::vector<HostBatchPair> pairs_;
  core::BoundedQueue<PipelineItem> pending_;
  core::BoundedQueue<std::int64_t> free_buffers_;
  core::Event stop_event_;
  std::mutex importance_lock_;
  std::vector<std::pair<std::int64_t, std::shared_ptr<const SamplerState>>> samplers_;  // by from_step
};

// Ends a batch producer thread, after its gather workers are joined (they
// write into the pipeline's buffers): hands the consumer `error` (when set)
// and the end marker. Nothing escapes: the producer runs on its own thread.
void close_producer(HostBatchPipeline& pipeline, std::exception_ptr error);

}  // namespace qorv::encoder
