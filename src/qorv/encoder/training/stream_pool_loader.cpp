// Pool loader thread of streaming training.
#include "qorv/encoder/training/stream_pool_loader.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>

namespace qorv::encoder {

namespace {
constexpr std::chrono::duration<double> kPutSlice{0.1};
constexpr std::chrono::duration<double> kRoomSlice{0.05};
}  // namespace

bool PoolChannel::put_pool(PoolItem item) {
  while (!stop_event_.is_set()) {
    if (queue_.put_for(item, kPutSlice)) return true;
  }
  return false;
}

PoolItem PoolChannel::take() {
  auto item = queue_.get();
  return item ? std::move(*item) : PoolItem{};
}

void PoolChannel::wait_for_room() {
  while (queue_.size() >= queue_.capacity() && !stop_event_.is_set()) stop_event_.wait_for(kRoomSlice);
}

std::int64_t stream_chunk_count(std::int64_t frame_count, std::int64_t chunk_size_t) {
  return std::max<std::int64_t>(1, ceil_div(std::max<std::int64_t>(frame_count, 0), chunk_size_t));
}

std::vector<std::int64_t> draw_pool_time_indices(TrainingRng& rng, std::int64_t frame_count,
                                                 std::int64_t chunk_size_t, std::int64_t chunks_in_pool) {
  const std::int64_t chunks = stream_chunk_count(frame_count, chunk_size_t);
  const std::int64_t take = std::min(chunks_in_pool, chunks);
  // A partial Fisher-Yates shuffle: `take` distinct chunks in random order.
  std::vector<std::int64_t> order(static_cast<std::size_t>(chunks));
  std::iota(order.begin(), order.end(), 0);
  for (std::int64_t i = 0; i < take; ++i) {
    const std::int64_t j = draw_below(rng, i, chunks);
    std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(j)]);
  }
  std::vector<std::int64_t> indices;
  for (std::int64_t i = 0; i < take; ++i) {
    const std::int64_t c = order[static_cast<std::size_t>(i)];
    const std::int64_t end = std::min((c + 1) * chunk_size_t, frame_count);
    for (std::int64_t t = c * chunk_size_t; t < end; ++t) indices.push_back(t);
  }
  return indices;
}

void load_pools(const PoolLoaderInputs& in, PoolChannel& channel) {
  std::exception_ptr error;
  try {
    TrainingRng rng(711);
    while (!channel.stopped()) {
      channel.wait_for_room();
      if (channel.stopped()) break;
      PoolItem item;
      item.kind = PoolItem::Kind::pool;
      item.time_indices = draw_pool_time_indices(rng, in.frame_count, in.chunk_size_t, in.chunks_in_pool);
      item.pool = in.read_pool(item.time_indices);
      if (!channel.put_pool(std::move(item))) break;
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Handed over once the catch has ended: this thread then holds the error
  // only through `error`, moved into the item, so the thread that takes it
  // is its last owner and nothing here touches it after the handover.
  if (error) {
    PoolItem failure;
    failure.kind = PoolItem::Kind::error;
    failure.error = std::move(error);
    try {
      channel.put_pool(std::move(failure));
    } catch (...) {
    }
  }
  try {
    channel.put_pool(PoolItem{});
  } catch (...) {
  }
}

}  // namespace qorv::encoder
