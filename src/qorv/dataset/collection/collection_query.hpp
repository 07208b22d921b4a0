// Collection queries: the options of QORVCollection::query, the output grid of
// box queries and the lazy, one-shot stream of QueryBlock records a query can
// hand back. collection.hpp includes this header below the class, whose
// queries section declares the query steps these types belong to.
//
// A stream keeps a reference to its collection: the collection must outlive
// it and must not change (members, time axis, limits) or move while the
// stream is read. Destroying or closing a stream waits for the member jobs
// it started; it never leaves a thread behind.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/dataset/collection/collection.hpp"
#include "qorv/dataset/selectors.hpp"

namespace qorv::dataset {

// Cell size of a box query's grid: one size for both axes, or an (x, y)
// pair whose signs are ignored.
using GridResolution = QORVCollection::GridResolution;

// Keyword options of QORVCollection::query. Exactly one of `points` and
// `bbox` is given.
struct QORVCollection::QueryOptions {
  // World (x, y) in the collection's CRS: one pair (shape (2)), which drops
  // the point axis of the result, or N pairs (shape (N, 2)).
  std::optional<core::NdArray<double>> points{};
  // (west, south, east, north) in the collection's CRS.
  std::optional<std::vector<double>> bbox{};
  // Absent: every frame of the common time axis.
  std::optional<TimeSelection> time{};
  // Absent: every band, in stored order.
  std::optional<BandSelector> bands{};
  // Evaluate at the requested instants instead of observed frames.
  bool interpolate = false;
  // Box queries only: a cell size, or the grid's (height, width) (fractions
  // truncated); neither means the collection's own pixel size.
  std::optional<GridResolution> resolution{};
  std::optional<std::vector<double>> out_shape{};
  // Most points per member job.
  std::int64_t batch_size = 4096;
  // Worker threads for member jobs; absent: the collection's `workers`.
  std::optional<std::int64_t> workers{};
  // Hand back the blocks as they are produced instead of one array.
  bool stream = false;
  // Fill this ".npy" file (memory-mapped) instead of an array in memory.
  std::optional<std::filesystem::path> out{};
  // Tile of box queries: (times, rows, columns).
  std::array<std::int64_t, 3> chunk_shape{8, 512, 512};
};

// The keyword arguments of the point query step; all required.
struct QORVCollection::PointQueryArgs {
  bool interpolate;
  std::int64_t batch_size;
  std::int64_t workers;
  bool stream;
  std::optional<std::filesystem::path> out;
};

// The keyword arguments of the box query step; all required.
struct QORVCollection::BoxQueryArgs {
  bool interpolate;
  std::optional<GridResolution> resolution;
  std::optional<std::vector<double>> out_shape;
  bool stream;
  std::optional<std::filesystem::path> out;
  std::array<std::int64_t, 3> chunk_shape;
  std::int64_t workers;
};

// A box query's output grid: cell counts and cell sizes, anchored at the
// box's north-west corner, row 0 to the north.
struct QORVCollection::OutputGrid {
  std::int64_t height = 0;
  std::int64_t width = 0;
  double xres = 0.0;
  double yres = 0.0;
  bool operator==(const OutputGrid&) const = default;
};

// A lazy, single-pass stream of QueryBlock records: nothing is routed,
// opened or queried until the first block is asked for. Member jobs on a
// worker pool run ahead of the consumer only as far as the collection's
// memory limit allows; closing or destroying the stream waits for the jobs
// it started and drops their results.
class QORVCollection::BlockStream {
 public:
  // What produces the blocks, one per call of next().
  class Source {
   public:
    virtual ~Source() = default;
    // The next block; nullopt once the stream is done.
    virtual std::optional<QueryBlock> next() = 0;
    // Waits for any work in progress and drops what is left.
    virtual void close() = 0;
    // Most bytes of block data held at once: produced or being produced,
    // not yet handed to the consumer.
    virtual std::int64_t peak_bytes_in_flight() const { return 0; }
  };

  explicit BlockStream(std::unique_ptr<Source> source);
  BlockStream(BlockStream&& other) noexcept = default;
  BlockStream& operator=(BlockStream&& other) noexcept;
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;
  ~BlockStream();

  // The next block, or nullopt at the end. An error ends the stream after
  // its pending jobs have finished, then propagates.
  std::optional<QueryBlock> next();
  // Idempotent; waits for the jobs in progress.
  void close();
  std::int64_t peak_bytes_in_flight() const;

  class iterator {
   public:
    using value_type = QueryBlock;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const QueryBlock& operator*() const { return *current_; }
    const QueryBlock* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = stream_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_; }

   private:
    friend class BlockStream;
    explicit iterator(BlockStream* stream) : stream_(stream), current_(stream->next()) {}
    BlockStream* stream_ = nullptr;
    std::optional<QueryBlock> current_{};
  };
  // Starts the stream; a stream can be walked once.
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::unique_ptr<Source> source_;
};

using QueryBlockStream = QORVCollection::BlockStream;

namespace detail {
// Bytes of a float32 array of `shape`, saturating at the largest 64-bit
// value so that an absurd request fails the memory check instead of wrapping.
std::int64_t float32_bytes(const core::Shape& shape);

// A query's ".npy" output while it is filled: a temporary file of a unique
// name beside the target (core::PartFile), filled while the query holds the
// target's writer lock (core::lock_output), so a second query onto the same
// output is refused at once, naming the output and the lock. commit()
// renames the file over the target; it is removed when the query fails
// first, and so are the folders made for it.
class PendingOutput {
 public:
  explicit PendingOutput(const std::filesystem::path& target);
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  const std::filesystem::path& temp() const { return part_.path(); }
  void commit();

 private:
  core::CreatedFolders folders_;  // made first, taken away last unless committed
  core::WriterLock lock_;
  core::PartFile part_;
  bool committed_ = false;
};
}  // namespace detail

}  // namespace qorv::dataset
