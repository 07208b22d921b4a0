// The query entry of a collection and its point queries: options checked in a
// fixed order, selections resolved once, then the member blocks gathered into
// one float32 array (in memory, within the memory limit, or in a mapped
// ".npy" file) or handed back as a lazy stream.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/collection/collection_query.hpp"

namespace qorv::dataset {

namespace {

// Starting value of every result cell: a position that no block reports keeps NaN, so it can be
// told apart from a stored 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// The overflow test divides before it multiplies, so the product never wraps. Shape {1000, 12, 4}
// gives 4 * 1000 * 12 * 4 = 192000 bytes. Once saturated, the total stays at the maximum for
// further positive sizes, while a zero dimension anywhere still yields 0 and also never reaches
// the division.
std::int64_t detail::float32_bytes(const core::Shape& shape) {
  std::int64_t n = 4;
  for (auto d : shape) {
    if (d == 0) return 0;
    n = n > std::numeric_limits<std::int64_t>::max() / d ? std::numeric_limits<std::int64_t>::max() : n * d;
  }
  return n;
}

// --- block stream ---

QORVCollection::BlockStream::BlockStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

// The stream being replaced is closed before its source is dropped, so its jobs end first. Without
// the self-assignment test, a stream assigned to itself would be closed.
QORVCollection::BlockStream& QORVCollection::BlockStream::operator=(BlockStream&& other) noexcept {
  if (this != &other) {
    if (source_) source_->close();
    source_ = std::move(other.source_);
  }
  return *this;
}

QORVCollection::BlockStream::~BlockStream() {
  if (source_) source_->close();
}

std::optional<QueryBlock> QORVCollection::BlockStream::next() {
  // A moved-from stream has no source and reads as finished.
  if (!source_) return std::nullopt;
  return source_->next();
}

void QORVCollection::BlockStream::close() {
  if (source_) source_->close();
}

std::int64_t QORVCollection::BlockStream::peak_bytes_in_flight() const {
  return source_ ? source_->peak_bytes_in_flight() : 0;
}

// --- query entry ---

QORVCollection::QueryResult QORVCollection::query(const QueryOptions& o) {
  _check_open();
  if (o.points.has_value() == o.bbox.has_value()) throw core::ValueError("provide exactly one of points= or bbox=");
  if (o.stream && o.out) throw core::ValueError("stream=True and out= cannot be used together");
  if (o.batch_size <= 0) throw core::ValueError("batch_size must be positive");
  // The option wins over the collection's own setting, and the number that results is the one
  // checked, so a collection default above 1 is refused as well when mode is not native_cpu.
  const std::int64_t n_workers = o.workers.value_or(workers);
  _check_workers(n_workers);
  if (mode != "native_cpu" && n_workers > 1) {
    throw core::ValueError("parallel member queries currently require mode='native_cpu'");
  }
  // Both selections are resolved before the kind of query is chosen, so either kind gets concrete
  // lists and a bad selector is refused before any output file or folder is made.
  const std::vector<TimeValue> times = _resolve_times(o.time, o.interpolate);
  const std::vector<std::int64_t> bands = _resolve_bands(o.bands);
  if (o.points) {
    if (o.resolution || o.out_shape) throw core::ValueError("resolution and out_shape are only valid for bbox queries");
    return _query_points(*o.points, times, bands,
                         {.interpolate = o.interpolate,
                          .batch_size = o.batch_size,
                          .workers = n_workers,
                          .stream = o.stream,
                          .out = o.out});
  }
  return _query_bbox(*o.bbox, times, bands,
                     {.interpolate = o.interpolate,
                      .resolution = o.resolution,
                      .out_shape = o.out_shape,
                      .stream = o.stream,
                      .out = o.out,
                      .chunk_shape = o.chunk_shape,
                      .workers = n_workers});
}

// --- point queries ---

QORVCollection::QueryResult QORVCollection::_query_points(const core::NdArray<double>& points,
                                                          const std::vector<TimeValue>& times,
                                                          const std::vector<std::int64_t>& bands,
                                                          const PointQueryArgs& args) {
  auto [coordinates, single] = _normalize_points(points);
  const core::Shape shape{coordinates.shape(0), static_cast<std::int64_t>(times.size()),
                          static_cast<std::int64_t>(bands.size())};
  BlockStream blocks = _iter_point_blocks(coordinates, times, bands, args.interpolate, args.batch_size, args.workers);
  // A stream leaves before the result is allocated, so the memory check on the whole result does
  // not apply to it.
  if (args.stream) return blocks;

  // Declared before result, so that on an error the array is released first and the temporary file
  // behind it afterwards.
  std::unique_ptr<detail::PendingOutput> pending;
  core::NdArray<float> result = _allocate_result(shape, args.out, pending);
  const std::int64_t row = shape[1] * shape[2];
  while (std::optional<QueryBlock> block = blocks.next()) {
    // Row k of a block belongs to input point indices[k], so blocks may arrive in any order. With
    // 3 times and 2 bands a row is 6 floats; indices {5, 9} put the first 6 at offset 30 and the
    // next 6 at offset 54.
    const auto& indices = *block->point_indices();
    const float* src = block->data().data();
    for (std::int64_t k = 0; k < indices.size(); ++k) {
      std::copy(src + k * row, src + (k + 1) * row, result.data() + indices[k] * row);
    }
  }
  if (pending) pending->commit();
  // Axes are dropped from the front: a single point loses the point axis, then a single time loses
  // the time axis. With 3 bands and one time, N points give (N, 3) and a single point gives (3).
  if (single) result = result.view(0);
  if (times.size() == 1) {
    result = single ? result.view(0) : result.reshape({shape[0], shape[2]});
  }
  return result;
}

core::NdArray<float> QORVCollection::_allocate_result(const core::Shape& shape,
                                                      const std::optional<std::filesystem::path>& out,
                                                      std::unique_ptr<detail::PendingOutput>& pending) const {
  if (out) {
    // Before the folders, the lock and the temporary file are made.
    _check_writer_output(*out, "the query output", /*replaces_own_file=*/false);
    _check_output(*out, shape);
    pending = std::make_unique<detail::PendingOutput>(*out);
    core::NdArray<float> result = _create_output(*out, shape, pending->temp());
    result.fill(kNaN);
    return result;
  }
  _ensure_memory(detail::float32_bytes(shape));
  return core::NdArray<float>(shape, kNaN);
}

void QORVCollection::_ensure_memory(std::int64_t output_bytes) const {
  // An output of exactly the limit still passes.
  if (output_bytes > memory_limit) {
    throw core::QueryMemoryError(fmt::format(
        "query output requires approximately {}, exceeding the configured {} memory limit; use stream=True, "
        "specify out='result.npy', reduce the spatial resolution, or query a shorter time range",
        _format_bytes(output_bytes), _format_bytes(memory_limit)));
  }
}

}  // namespace qorv::dataset
