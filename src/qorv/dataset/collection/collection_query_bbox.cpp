// Box queries over a collection: the output grid laid over the box (from a
// cell size, an output shape or the collection's own pixel size), cut into
// tiles of times, rows and columns whose cell centres are queried as points,
// and the tiles' window blocks assembled into one (T, H, W, C) array, a
// mapped ".npy" file or a lazy stream.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/collection/collection_query.hpp"

namespace qorv::dataset {

namespace {

constexpr float kBoxNaN = std::numeric_limits<float>::quiet_NaN();

// A window block and the position of its first time in the selection.
struct PlacedBlock {
  // Carries labels and a window, but not where its times stand in the selection; labels alone
  // could not tell apart a time selected twice.
  QueryBlock block;
  std::int64_t time_offset;
};

// Makes one tile per call: the window's cell centres go through _query_points as an in-memory
// point query, and the answer is reordered into a grid. Box, times and bands are held as copies
// because a stream outlives the arguments of its query; the collection is held by reference.
class WindowBlockSource : public QORVCollection::BlockStream::Source {
 public:
  WindowBlockSource(QORVCollection& collection, const std::array<double, 4>& bbox, std::vector<TimeValue> times,
                    std::vector<std::int64_t> bands, bool interpolate, const QORVCollection::OutputGrid& grid,
                    const std::array<std::int64_t, 3>& chunk_shape, std::int64_t workers)
      : c_(collection),
        bbox_(bbox),
        times_(std::move(times)),
        bands_(std::move(bands)),
        interpolate_(interpolate),
        grid_(grid),
        chunk_shape_(chunk_shape),
        workers_(workers) {}

  std::optional<QueryBlock> next() override {
    // The offset is dropped here; only _query_bbox, which calls next_placed() itself, needs it.
    std::optional<PlacedBlock> placed = next_placed();
    if (!placed) return std::nullopt;
    return std::move(placed->block);
  }

  // Marking the end is enough: the point query behind a tile is read to its end before
  // next_placed() returns, so no work is left between calls.
  void close() override { ended_ = true; }

  std::int64_t peak_bytes_in_flight() const override { return peak_; }

  // The next tile's block with the position of its first time.
  std::optional<PlacedBlock> next_placed() {
    if (ended_) return std::nullopt;
    try {
      if (!started_) start();
      // An empty time list ends the stream here on the first call, before a tile is computed.
      if (t0_ >= static_cast<std::int64_t>(times_.size())) {
        ended_ = true;
        return std::nullopt;
      }
      // The offset has to be taken before advance() moves t0_, or the block would be paired with
      // the next slice's position.
      PlacedBlock out{tile(), t0_};
      advance();
      return out;
    } catch (...) {
      // After a failed tile, later calls return nullopt instead of trying the same tile again.
      ended_ = true;
      throw;
    }
  }

 private:
  void start() {
    started_ = true;
    // At least 1 on each axis: with a step of 0, advance() would never reach the end of the grid.
    t_chunk_ = std::max<std::int64_t>(chunk_shape_[0], 1);
    y_chunk_ = std::max<std::int64_t>(chunk_shape_[1], 1);
    x_chunk_ = std::max<std::int64_t>(chunk_shape_[2], 1);
    labels_ = c_._time_labels(times_, interpolate_);
  }

  // Steps to the next tile: columns west to east, then rows north to south,
  // then the next time slice.
  void advance() {
    // With width 1000 and x_chunk_ 512, col_ goes 0, 512, and then 1024 wraps to 0 and steps the
    // row. t0_ is not wrapped; its passing the last time is what ends the stream.
    col_ += x_chunk_;
    if (col_ < grid_.width) return;
    col_ = 0;
    row_ += y_chunk_;
    if (row_ < grid_.height) return;
    row_ = 0;
    t0_ += t_chunk_;
  }

  QueryBlock tile() {
    const double west = bbox_[0], east = bbox_[2], north = bbox_[3];
    const std::int64_t T = static_cast<std::int64_t>(times_.size());
    // The last tile on each axis is cut to what is left: 10 times in slices of 8 give tb = 8, then
    // 2.
    const std::int64_t tb = std::min(t_chunk_, T - t0_);
    const std::int64_t bh = std::min(y_chunk_, grid_.height - row_);
    const std::int64_t bw = std::min(x_chunk_, grid_.width - col_);
    const auto C = static_cast<std::int64_t>(bands_.size());
    const std::vector<TimeValue> slice_times(times_.begin() + t0_, times_.begin() + t0_ + tb);
    const std::vector<std::string> slice_labels(labels_.begin() + t0_, labels_.begin() + t0_ + tb);

    core::NdArray<double> points({bh * bw, 2});
    for (std::int64_t i = 0; i < bh; ++i) {
      // Centres are counted from the box's corner with whole-grid indices, so neighbouring tiles
      // line up and no rounding builds up. With north 100 and yres 10, row 0 is queried at y = 95
      // and row 1 at 85.
      const double y = north - (static_cast<double>(row_ + i) + 0.5) * grid_.yres;
      for (std::int64_t j = 0; j < bw; ++j) {
        points(i * bw + j, 0) = west + (static_cast<double>(col_ + j) + 0.5) * grid_.xres;
        points(i * bw + j, 1) = y;
      }
    }
    // Streaming must stay off, since the std::get below expects an array. The batch holds the
    // whole tile, 512 * 512 = 262144 points at the default chunk shape. The nested query allocates
    // through _allocate_result, so the memory limit is applied to each tile, even in a stream.
    QORVCollection::QueryResult values =
        c_._query_points(points, slice_times, bands_,
                         {.interpolate = interpolate_,
                          .batch_size = std::max<std::int64_t>(bh * bw, 4096),
                          .workers = workers_,
                          .stream = false,
                          .out = std::nullopt});
    // A slice of one time comes back as (points, C), without its time axis. The raw offsets below
    // fit both forms, as tb is then 1.
    const core::NdArray<float>& flat = std::get<core::NdArray<float>>(values);
    // (points, Tb, C) -> (Tb, rows, columns, C).
    core::NdArray<float> data({tb, bh, bw, C});
    // With tb = 2, C = 3 and a tile of 4 cells, cell 1 at time 1 is read from float (1 * 2 + 1) *
    // 3 = 9 and written to (1 * 4 + 1) * 3 = 15.
    for (std::int64_t p = 0; p < bh * bw; ++p) {
      for (std::int64_t t = 0; t < tb; ++t) {
        const float* src = flat.data() + (p * tb + t) * C;
        std::copy(src, src + C, data.data() + (t * bh * bw + p) * C);
      }
    }
    // Tiles are made one at a time, so the peak is the largest tile at 4 bytes per float, not a
    // sum over tiles.
    peak_ = std::max(peak_, static_cast<std::int64_t>(data.size()) * 4);
    // The east edge is cut back to the box; the south edge of the last row
    // band may reach below it by less than a cell.
    const std::array<double, 4> box{west + static_cast<double>(col_) * grid_.xres,
                                    north - static_cast<double>(row_ + bh) * grid_.yres,
                                    std::min(east, west + static_cast<double>(col_ + bw) * grid_.xres),
                                    north - static_cast<double>(row_) * grid_.yres};
    return QueryBlock(std::move(data), slice_labels, std::nullopt, std::array<std::int64_t, 4>{col_, row_, bw, bh},
                      box);
  }

  QORVCollection& c_;
  std::array<double, 4> bbox_;
  std::vector<TimeValue> times_;
  std::vector<std::int64_t> bands_;
  bool interpolate_;
  QORVCollection::OutputGrid grid_;
  std::array<std::int64_t, 3> chunk_shape_;
  std::int64_t workers_;

  bool started_ = false;
  bool ended_ = false;
  std::int64_t t_chunk_ = 1, y_chunk_ = 1, x_chunk_ = 1;
  std::vector<std::string> labels_;
  std::int64_t t0_ = 0, row_ = 0, col_ = 0;
  std::int64_t peak_ = 0;
};

}  // namespace

// An out_shape fixes the counts and stretches the cells to fit the box: (5, 20) over a box 100
// wide and 50 high gives cells of 5 by 10. A cell size is kept as given and the counts are rounded
// up, so the grid may reach past the east and south edges. The box must already have west < east
// and south < north, as _query_bbox checks.
QORVCollection::OutputGrid QORVCollection::_output_grid(const std::array<double, 4>& bbox,
                                                        const std::optional<GridResolution>& resolution,
                                                        const std::optional<std::vector<double>>& out_shape) const {
  const auto [west, south, east, north] = bbox;
  if (resolution && out_shape) throw core::ValueError("provide resolution or out_shape, not both");
  if (out_shape) {
    if (out_shape->size() != 2) {
      throw core::ValueError(fmt::format("out_shape must be (height, width), got {} values", out_shape->size()));
    }
    const double h = std::trunc((*out_shape)[0]), w = std::trunc((*out_shape)[1]);
    // The negated form refuses NaN too. A value such as 0.5 has been truncated to 0 and fails
    // here.
    if (!(h > 0) || !(w > 0)) throw core::ValueError("out_shape must contain positive integers");
    // The bound lies below 2^63, about 9.22e18, so the casts that follow stay in range; infinity
    // stops here.
    if (h > 9.0e18 || w > 9.0e18) throw core::ValueError("out_shape is too large");
    const auto height = static_cast<std::int64_t>(h), width = static_cast<std::int64_t>(w);
    return {height, width, (east - west) / static_cast<double>(width), (north - south) / static_cast<double>(height)};
  }
  double xres = 0.0, yres = 0.0;
  if (!resolution) {
    if (!_resolution) throw core::ValueError("resolution is required for a collection without native resolution");
    if (_resolution->size() != 2) throw core::ValueError("the collection's resolution must be an (xres, yres) pair");
    xres = (*_resolution)[0];
    yres = (*_resolution)[1];
  } else if (const auto* one = std::get_if<double>(&*resolution)) {
    xres = yres = *one;
  } else {
    const auto& pair = std::get<std::vector<double>>(*resolution);
    if (pair.size() != 2) {
      throw core::ValueError(fmt::format("resolution must be one number or (xres, yres), got {} values", pair.size()));
    }
    // Only a pair loses its signs: (10, -10) means cells of 10 by 10, while a single -10 is
    // refused by the check below.
    xres = std::fabs(pair[0]);
    yres = std::fabs(pair[1]);
  }
  if (!(xres > 0) || !(yres > 0)) throw core::ValueError("resolution must be positive");
  // A box 100 wide with xres 30 gives ceil(3.33) = 4 columns, the last one spanning 90 to 120 from
  // the west edge.
  const double w = std::ceil((east - west) / xres), h = std::ceil((north - south) / yres);
  // A grid this large could never be queried or stored; refuse it before
  // any size arithmetic can overflow.
  if (!(w < 9.0e15) || !(h < 9.0e15)) throw core::ValueError("resolution is too fine for the box");
  // The floor of 1 matters when the quotient is 0, as with an infinite cell size; the grid then
  // still has one cell.
  return {std::max<std::int64_t>(1, static_cast<std::int64_t>(h)), std::max<std::int64_t>(1, static_cast<std::int64_t>(w)),
          xres, yres};
}

QORVCollection::BlockStream QORVCollection::_iter_window_blocks(const std::array<double, 4>& bbox,
                                                                const std::vector<TimeValue>& times,
                                                                const std::vector<std::int64_t>& bands,
                                                                bool interpolate, const OutputGrid& grid,
                                                                const std::array<std::int64_t, 3>& chunk_shape,
                                                                std::int64_t workers) {
  return BlockStream(
      std::make_unique<WindowBlockSource>(*this, bbox, times, bands, interpolate, grid, chunk_shape, workers));
}

QORVCollection::QueryResult QORVCollection::_query_bbox(const std::vector<double>& bbox,
                                                        const std::vector<TimeValue>& times,
                                                        const std::vector<std::int64_t>& bands,
                                                        const BoxQueryArgs& args) {
  if (bbox.size() != 4) {
    throw core::ValueError(fmt::format("bbox must hold four values (west, south, east, north), got {}", bbox.size()));
  }
  const std::array<double, 4> box{bbox[0], bbox[1], bbox[2], bbox[3]};
  // NaN fails these comparisons, so it is refused along with empty and reversed boxes.
  if (!(box[0] < box[2]) || !(box[1] < box[3])) throw core::ValueError("bbox must be (west, south, east, north)");
  const OutputGrid grid = _output_grid(box, args.resolution, args.out_shape);
  const core::Shape shape{static_cast<std::int64_t>(times.size()), grid.height, grid.width,
                          static_cast<std::int64_t>(bands.size())};
  // Kept under its own type, because the assembly below needs next_placed(), which a BlockStream
  // does not offer.
  auto source = std::make_unique<WindowBlockSource>(*this, box, times, bands, args.interpolate, grid,
                                                    args.chunk_shape, args.workers);
  if (args.stream) return BlockStream(std::move(source));

  std::unique_ptr<detail::PendingOutput> pending;
  // The whole output is checked and allocated before the first tile is computed, so a request that
  // is too large fails early.
  core::NdArray<float> result = _allocate_result(shape, args.out, pending);
  const std::int64_t H = grid.height, W = grid.width, C = shape[3];
  // Blocks land by the position of their time slice, so a time selected
  // twice fills both of its places.
  while (std::optional<PlacedBlock> placed = source->next_placed()) {
    const QueryBlock& b = placed->block;
    const auto [col, row, bw, bh] = *b.window();
    const std::int64_t tb = b.data().shape(0);
    for (std::int64_t t = 0; t < tb; ++t) {
      for (std::int64_t i = 0; i < bh; ++i) {
        const float* src = b.data().data() + ((t * bh + i) * bw) * C;
        float* dst = result.data() + (((placed->time_offset + t) * H + row + i) * W + col) * C;
        std::copy(src, src + bw * C, dst);
      }
    }
  }
  if (pending) pending->commit();
  // One selected time drops the time axis, leaving (H, W, C).
  if (times.size() == 1) return result.view(0);
  return result;
}

}  // namespace qorv::dataset
