/*
 * Maps reader keys to loaded readers and lends them out under counted leases. A lookup either
 * reuses a slot, waits on another thread's load through a shared future, or runs the loader itself
 * with the mutex released. The slot map, the recency list and the byte total change together under
 * that mutex. Eviction runs after an insert and again when a lease ends, since a leased reader
 * cannot be dropped earlier.
 */
#include "qorv/dataset/chunk_reader_pool.hpp"

#include <filesystem>

#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::dataset {

std::string source_path_key(const std::string& path) {
  return core::normal_path(path).string();
}

ChunkReaderPool::ChunkReaderPool(std::int64_t cache_limit) : cache_limit_(cache_limit) {
  if (cache_limit < 0) throw core::ValueError("cache_limit must be nonnegative");
}

ChunkReaderPool::~ChunkReaderPool() { close(); }

ReaderLease ChunkReaderPool::acquire(const ReaderKey& key, const Loader& loader) {
  std::unique_lock lock(m_);
  for (;;) {
    if (closed_) throw core::QORVError("ChunkReaderPool is closed.");
    if (auto it = slots_.find(key); it != slots_.end()) {
      ++hits_;
      Slot& slot = it->second;
      ++slot.leases;
      lru_.splice(lru_.end(), lru_, slot.lru);
      ReaderPtr reader = slot.reader;
      return ReaderLease(reader, [this, key, reader] { end_lease(key, reader); });
    }
    auto pending = loading_.find(key);
    if (pending == loading_.end()) break;
    // Another thread loads this key: wait for it, then look again (its
    // error, if any, is ours too).
    std::shared_future<ReaderPtr> result = pending->second;
    lock.unlock();
    // Waiting happens unlocked, because the loading thread needs the mutex to publish. The loop
    // then starts over, as the new slot may already be evicted or the pool closed.
    result.get();
    lock.lock();
  }
  ++misses_;
  std::promise<ReaderPtr> promise;
  loading_.emplace(key, promise.get_future().share());
  lock.unlock();

  ReaderPtr reader;
  try {
    reader = loader();
    if (!reader) throw core::RuntimeError("reader loader returned no reader");
  } catch (...) {
    lock.lock();
    loading_.erase(key);
    promise.set_exception(std::current_exception());
    throw;
  }
  // A negative estimate counts as zero, so an insert can never lower the total.
  const std::int64_t bytes = std::max<std::int64_t>(0, reader->estimated_resident_bytes());

  lock.lock();
  loading_.erase(key);
  promise.set_value(reader);
  if (closed_) return ReaderLease(reader);  // closed meanwhile: used once, not kept
  lru_.push_back(key);
  // The slot starts with one lease, the caller's own.
  slots_.emplace(key, Slot{reader, bytes, 1, std::prev(lru_.end())});
  resident_bytes_ += bytes;
  evict_locked();
  return ReaderLease(reader, [this, key, reader] { end_lease(key, reader); });
}

void ChunkReaderPool::end_lease(const ReaderKey& key, const ReaderPtr& reader) {
  std::lock_guard lock(m_);
  auto it = slots_.find(key);
  // The key may have been dropped and loaded again; comparing readers keeps an old lease from
  // lowering the new slot's count.
  if (it == slots_.end() || it->second.reader != reader) return;  // dropped meanwhile
  --it->second.leases;
  evict_locked();
}

void ChunkReaderPool::drop_locked(std::map<ReaderKey, Slot>::iterator it) {
  resident_bytes_ -= it->second.bytes;
  // The list iterator lives in the slot, so the list entry goes first.
  lru_.erase(it->second.lru);
  slots_.erase(it);
}

// Least recently used readers that nobody holds leave first; the most recent
// one always stays, so a reader larger than the whole budget is still kept
// for the next caller.
void ChunkReaderPool::evict_locked() {
  auto pos = lru_.begin();
  // With a limit of 100 and sizes 60 (leased), 30 and 40, the 60 is skipped and the 30 dropped,
  // which leaves 100 and stops the loop.
  while (resident_bytes_ > cache_limit_ && slots_.size() > 1 && pos != lru_.end() &&
         std::next(pos) != lru_.end()) {
    auto it = slots_.find(*pos);
    // Step on before the drop erases this list node.
    ++pos;
    if (it->second.leases > 0) continue;
    drop_locked(it);
    ++evictions_;
  }
}

bool ChunkReaderPool::contains(const ReaderKey& key) const {
  std::lock_guard lock(m_);
  return slots_.count(key) > 0;
}

core::Json ChunkReaderPool::info() const {
  std::lock_guard lock(m_);
  std::int64_t leased = 0;
  // Counts readers in use, not leases: three leases on one reader add one.
  for (const auto& [key, slot] : slots_) leased += slot.leases > 0 ? 1 : 0;
  core::Json out = core::Json::object();
  out["entries"] = static_cast<std::int64_t>(slots_.size());
  out["leased"] = leased;
  out["resident_bytes"] = resident_bytes_;
  out["cache_limit"] = cache_limit_;
  out["hits"] = hits_;
  out["misses"] = misses_;
  out["evictions"] = evictions_;
  out["closed"] = closed_;
  return out;
}

std::int64_t ChunkReaderPool::invalidate_source(const std::string& source_key) {
  std::lock_guard lock(m_);
  std::int64_t n = 0;
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto next = std::next(it);
    if (it->first.source_key == source_key) {
      drop_locked(it);
      ++n;
    }
    it = next;
  }
  return n;
}

void ChunkReaderPool::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  // Leased readers live on through their leases' own pointers.
  slots_.clear();
  lru_.clear();
  resident_bytes_ = 0;
}

}  // namespace qorv::dataset
