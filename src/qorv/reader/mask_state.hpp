// A loaded chunk's validity mask: the parsed mask section (an index of
// per-frame zstd frames, or the legacy single packed buffer) and the mask
// queries with their bounded caches. A set bit marks a masked cell (no valid
// data); cell (r, c) is bit 7 - (f mod 8) of byte f div 8, f = r*W + c.
//
// Queries may run on several threads at once: each cache step (look-up,
// eviction with insertion, publication of a built buffer) holds the mutex;
// decompression runs outside it with the thread's own zstd context.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::reader {

using FrameMask = std::shared_ptr<const core::NdArray<bool>>;
using PackedFrame = std::shared_ptr<const core::Bytes>;

struct MaskShape {
  std::int64_t T = 0, H = 0, W = 0;
  bool operator==(const MaskShape&) const = default;
};

class MaskState {
 public:
  static constexpr std::size_t kPointsCacheBytes = 2'097'152;
  static constexpr std::size_t kPointsCacheEntries = 16;

  MaskState() = default;
  MaskState(const MaskState&) = delete;
  MaskState& operator=(const MaskState&) = delete;

  // Parses a mask section. `version` chooses the layout: at or above "0.5"
  // (compared as text) the per-frame layout, else the legacy one. The caches
  // are emptied first, also for an empty section. Header errors raise
  // ValueError, legacy decompression errors propagate.
  void decode(core::ByteView section, const std::string& version);
  // Back to "no mask" with empty caches.
  void reset();

  bool loaded() const { return loaded_; }  // mask_vol
  bool is_static() const { return is_static_; }
  std::optional<int> type() const { return type_; }
  std::optional<MaskShape> shape() const { return shape_; }
  std::optional<std::int64_t> bytes_per_frame() const { return bytes_per_frame_; }
  // (offset, length) of each indexed frame, when the per-frame layout is loaded.
  const std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>& frame_index() const { return frame_index_; }
  bool has_packed() const;

  // Whole-frame mask of frame t, or nullptr for "no cell masked" (per-frame
  // layout) and for "no mask loaded". The array is shared with the cache.
  FrameMask get_mask(std::int64_t t_idx);
  // nr x nc booleans for the grid rows x cols (indices clamped into the frame).
  core::NdArray<bool> get_mask_decimated(std::int64_t t_idx, const std::vector<std::int64_t>& rows,
                                         const std::vector<std::int64_t>& cols);
  // One boolean per point, shaped like `rows`. ValueError "rows and cols must
  // have the same shape" when the shapes differ.
  core::NdArray<bool> get_mask_points(std::int64_t t_idx, const core::NdArray<std::int64_t>& rows,
                                      const core::NdArray<std::int64_t>& cols);
  // Mask series of one pixel; `chunk_frames` (Tds) sizes the answer when no
  // mask is loaded. Pixels outside the frame raise IndexError.
  core::NdArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col, std::int64_t chunk_frames);
  // n x series-length booleans, one pixel series per point.
  core::NdArray<bool> get_point_mask_series(const core::NdArray<std::int64_t>& rows,
                                            const core::NdArray<std::int64_t>& cols, std::int64_t chunk_frames);

  // Byte budget charged to a reader holding this mask.
  std::size_t estimated_resident_bytes() const;
  // Points cache state, for tests.
  std::vector<std::int64_t> points_cache_keys() const;
  std::size_t points_cache_bytes() const;
  // Number of frame decompressions so far, for tests.
  std::int64_t decompressions() const;

 private:
  void decode_v05(core::ByteView section);
  void decode_v04(core::ByteView section);
  void clear_caches_locked();
  PackedFrame decompress_indexed(std::int64_t frame) const;
  void ensure_packed();
  PackedFrame points_frame(std::int64_t frame);
  std::int64_t effective_time(std::int64_t t_idx) const { return is_static_ ? 0 : t_idx; }
  std::int64_t frame_bytes() const;

  bool loaded_ = false;
  bool is_static_ = true;
  std::optional<int> type_;
  std::optional<MaskShape> shape_;
  std::optional<std::int64_t> bytes_per_frame_;
  std::shared_ptr<const core::Bytes> raw_;
  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> frame_index_;
  PackedFrame packed_;  // all frames back to back

  mutable std::mutex cache_mutex_;
  std::map<std::int64_t, FrameMask> frame_cache_;  // nullptr = frame with no masked cell
  std::map<std::int64_t, PackedFrame> decimated_cache_;
  std::list<std::pair<std::int64_t, PackedFrame>> points_cache_;  // front = least recently used
  std::size_t points_cache_bytes_ = 0;
  mutable std::int64_t decompressions_ = 0;
};

}  // namespace qorv::reader
