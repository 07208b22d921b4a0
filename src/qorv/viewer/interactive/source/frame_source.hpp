// What the viewer asks of an open container, whichever reader serves it:
// the multi-chunk bridge, through which the viewer opens every container,
// or a single-chunk reader that other code places in the viewer. Calls may come from the GUI thread and from one
// background task at a time; implementations serialise them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::format {
class Container;
}
namespace qorv::reader {
class NativeWgpuDecoderPool;
class QORVReader;
}  // namespace qorv::reader

namespace qorv::viewer::interactive {

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  virtual std::string mode() const = 0;
  // True for the multi-chunk bridge, whose chunks have no common model
  // coordinate space; the single-model paths need a source that is not.
  virtual bool is_composite() const = 0;
  // The single-chunk reader behind a source that is not composite.
  virtual reader::QORVReader* single_chunk_reader() { return nullptr; }
  // The shared WGPU decoder pool of the source's dataset, when it has one.
  virtual std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool() const { return nullptr; }
  // "cpu", "wgpu", "cuda" or "gpu".
  virtual std::string device() const = 0;
  // Why the decoders run on the CPU although the mode names a GPU device;
  // absent until a decoder that fell back has been loaded.
  virtual std::optional<std::string> device_fallback_reason() const { return std::nullopt; }
  // At least "shape" [T, H, W, C], "dtype", "timestamps", "global_start_date",
  // "global_end_date", "transform" (a, b, c, d, e, f or null), "crs", "scale_factor".
  virtual const core::Json& dataset_meta() const = 0;
  virtual std::int64_t chunk_count() const = 0;
  // Some chunk carries a validity mask / every such mask is static.
  virtual bool mask_vol() const = 0;
  virtual bool mask_is_static() const = 0;
  virtual bool has_residuals() const = 0;

  // (rows.size(), cols.size(), C) at the normalised time, masks and
  // residuals of frame t_idx; NaN where no value. Without a normalised time
  // (a frame that carries no date) frame t_idx is evaluated where the source
  // places it.
  virtual core::NdArray<float> render_decimated_window(std::optional<double> t_norm, std::int64_t t_idx,
                                                       const std::vector<std::int64_t>& rows,
                                                       const std::vector<std::int64_t>& cols, bool apply_mask,
                                                       bool add_residuals) = 0;
  // (height, width, C) of observation t_idx at full resolution, masked.
  virtual core::NdArray<float> reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off,
                                                  std::int64_t height, std::int64_t width) = 0;
  // (T, C) of one pixel at every observation.
  virtual core::NdArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col) = 0;
  // T flags, true = masked.
  virtual core::NdArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col) = 0;
  // (N, C) of the model at one pixel and normalised times, each time at its
  // own value, without masks or residuals; `t_idx` (one per time, the
  // nearest observation) only tells a source cut in time which segment
  // serves the time.
  virtual core::NdArray<float> pixel_values_at(std::int64_t row, std::int64_t col, const std::vector<double>& t_norms,
                                               const std::vector<std::int64_t>& t_idx) = 0;

  // (N, C) raw network outputs of a single-model source for (N, D + 1)
  // coordinates, one call; RuntimeError for a source without a network.
  virtual core::NdArray<float> network_forward(const core::NdArray<float>& coords);

  // The overview image (rows, cols, bands) when the container has one.
  virtual std::optional<core::NdArray<float>> overview() { return std::nullopt; }
  // The chunk reader cache figures ("entries", "max_entries",
  // "estimated_resident_bytes", optional "decoder_pool"), when there is a cache.
  virtual std::optional<core::Json> chunk_reader_cache_info() { return std::nullopt; }
  // New cache bound; returns the readers released.
  virtual std::int64_t set_max_cached_readers(std::int64_t value) { return 0; }
  // Releases decoding state and the container; idempotent.
  virtual void reset() = 0;
};

// The window as (H, W, C): a (H, W) window gains a band axis of one.
core::NdArray<float> with_band_axis(core::NdArray<float> window);
// The container's overview image; nullopt when it has none or a damaged one,
// which only costs the quick first paint.
std::optional<core::NdArray<float>> overview_if_readable(const format::Container& container);

}  // namespace qorv::viewer::interactive
