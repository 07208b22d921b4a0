// Whether a dataset's chunks can be read: one rule, run on every chunk by
// the information report, a server's load and the library's checks alike,
// so that nothing loads what a query of it would then fail on.
#include <algorithm>
#include <atomic>
#include <thread>

#include "qorv/core/errors.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/dataset/dataset.hpp"

namespace qorv::dataset {

void QORVDataset::check_chunk_readable(const format::ChunkEntry& entry) const {
  ReaderPtr r = _load_chunk_reader(entry);
  try {
    // Masks and corrections decode frame by frame when a frame is read:
    // every frame is decoded here, as an export of all frames would.
    const std::int64_t frames = core::to_int(core::require(*r->dataset_meta(), "shape")[0]);
    for (std::int64_t t = 0; t < frames; ++t) {
      r->get_mask(t);
      r->get_residual(t);
      r->reconstruct_window({.t_idx = t, .height = 1, .width = 1, .apply_mask = false, .add_residuals = false});
    }
    r->reset();
  } catch (const std::exception&) {
    core::rethrow_in_context(entry.file);
  }
}

std::vector<ChunkReadFailure> QORVDataset::chunk_read_failures(bool first_only) const {
  const auto& chunks = manifest_.chunks;
  const auto n = static_cast<std::int64_t>(chunks.size());
  std::vector<std::exception_ptr> errors(chunks.size());
  // With first_only, a chunk after one already refused is not read: every
  // chunk before the first refused one always is, whatever the threads did.
  std::atomic<std::int64_t> first_failed{n};
  const int threads =
      static_cast<int>(std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1, std::max<std::int64_t>(n, 1)));
  core::parallel_for(n, threads, [&](std::int64_t i, int) {
    if (first_only && i > first_failed.load()) return;
    try {
      check_chunk_readable(chunks[static_cast<std::size_t>(i)]);
    } catch (...) {
      errors[static_cast<std::size_t>(i)] = std::current_exception();
      std::int64_t seen = first_failed.load();
      while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
      }
    }
  });
  std::vector<ChunkReadFailure> failed;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!errors[i]) continue;
    failed.push_back({i, chunks[i].file, errors[i]});
    if (first_only) break;
  }
  return failed;
}

std::vector<std::pair<std::string, std::string>> QORVDataset::unreadable_chunks() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ChunkReadFailure& f : chunk_read_failures()) {
    std::string line;
    try {
      std::rethrow_exception(f.error);
    } catch (const std::exception& e) {
      line = core::error_line(e);
    } catch (...) {
      line = "Exception";
    }
    // The list is keyed by the chunk, which the message names first.
    const std::string named = std::string(": ") + f.file + ": ";
    if (const auto at = line.find(named); at != std::string::npos) line.erase(at + 2, named.size() - 2);
    out.emplace_back(f.file, std::move(line));
  }
  return out;
}

}  // namespace qorv::dataset
