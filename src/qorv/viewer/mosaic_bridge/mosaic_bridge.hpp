// MultiChunkReaderShim: a single-chunk-reader-shaped facade over an open
// multi-chunk QORVDataset, so the viewer and the overview renderer can use a
// whole container where they would use one QORVReader. Window, frame and
// series queries go to the dataset; masks and residuals are composed chunk
// by chunk from the dataset's cached chunk readers; decimated whole-extent
// views are decoded chunk by chunk with feathered seams.
//
// Chunk readers address their stored grid (the core widened by the halos and
// clamped to the image), so every chunk-local index here counts from the
// stored grid's origin. The bridge keeps no readers of its own and is used
// from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/reader/reader.hpp"

namespace qorv::viewer {

// Stands in for the reader's mask volume: true without holding any data.
struct _CompositeMaskSentinel {
  explicit operator bool() const { return true; }
  std::string repr() const { return "<composite-mask>"; }
};

// Stands in for the reader's model: imitates eval() and refuses direct
// calls, so callers must go through reconstruct_window().
struct _CompositeModelSentinel {
  const _CompositeModelSentinel& eval() const { return *this; }
  explicit operator bool() const { return true; }
  std::vector<core::NdArray<float>> parameters() const { return {}; }
  // NotImplementedError, always.
  template <typename... Args>
  [[noreturn]] void operator()(Args&&...) const {
    refuse();
  }
  [[noreturn]] static void refuse();
};

struct ShimWindowRequest {
  std::optional<std::int64_t> t_idx;
  std::optional<double> t_norm{};
  std::int64_t row_off = 0;
  std::int64_t col_off = 0;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::optional<std::int64_t> band_idx = -1;
};

struct RenderOptions {
  bool apply_mask = true;
  bool add_residuals = true;
  // False: each decoded chunk's reader leaves the dataset's cache (and is
  // reset) as soon as its block is merged.
  bool retain_readers = true;
};

// Where one chunk sits: its core ranges (manifest bounds; time defaults to
// all frames) and its stored ranges, which its reader's local index 0 starts.
struct ChunkPlacement {
  format::IndexRange time, y, x;
  format::IndexRange stored_time, stored_y, stored_x;
};

// A global normalised time onto one chunk's own time range: the instant
// global_start + t * global_secs, measured from chunk_start in units of
// chunk_secs (epoch seconds; a zero span counts as one second). Without the
// container's time range the time passes unchanged.
struct ChunkTimeMap {
  bool identity = true;
  double global_start = 0.0, global_secs = 1.0;
  double chunk_start = 0.0, chunk_secs = 1.0;
  double operator()(double t_norm) const;
};

class MultiChunkReaderShim {
 public:
  static constexpr bool is_composite = true;

  // Reads each chunk's head flags only; a head that cannot be read is left
  // out silently. The dataset stays owned by the caller and must outlive the
  // bridge.
  explicit MultiChunkReaderShim(dataset::QORVDataset& dataset);

  // Closes the dataset; never fails. The bridge must not be queried after.
  void reset();

  // (height, width, C) through the dataset, (height, width, 1) for one band,
  // (0, 0, C) for an empty window. A window partly or wholly outside the
  // raster keeps its shape, uncovered cells holding the missing fill; one of
  // more cells than the dataset's window bound is a ValueError.
  core::NdArray<float> reconstruct_window(const ShimWindowRequest& request = {});
  // (T, C) series of one pixel; all NaN outside every chunk.
  core::NdArray<float> reconstruct_pixel_series(double row, double col);
  // (H, W) for one band or a one-band dataset, else (H, W, C).
  core::NdArray<float> reconstruct_single_frame(double t_idx, std::optional<std::int64_t> band_idx = -1);

  // (H, W) composite frame mask, true = no valid data; pixels no chunk covers
  // are true.
  core::NdArray<bool> get_mask(double t_idx);
  // (R, C) mask sampled at rows x cols; positions no chunk covers are false.
  core::NdArray<bool> get_mask_decimated(std::optional<double> t_idx, const std::vector<std::int64_t>& row_idx_np,
                                         const std::vector<std::int64_t>& col_idx_np);
  // (T,) mask series of one pixel; frames no chunk covers are true.
  core::NdArray<bool> get_pixel_mask_series(double row, double col);
  // (H, W, C) residual corrections of one frame, or nullopt when no chunk
  // contributes.
  std::optional<core::NdArray<float>> get_residual(double t_idx);

  // Global (row, col) of the pixel that contains a map position (floor of
  // the continuous pixel coordinate), unchecked.
  std::pair<std::int64_t, std::int64_t> _lonlat_to_rowcol(double lon, double lat) const;
  // NotImplementedError: chunks have no common model coordinate space.
  template <typename... Args>
  [[noreturn]] void _coords_from_rowcol(Args&&...) const {
    refuse_coords();
  }

  // The chunk-local normalised time of a global frame or normalised time;
  // `stored_time` is the chunk's stored frame range.
  double _chunk_t_val(const reader::QORVReader& chunk_reader, std::optional<std::int64_t> t_idx,
                      std::optional<double> t_norm, format::IndexRange stored_time) const;
  // The map `_chunk_t_val` applies to a normalised time, read once from the
  // container's and the chunk's dates, for a caller with many times.
  ChunkTimeMap _chunk_time_map(const reader::QORVReader& chunk_reader) const;
  // (R, K, C) physical values of the chunk's field on local rows x cols.
  core::NdArray<float> _decode_grid_native(reader::QORVReader& cr, const std::vector<std::int64_t>& local_rows,
                                           const std::vector<std::int64_t>& local_cols, double t_val_f,
                                           std::int64_t bh, std::int64_t bw) const;
  core::NdArray<float> _decode_grid_tcnn(reader::QORVReader& cr, const std::vector<std::int64_t>& local_rows,
                                         const std::vector<std::int64_t>& local_cols, double t_val_f, std::int64_t bh,
                                         std::int64_t bw) const;

  // (N, C) physical values of one chunk's field at one chunk-local pixel and
  // N chunk-local times, in one query of its decoder ("native" or "tcnn").
  core::NdArray<float> _decode_pixel_times(reader::QORVReader& cr, std::int64_t local_row, std::int64_t local_col,
                                           const std::vector<double>& t_vals, std::int64_t bh, std::int64_t bw) const;

  // (N, C) of the global pixel (row, col) at global normalised times,
  // without masks or residuals. Time k goes to the chunks whose stored
  // frames hold `route_frames[k]` (its nearest observation), each evaluated
  // at its own time for t_norms[k] (clamped to the range it was trained on)
  // and blended across halos with the dataset's weights and rule (a non-
  // finite band of a share makes that time non-finite); NaN where no chunk
  // holds the pixel. Each chunk decodes all its times in one query, so its
  // reader is loaded once whatever the cache bound.
  core::NdArray<float> pixel_values_at_times(std::int64_t row, std::int64_t col, const std::vector<double>& t_norms,
                                             const std::vector<std::int64_t>& route_frames);

  // (R, C, B) decimated view of one time: the cross product of global rows
  // and columns, NaN where no chunk holds a cell.
  core::NdArray<float> render_decimated_window(std::optional<double> t_norm, std::optional<std::int64_t> t_idx,
                                               const std::vector<std::int64_t>& row_idx_np,
                                               const std::vector<std::int64_t>& col_idx_np,
                                               const RenderOptions& options = {});

  // Where a manifest entry's chunk sits in the full grid.
  ChunkPlacement placement(const format::ChunkEntry& entry) const;

  dataset::QORVDataset& _ds;
  std::string mode;
  std::string device;
  bool has_residuals = false;
  std::optional<_CompositeMaskSentinel> mask_vol;
  bool mask_is_static = false;
  std::optional<std::string> quant_mode;
  _CompositeModelSentinel model;
  core::Json dataset_meta;

 private:
  [[noreturn]] static void refuse_coords();
};

// The engine a chunk reader decodes with by its backend: "native" the
// native engine, "tcnn" the GPU network; any other is a RuntimeError
// "Unsupported viewer decode backend: " and the backend's printed form.
enum class DecodeEngine { kNative, kNetwork };
DecodeEngine decode_engine(const reader::QORVReader& r);

// The chunk model's "block_size" (bh, bw), (1, 1) when it has none.
std::pair<std::int64_t, std::int64_t> model_block_size(const reader::QORVReader& r);

// Spatial network inputs (N, S) of the chunk's normalisation mode for chunk-
// local (or block) row and column indices: pixel centres in the unit square
// (mode 3), map coordinates in the chunk's planar box (mode 2), or points on
// the unit sphere (other modes). The same values the chunk's compressor
// trained at and its own reader decodes at (reader::network_spatial_coords).
core::NdArray<float> spatial_coords(const reader::QORVReader& cr, const std::vector<std::int64_t>& rows,
                                    const std::vector<std::int64_t>& cols);

}  // namespace qorv::viewer
