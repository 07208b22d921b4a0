// The chunk reader of the tiled encoder: delivers each job's slab in job
// order and reads the next one on a single worker while the caller trains
// the current one, never more than one chunk ahead. It owns the end of the
// source's life: when the jobs run out, when it is closed early or when a
// read fails, it settles the pending read first and then closes the source.
#pragma once

#include <future>
#include <optional>
#include <vector>

#include "qorv/tiled/chunk_volume.hpp"

namespace qorv::tiled {

struct PrefetchItem {
  ChunkId cid{};
  ChunkSlab slab;
};

class ChunkPrefetcher {
 public:
  // Starts nothing: the first next() does.
  ChunkPrefetcher(std::vector<ReadJob> jobs, encoder::DataSource& src, ChunkReadOptions read_options,
                  bool enabled = true);
  // close().
  ~ChunkPrefetcher();
  ChunkPrefetcher(const ChunkPrefetcher&) = delete;
  ChunkPrefetcher& operator=(const ChunkPrefetcher&) = delete;

  // The next job's item; nullopt once the jobs are exhausted (the source is
  // closed then). A read's failure surfaces here, after the source is closed.
  std::optional<PrefetchItem> next();
  // Waits for a running read and closes the source, once, when started.
  void close();

  bool started() const { return started_; }

 private:
  ChunkSlab read(const ReadJob& job) const;
  void finish();

  std::vector<ReadJob> jobs_;
  encoder::DataSource& src_;
  ChunkReadOptions options_;
  bool enabled_;
  bool started_ = false;
  bool finished_ = false;
  std::size_t next_job_ = 0;  // index of the job whose item comes next
  std::future<ChunkSlab> pending_;
};

}  // namespace qorv::tiled
