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

namespace qorv::reader {

struct SparseFrame {
  std::vector<std::int64_t> positions;  // frame-local (y*W + x)*C + c, increasing
  std::vector<float> values;            // physical units
  std::size_t bytes() const { return positions.size() * 8 + values.size() * 4; }
};
using SparseFramePtr = std::shared_ptr<const SparseFrame>;
using DenseFramePtr = std::shared_ptr<const core::NdArray<float>>;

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
  struct PixelIndex {
    std::vector<std::int64_t> spat;
    std::vector<std::int32_t> t;
    std::vector<std::int16_t> band;
    std::vector<float> val;
  };
  void build_pixel_index();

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
  std::shared_ptr<const PixelIndex> pix_;
  mutable std::int64_t frame_decodes_ = 0;
};

}  // namespace qorv::reader
