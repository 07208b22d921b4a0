/*
 * Reads chunk payloads ahead on one background thread while the caller consumes readers in entry
 * order. fill() queues reads as far as budget and depth allow, and next() takes the payload for
 * its entry, frees its reservation, tops up the queue and then has the dataset supply the reader.
 * The pending map, the reservation and the statistics are touched by the caller's thread alone;
 * the worker shares just its locked queue and hands results back through futures. A failed read
 * therefore surfaces in next() at its own entry, which ends the walk.
 */
#include "qorv/dataset/payload_walk.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "qorv/core/sync.hpp"

namespace qorv::dataset {

// One worker thread running payload reads in submission order; reads not
// yet started can be cancelled, and shutdown waits for a running one.
class PayloadWorker {
 public:
  PayloadWorker() : thread_("qorv-payload", [this] { run(); }) {}
  ~PayloadWorker() { shutdown(); }

  std::future<Payload> submit(std::size_t id, std::function<Payload()> task) {
    std::packaged_task<Payload()> job(std::move(task));
    // The future has to be taken before the job is moved into the queue, because the moved-from
    // task no longer has a result to hand out.
    auto result = job.get_future();
    {
      std::lock_guard lock(m_);
      queue_.emplace_back(id, std::move(job));
    }
    cv_.notify_one();
    return result;
  }

  void shutdown() {
    {
      std::lock_guard lock(m_);
      // The flag is set under the lock so that the worker cannot test its condition, miss the
      // change and then sleep through the notification.
      stop_ = true;
      // Destroying an unstarted task breaks its promise, so a get() on its future would throw
      // instead of waiting forever.
      queue_.clear();  // never started: their results are abandoned
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::packaged_task<Payload()> job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Stop is tested before the queue is looked at, so no further read begins once shutdown
        // has set it.
        if (stop_) return;
        // The job is moved out and run after the lock is gone, so submit() is not held up for the
        // length of a read.
        job = std::move(queue_.front().second);
        queue_.pop_front();
      }
      job();  // a failure is kept in the job's future
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::size_t, std::packaged_task<Payload()>>> queue_;
  bool stop_ = false;
  // Declared last because members are built in order: run() may start at once and needs the mutex,
  // queue and flag to exist.
  core::NamedThread thread_;
};

// A queued or finished read together with the bytes it reserves from the budget, so that next()
// gives back exactly what fill() took.
struct ChunkReaderWalk::Pending {
  std::future<Payload> result;
  std::int64_t size = 0;
};

// With a prepare budget the depth is fixed at 1, whatever prefetch depth the dataset has, so a
// single payload is pending at a time.
ChunkReaderWalk::ChunkReaderWalk(QORVDataset& dataset, std::vector<format::ChunkEntry> entries)
    : ds_(dataset),
      entries_(std::move(entries)),
      budget_(dataset.prefetch_bytes_),
      prepare_budget_(dataset.prepare_bytes_),
      depth_(static_cast<std::size_t>(dataset.prepare_bytes_ > 0 ? 1 : dataset.prefetch_depth_)) {}

ChunkReaderWalk::~ChunkReaderWalk() { close(); }

ChunkReaderWalk QORVDataset::iter_chunk_readers(std::vector<format::ChunkEntry> entries) {
  _check_open();
  return ChunkReaderWalk(*this, std::move(entries));
}

// Looks in the shared pool if the dataset has one, else in its own readers; a hit means that
// reading the payload ahead would be wasted.
bool ChunkReaderWalk::cached(const format::ChunkEntry& entry) const {
  if (ds_.reader_pool_) return ds_.reader_pool_->contains(ds_._shared_reader_key(entry));
  for (const auto& [key, reader] : ds_.chunk_readers_)
    if (key == entry.id) return true;
  return false;
}

// Queues reads from cursor_ onwards; a budget of zero turns reading ahead off. With a budget of
// 100 and sizes 60, 50 and 120, the first is queued, the second stops the loop at 110 and is tried
// again on a later call, and the third is passed over since it can never fit.
void ChunkReaderWalk::fill() {
  while (budget_ > 0 && cursor_ < entries_.size() && pending_.size() < depth_) {
    const format::ChunkEntry& entry = entries_[cursor_];
    if (cached(entry)) {
      ++cursor_;
      continue;
    }
    const std::int64_t size = ds_.container_.chunk_size(entry.file);
    if (size > budget_) {
      ++cursor_;  // never read ahead; the caller's thread reads it in turn
      continue;
    }
    if (reserved_ + size > budget_) break;  // retried once budget is freed
    if (!worker_) {
      worker_ = std::make_unique<PayloadWorker>();
      worker_started_ = true;
    }
    // The task captures a pointer to the container and copies of the rest, so it touches no walk
    // state. The dataset must outlive the walk.
    const format::Container* container = &ds_.container_;
    const std::int64_t prepare_budget = prepare_budget_;
    const bool quantized = ds_.prepare_quantized_;
    auto read_payload = [container, file = entry.file, prepare_budget, quantized]() -> Payload {
      core::Bytes blob = container->read_chunk(file);
      if (prepare_budget > 0) {
        if (auto prepared = reader::prepare_chunk(blob, prepare_budget, {.quantized = quantized})) {
          return std::move(*prepared);
        }
      }
      return blob;
    };
    auto p = std::make_unique<Pending>();
    p->result = worker_->submit(cursor_, std::move(read_payload));
    p->size = size;
    pending_.emplace(cursor_, std::move(p));
    reserved_ += size;
    ds_.prefetch_stats.peak_pending_bytes = std::max(ds_.prefetch_stats.peak_pending_bytes, reserved_);
    ++cursor_;
  }
}

std::optional<std::pair<const format::ChunkEntry*, ReaderPtr>> ChunkReaderWalk::next() {
  if (done_) return std::nullopt;
  // The previous reader is let go first, so the walk does not hold two at once while the next is
  // built.
  current_.release();
  try {
    if (!started_) {
      started_ = true;
      fill();
    }
    if (index_ >= entries_.size()) {
      done_ = true;
      return std::nullopt;
    }
    const std::size_t i = index_++;
    std::shared_ptr<const Payload> blob;
    if (auto it = pending_.find(i); it != pending_.end()) {
      // Taking the read out of the map frees its depth slot for the fill() below.
      std::unique_ptr<Pending> p = std::move(it->second);
      pending_.erase(it);
      const auto t0 = std::chrono::steady_clock::now();
      // Blocks until the read is done and rethrows its failure; in that case the statistics below
      // stay as they were.
      blob = std::make_shared<const Payload>(p->result.get());
      auto& st = ds_.prefetch_stats;
      st.waits_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      st.reads += 1;
      st.bytes += p->size;
      if (prepare_budget_ > 0) {
        if (const auto* prepared = std::get_if<reader::PreparedChunk>(blob.get())) {
          st.prepared += 1;
          st.peak_prepared_bytes = std::max(st.peak_prepared_bytes, prepared->estimated_peak_bytes);
        } else {
          st.prepare_fallbacks += 1;
        }
      }
      reserved_ -= p->size;
    }
    // An entry that was not queued is served here, so the cursor must move past it. With i = 3 and
    // the cursor still at 3 it becomes 4, and fill() does not read chunk 3 a second time.
    cursor_ = std::max(cursor_, i + 1);
    fill();  // the next reads overlap this chunk's reader build
    current_ = ds_._acquire_chunk_reader(entries_[i], std::move(blob));
    return std::make_pair(&entries_[i], current_.reader());
  } catch (...) {
    close();
    throw;
  }
}

void ChunkReaderWalk::close() {
  done_ = true;
  current_.release();
  // The worker is joined before the pending futures are dropped. A later call finds no worker and
  // has nothing to wait for.
  if (worker_) {
    worker_->shutdown();
    worker_.reset();
  }
  pending_.clear();
}

}  // namespace qorv::dataset
