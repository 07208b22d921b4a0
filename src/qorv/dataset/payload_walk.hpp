// The walk behind QORVDataset::iter_chunk_readers: hands out the readers of
// a list of chunk entries in order while the next payloads are read (and
// optionally prepared on the host) ahead on one "qorv-payload" thread,
// within the dataset's byte budget and depth. Readers are always built on
// the caller's thread. Leaving the walk (destruction or close()) cancels
// queued reads and joins the thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "qorv/dataset/dataset.hpp"

namespace qorv::dataset {

class PayloadWorker;

class ChunkReaderWalk {
 public:
  ChunkReaderWalk(QORVDataset& dataset, std::vector<format::ChunkEntry> entries);
  ~ChunkReaderWalk();
  ChunkReaderWalk(const ChunkReaderWalk&) = delete;
  ChunkReaderWalk& operator=(const ChunkReaderWalk&) = delete;

  // The next (entry, reader) pair, or nullopt after the last entry, after
  // an error or once closed. A pair's reader is held until the next call.
  std::optional<std::pair<const format::ChunkEntry*, ReaderPtr>> next();
  // Ends the walk: releases the current reader, cancels reads not started,
  // waits for a running one. Idempotent.
  void close();
  // Whether the payload thread was ever started.
  bool worker_started() const { return worker_started_; }

 private:
  struct Pending;

  bool cached(const format::ChunkEntry& entry) const;
  void fill();

  QORVDataset& ds_;
  std::vector<format::ChunkEntry> entries_;
  std::map<std::size_t, std::unique_ptr<Pending>> pending_;
  std::unique_ptr<PayloadWorker> worker_;
  std::int64_t reserved_ = 0;
  std::size_t cursor_ = 0;
  std::size_t index_ = 0;
  const std::int64_t budget_;
  const std::int64_t prepare_budget_;
  const std::size_t depth_;
  ReaderLease current_;
  bool started_ = false;
  bool done_ = false;
  bool worker_started_ = false;
};

}  // namespace qorv::dataset
