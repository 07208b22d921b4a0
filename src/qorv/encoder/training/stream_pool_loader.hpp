// The pool loader of streaming training ("qorv-native-stream-io"): it draws
// random groups of consecutive timesteps, reads their frames in one request,
// turns them into training targets and hands each finished pool to the
// training loop through a queue of one item, one pool ahead of training.
// Errors travel to the loop as items; a stop request ends it quietly.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/encoder/training/training_schedule.hpp"

namespace qorv::encoder {

inline constexpr const char* kStreamIoThreadName = "qorv-native-stream-io";

// A pool item, a captured error, or the end marker.
struct PoolItem {
  enum class Kind : std::uint8_t { pool, error, sentinel };
  Kind kind = Kind::sentinel;
  std::vector<std::int64_t> time_indices;
  core::NdArray<float> pool;  // first axis: one frame per time index
  std::exception_ptr error;
};

// pool_queue (capacity 1) plus the run's stop event.
class PoolChannel {
 public:
  PoolChannel() : queue_(1) {}
  // True once queued; false, without queuing, once the stop event is set
  // (tested before every 0.1 s attempt).
  bool put_pool(PoolItem item);
  // The next item, waiting without a time limit.
  PoolItem take();
  // Waits in 0.05 s steps while the queue is full and the run goes on.
  void wait_for_room();
  void stop() { stop_event_.set(); }
  bool stopped() const { return stop_event_.is_set(); }
  // Items waiting to be taken.
  std::size_t queued() const { return queue_.size(); }

 private:
  core::BoundedQueue<PoolItem> queue_;
  core::Event stop_event_;
};

// max(1, ceil(frame_count / chunk_size_t)) chunks of consecutive timesteps.
std::int64_t stream_chunk_count(std::int64_t frame_count, std::int64_t chunk_size_t);

// One pool's timesteps: min(chunks_in_pool, chunk count) distinct chunks in
// random order, each chunk's timesteps ascending.
std::vector<std::int64_t> draw_pool_time_indices(TrainingRng& rng, std::int64_t frame_count,
                                                 std::int64_t chunk_size_t, std::int64_t chunks_in_pool);

struct PoolLoaderInputs {
  std::int64_t frame_count = 0;
  std::int64_t chunk_size_t = 24;
  std::int64_t chunks_in_pool = 32;
  // Reads the frames of the given timesteps and returns the transformed pool.
  std::function<core::NdArray<float>(const std::vector<std::int64_t>&)> read_pool;
};

// The loader body: never throws. Produces pools until the stop event; after
// an error, puts the error item and then the end marker.
void load_pools(const PoolLoaderInputs& in, PoolChannel& channel);

}  // namespace qorv::encoder
