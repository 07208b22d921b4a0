// ChunkPrefetcher. The worker is one std::async task at a time: the task of
// job k + 1 is launched when item k is delivered, and its future is the only
// hand-over between the threads.
#include "qorv/tiled/chunk_prefetch.hpp"

#include <exception>

namespace qorv::tiled {

ChunkPrefetcher::ChunkPrefetcher(std::vector<ReadJob> jobs, encoder::DataSource& src, ChunkReadOptions read_options,
                                 bool enabled)
    : jobs_(std::move(jobs)), src_(src), options_(std::move(read_options)), enabled_(enabled) {}

ChunkPrefetcher::~ChunkPrefetcher() {
  try {
    close();
  } catch (...) {
  }
}

ChunkSlab ChunkPrefetcher::read(const ReadJob& job) const {
  ChunkReadOptions o = options_;
  o.progress_label = "chunk " + chunk_label(job.cid);
  o.counted_cells = job.cells;
  return read_chunk_volume(src_, job.extent, o);
}

std::optional<PrefetchItem> ChunkPrefetcher::next() {
  if (finished_) return std::nullopt;
  try {
    if (!started_) {
      started_ = true;
      if (enabled_ && !jobs_.empty()) pending_ = std::async(std::launch::async, [this] { return read(jobs_[0]); });
    }
    if (next_job_ >= jobs_.size()) {
      finish();
      return std::nullopt;
    }
    const ReadJob& job = jobs_[next_job_];
    ChunkSlab slab = pending_.valid() ? pending_.get() : read(job);
    ++next_job_;
    if (enabled_ && next_job_ < jobs_.size()) {
      const std::size_t k = next_job_;
      pending_ = std::async(std::launch::async, [this, k] { return read(jobs_[k]); });
    }
    return PrefetchItem{job.cid, std::move(slab)};
  } catch (...) {
    finish();
    throw;
  }
}

void ChunkPrefetcher::finish() {
  if (finished_) return;
  finished_ = true;
  if (pending_.valid()) {
    // A running read cannot be stopped: wait for it and drop its result.
    pending_.wait();
    pending_ = {};
  }
  src_.close();
}

void ChunkPrefetcher::close() {
  if (started_) finish();
}

}  // namespace qorv::tiled
