// Chunk readers shared between dataset handles: the key that names one
// chunk of one container file in one reader mode, the lease that keeps a
// reader in use, and the byte-bounded pool that a collection hands to all
// the datasets it opens so that readers outlive the handles and threads that
// loaded them.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/reader/reader.hpp"

namespace qorv::dataset {

using ReaderPtr = std::shared_ptr<reader::QORVReader>;
// A chunk's grid indices (its manifest id).
using ChunkKey = std::vector<std::int64_t>;

// The source key of a container path: made absolute against the current
// directory with "." and ".." and repeated separators collapsed (links are
// not resolved). File names compare case-sensitively here, so no case
// folding. Datasets key their readers with it and a collection names a
// source with it when it drops that source's readers.
std::string source_path_key(const std::string& path);

// (source key, source version, mode, chunk id): the container's normalised
// absolute path, (modification time in ns, size in bytes) when it was
// opened, the reader mode and the chunk id.
struct ReaderKey {
  std::string source_key;
  std::pair<std::int64_t, std::int64_t> source_version{0, 0};
  std::string mode;
  ChunkKey chunk;

  auto operator<=>(const ReaderKey&) const = default;
  bool operator==(const ReaderKey&) const = default;
};

// One use of a reader. Readers are shared: a lease keeps its reader alive
// and loaded until it ends, whatever the cache that handed it out does in
// between. Ending a lease (destruction or release()) tells its pool.
class ReaderLease {
 public:
  ReaderLease() = default;
  ReaderLease(ReaderPtr reader, std::function<void()> on_release = {})
      : reader_(std::move(reader)), on_release_(std::move(on_release)) {}
  ReaderLease(ReaderLease&& other) noexcept { *this = std::move(other); }
  ReaderLease& operator=(ReaderLease&& other) noexcept {
    if (this != &other) {
      release();
      reader_ = std::move(other.reader_);
      on_release_ = std::move(other.on_release_);
      other.on_release_ = {};
    }
    return *this;
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  ~ReaderLease() { release(); }

  void release() noexcept {
    if (on_release_) {
      auto done = std::move(on_release_);
      on_release_ = {};
      done();
    }
    reader_.reset();
  }
  reader::QORVReader& operator*() const { return *reader_; }
  reader::QORVReader* operator->() const { return reader_.get(); }
  const ReaderPtr& reader() const { return reader_; }
  explicit operator bool() const { return reader_ != nullptr; }

 private:
  ReaderPtr reader_;
  std::function<void()> on_release_;
};

// A byte-bounded, least-recently-used cache of loaded readers, safe under
// concurrent calls. A key is loaded once even when several threads ask for
// it at once; a loader's error reaches every caller waiting for that key and
// nothing is kept for it. Readers leaving the pool are never reset while
// leased: the last lease frees them.
class ChunkReaderPool {
 public:
  using Loader = std::function<ReaderPtr()>;

  // `cache_limit`: bytes of resident readers (their own estimates) the pool
  // keeps; the most recently used reader stays even when it alone is larger.
  explicit ChunkReaderPool(std::int64_t cache_limit);
  ~ChunkReaderPool();
  ChunkReaderPool(const ChunkReaderPool&) = delete;
  ChunkReaderPool& operator=(const ChunkReaderPool&) = delete;

  // The reader held for `key`, loaded with `loader` when none is held.
  // QORVError "ChunkReaderPool is closed." after close().
  ReaderLease acquire(const ReaderKey& key, const Loader& loader);
  bool contains(const ReaderKey& key) const;
  // "entries", "leased", "resident_bytes", "cache_limit", "hits", "misses",
  // "evictions", "closed".
  core::Json info() const;
  // Drops every reader of one source (its path key); returns how many.
  std::int64_t invalidate_source(const std::string& source_key);
  // Drops every reader; idempotent.
  void close();

  std::int64_t cache_limit() const { return cache_limit_; }

 private:
  struct Slot {
    ReaderPtr reader;
    std::int64_t bytes = 0;
    std::int64_t leases = 0;
    std::list<ReaderKey>::iterator lru;
  };

  void end_lease(const ReaderKey& key, const ReaderPtr& reader);
  void evict_locked();
  void drop_locked(std::map<ReaderKey, Slot>::iterator it);

  const std::int64_t cache_limit_;
  mutable std::mutex m_;
  std::map<ReaderKey, Slot> slots_;
  std::list<ReaderKey> lru_;  // least recently used first
  std::map<ReaderKey, std::shared_future<ReaderPtr>> loading_;
  std::int64_t resident_bytes_ = 0;
  std::int64_t hits_ = 0, misses_ = 0, evictions_ = 0;
  bool closed_ = false;
};

}  // namespace qorv::dataset
