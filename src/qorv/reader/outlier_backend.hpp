// The lazy per-frame decoder of a chunk's "chunked_v1" outlier track: it
// keeps the compressed per-frame records and their offset table, decodes one
// frame when asked, and serves sparse frames, dense frames, pixel series and
// point look-ups through small bounded caches.
//
// Frame record (little-endian): f32 frame_scale, u32 pos_len, pos_len bytes
// of one zstd frame of i32 position deltas, u32 vals_count (0 = empty frame),
// u32 vals_len, vals_len bytes of quantised values (xz for "lzma", else zstd).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/reader/xz_codec.hpp"

namespace qorv::reader {

struct SparseFrame {
  std::vector<std::int64_t> positions;  // frame-local (y*W + x)*C + c, increasing
  std::vector<float> values;            // physical units
  std::size_t bytes() const { return positions.size() * 8 + values.size() * 4; }
};
using SparseFramePtr = std::shared_ptr<const SparseFrame>;
using DenseFramePtr = std::shared_ptr<const core::NdArray<float>>;

// The most cells a residual volume, an outlier bitmap or an outlier track
// may declare (the reader refuses larger ones before forming any product).
inline constexpr std::int64_t kMaxTrackCells = std::int64_t{1} << 40;

struct OutlierBackendOptions {
  std::string vals_codec = "lzma";
  std::int64_t cache_size = 16;
  std::string value_mode = "perframe_int16";
  std::optional<std::vector<double>> band_scales;
  std::string vals_dtype = "int16";
};

class ChunkedResidualBackend {
 public:
  static constexpr std::size_t kSparseCacheEntries = 16;

  ChunkedResidualBackend(core::Bytes chunked, std::vector<std::uint64_t> offsets, std::int64_t T, std::int64_t H,
                         std::int64_t W, std::int64_t C, OutlierBackendOptions options = {});

  std::vector<std::int64_t> shape() const { return {T_, H_, W_, C_}; }
  std::int64_t estimated_total_bytes() const { return static_cast<std::int64_t>(bytes_.size()); }
  std::size_t sparse_cache_limit() const { return sparse_cache_limit_; }
  std::int64_t cache_size() const { return cache_size_; }
  bool vals_int8() const { return vals_int8_; }
  const std::optional<std::vector<float>>& band_scales() const { return band_scales_; }
  const std::string& value_mode() const { return value_mode_; }
  const std::string& vals_codec() const { return vals_codec_; }

  SparseFramePtr decode_frame_outliers_uncached(std::int64_t t) const;
  SparseFramePtr decode_frame_outliers(std::int64_t t);
  // The frames' records decoded on up to `threads` threads (not cached: a
  // multi-frame read would only evict the frames single reads keep warm).
  std::vector<SparseFramePtr> decode_frames(const std::vector<std::int64_t>& ts, int threads) const;
  // Dense (H, W, C) frame of one decoded record.
  core::NdArray<float> densify(const SparseFrame& frame) const;
  // Dense (H, W, C) frame of physical residuals, zero where nothing is stored.
  DenseFramePtr get_frame(std::int64_t t);
  // (T, C) residuals of one pixel over all frames.
  core::NdArray<float> get_pixel_series(std::int64_t row, std::int64_t col);
  // (n, C) residuals of points at one frame.
  core::NdArray<float> get_points(std::int64_t t, const std::vector<std::int64_t>& rows,
                                  const std::vector<std::int64_t>& cols);

  // Cache state, for tests.
  std::vector<std::int64_t> sparse_cache_keys() const;
  std::vector<std::int64_t> dense_cache_keys() const;
  std::size_t sparse_cache_bytes() const;
  bool pixel_index_built() const;
  std::int64_t frame_decodes() const;

 private:
  // One frame's record split into its runs (views into bytes_).
  struct Record {
    float frame_scale = 0.0f;
    core::ByteView positions, values;
    std::uint32_t vals_count = 0;
  };
  Record record(std::int64_t t) const;
  std::vector<std::int64_t> decode_positions(std::int64_t t, const Record& rec) const;
  // Every value of the frame, quantised, or with `prefix` only the first
  // `prefix` values (an xz run is decoded no further than that).
  std::vector<std::int16_t> decode_quantised(std::int64_t t, const Record& rec, std::size_t n_positions,
                                             std::optional<std::size_t> prefix = std::nullopt) const;
  // Every value of the frame in physical units. `positions` may be null when
  // values carry no band scale (then only their count, `n_positions`, is checked).
  std::vector<float> decode_values(std::int64_t t, const Record& rec, std::size_t n_positions,
                                   const std::vector<std::int64_t>* positions) const;
  // The physical value of quantised `q` stored for `band` in a frame of `frame_scale`.
  float scaled(std::int16_t q, std::int64_t band, float frame_scale) const;
  // Band scales are kept only in native mode.
  bool band_scaled() const { return band_scales_.has_value(); }
  // Raw little-endian values of the run's type, as quantised values.
  std::vector<std::int16_t> quantised(core::ByteView raw) const;

  // Every stored correction grouped by pixel, built from the position runs
  // alone: entries of pixel p are [start[p], start[p+1]), in frame order.
  // Values are decoded per frame when a series first needs them.
  struct PixelIndex {
    std::vector<std::int64_t> start;
    std::vector<std::int32_t> t;
    std::vector<std::int16_t> band;
    std::vector<std::uint32_t> slot;  // the correction's place in its frame
    std::vector<std::size_t> frame_counts;  // corrections per frame
  };
  std::shared_ptr<const PixelIndex> pixel_index();

  // The values of one frame a series has needed so far, quantised: the value
  // run's blocks (several only when it is a multi-block xz stream, which can
  // be entered at any block) and per block its values from the block's
  // start as far as needed. Immutable once shared; a wider copy replaces it.
  struct FrameValues {
    float frame_scale = 0.0f;
    std::vector<std::size_t> block_first;  // first slot of each block, then the value count
    std::vector<XzBlock> xz;               // the blocks, when decodable one at a time
    std::vector<std::shared_ptr<const std::vector<std::int16_t>>> pieces;  // by block
    bool covers(std::size_t lo, std::size_t hi) const;
    std::int16_t at(std::size_t slot) const;  // a covered slot
  };
  using FrameValuesPtr = std::shared_ptr<const FrameValues>;
  // Slots [lo, hi) of frame t, a frame of `count` values.
  struct SlotRun {
    std::int64_t t = 0;
    std::size_t lo = 0, hi = 0, count = 0;
  };
  FrameValuesPtr cached_values(std::int64_t t) const;
  // Decodes what `run` needs beyond `have` (null: nothing yet), keeps it for
  // later series and returns values covering the run.
  FrameValuesPtr load_values(const SlotRun& run, FrameValuesPtr have);
  // One pass over the frames' position runs, without an index: the first
  // series of a container.
  core::NdArray<float> direct_pixel_series(std::int64_t key);

  core::Bytes bytes_;
  std::vector<std::uint64_t> offsets_;
  std::int64_t T_, H_, W_, C_;
  std::string vals_codec_;
  std::int64_t cache_size_;
  std::string value_mode_;
  std::optional<std::vector<float>> band_scales_;
  bool vals_int8_ = false;
  std::size_t sparse_cache_limit_ = 2'097'152;

  mutable std::mutex mutex_;
  std::list<std::pair<std::int64_t, SparseFramePtr>> sparse_cache_;  // front = least recently used
  std::size_t sparse_cache_bytes_ = 0;
  std::list<std::pair<std::int64_t, DenseFramePtr>> dense_cache_;
  std::mutex index_mutex_;  // one thread builds the index, the others wait for it
  std::shared_ptr<const PixelIndex> pix_;
  std::vector<FrameValuesPtr> frame_values_;  // by frame, filled on demand
  bool direct_series_done_ = false;           // the next series builds the index
  mutable std::int64_t frame_decodes_ = 0;
};

}  // namespace qorv::reader
