// What the residual passes and the quality metrics share: the trained
// field's inputs as the compressor holds them, the mapping of block-layout
// query rows to cube pixels, the per-band threshold vector and the
// conversion of model outputs and targets to physical units.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/load_units.hpp"
#include "qorv/encoder/loaders/value_array.hpp"
#include "qorv/encoder/quality/source_values.hpp"

namespace qorv::engine {
class Module;
}

namespace qorv::encoder {

// The field: (rows, D + 1) coordinates (D spatial, then the normalised time)
// -> (rows, outputs)
// in normalised units, outputs slot by slot with the bands fastest.
using ForwardFn = std::function<core::NdArray<float>(const core::NdArray<float>&)>;

// The model configuration's "block_size" as integers ([1, 1] when absent);
// ValueError unless it holds exactly two entries.
std::pair<std::int64_t, std::int64_t> block_size_of(const std::optional<core::Json>& config);

// Where the slots of block-layout rows lie in the cube.
struct BlockGrid {
  std::int64_t bh = 1, bw = 1;
  std::int64_t height = 0, width = 0;  // H and W of the cube as loaded
  std::int64_t grid_width = 1;         // block columns
  // Per-pixel validity (T*H*W flags) when the compressor keeps one.
  const core::NdArray<bool>* pixel_mask = nullptr;
};

// H and W from meta_info "original_shape", block columns from "width".
BlockGrid block_grid_of(const core::Json& meta_info, std::pair<std::int64_t, std::int64_t> block_size,
                        const core::NdArray<bool>& pixel_mask);

// Per row and slot: whether it is a valid pixel of the cube, and its flat
// pixel index (t*H + y)*W + x (also for invalid slots; read only valid ones).
struct SlotInfo {
  core::NdArray<bool> valid;                // (n, A)
  core::NdArray<std::int64_t> pixel_index;  // (n, A)
};
SlotInfo block_slot_info(const BlockGrid& grid, std::span<const std::int64_t> frame_indices,
                         std::span<const std::int64_t> block_spatial_indices);

// One float32 threshold per band from a number or a (nested) list; a single
// value stands for every band. ValueError "residual threshold has N values
// for C bands".
std::vector<float> threshold_vector(const core::Json& threshold, std::int64_t n_bands);

// Model outputs: value * (max - min) + min per band in float32 (two
// roundings), exactly as a reader scales them back, then e^x - 1 in log mode.
// Training targets: the inverse of their normalisation, min + value * ((max -
// min) + 1e-6) in double, so they are the values as loaded (to float32
// rounding), not the reader's scaling of them, which differs by up to 1e-6 in
// physical units. Non-finite values pass through.
//
// How the targets were rounded before they reached the pass: normalised in
// float16 or float32, and loaded through a scale factor (a float32 product)
// or not.
//
// `load`: the targets were normalised inside the [0, 1] units of a load (the
// in-memory Zarr path), so the normaliser's range and epsilon are in those
// units and the targets come back through the load's own arithmetic.
struct TargetRounding {
  bool half = false;
  bool scaled_load = false;
  std::optional<LoadUnits> load;
};

class PhysicalUnits {
 public:
  // `data_range`: one [min, max] pair per band or, when `single_pair_ok`,
  // one pair for every band. `block_factor` slots of `n_bands` values per row.
  PhysicalUnits(const core::Json& data_range, std::int64_t n_bands, std::int64_t block_factor, bool use_log,
                bool single_pair_ok, TargetRounding rounding = {});
  std::int64_t columns() const { return static_cast<std::int64_t>(scale_.size()); }
  float span(std::size_t column) const { return scale_[column]; }
  // Converts rows of `columns()` model outputs in place.
  void convert(std::span<float> rows) const;
  // Converts rows of `columns()` normalised targets in place.
  void convert_targets(std::span<float> rows) const;
  // As convert_targets, keeping each target in double in `reference` and in
  // `slack` the most it may lie from the source value: the roundings of the
  // normalisation (difference, quotient, denominator), of log1p in log
  // mode, and of the load to float32.
  void recover_targets(std::span<float> rows, std::span<double> reference, std::span<float> slack) const;

 private:
  // A normalised target in the normaliser's units, and in physical ones.
  double inner_target(std::size_t column, float normalised) const;
  double target(std::size_t column, float normalised) const;
  std::vector<float> dmin_, scale_;
  std::vector<double> target_min_, target_span_;
  std::vector<double> denominator_;  // the normaliser's (max - min) + 1e-6, in its element type
  // The units the normaliser worked in: physical ones (lo 0, span 1) or a load's.
  double units_lo_ = 0.0, units_span_ = 1.0;
  bool use_log_;
  TargetRounding rounding_;
};

// Turns physical targets into errors, target - prediction, in place. A
// target that is not finite is no data (NaN); a finite target whose error is
// not finite (the field gives an infinity or NaN there, e.g. from a range
// too wide for float32) becomes +inf, an error no correction can hold, so it
// is counted, not skipped.
void errors_in_place(std::span<float> targets, std::span<const float> prediction);

// The k frames evenly spaced over 0..T-1 (both ends), rounded half to even,
// distinct and ascending; k = min(n_frames, T). ValueError when negative.
std::vector<std::int64_t> evenly_spaced_frames(std::int64_t n_frames, std::int64_t T);

// A training cube held in memory, prepared in the block layout.
struct InMemoryField {
  const core::Json& meta_info;
  std::pair<std::int64_t, std::int64_t> block_size;
  const ValueArray& cpu_values;            // (rows, A*C) normalised targets, at their full precision
  const core::NdArray<bool>& cpu_mask;     // (rows,) rows to evaluate
  const core::NdArray<bool>& pixel_mask;   // (T*H*W,) or empty when not kept
  const core::NdArray<float>& xyz_cache;   // (blocks, 2)
  const core::NdArray<float>& time_lut;    // (T,)
  ForwardFn forward;
  // Supplies the one-pixel residual filter; null means none.
  const engine::Module* engine = nullptr;
  // The load units the targets were normalised in, when not physical ones.
  std::optional<LoadUnits> load_units;
  // The values as the source holds them, (T, H, W, C) of meta_info
  // "original_shape"; null when unknown.
  const SourceValues* source_values = nullptr;
};

// A training cube read frame by frame from a streaming source.
struct StreamingField {
  const core::Json& meta_info;
  std::pair<std::int64_t, std::int64_t> block_size;
  std::int64_t n_bands = 1;
  std::int64_t n_timesteps = 0;
  // Frames read and transformed into the training layout: (frames, blocks,
  // A*C) float32 values in any shape of that size.
  std::function<core::NdArray<float>(const std::vector<std::int64_t>&)> read_frames;
  std::int64_t chunk_size = 24;            // frames per read of the residual pass
  const core::NdArray<bool>& pixel_mask;   // usually empty for streamed cubes
  const core::NdArray<float>& xyz_cache;
  const core::NdArray<float>& time_lut;
  ForwardFn forward;
};

// ValueError "batch_size must be at least 1": a pass that would evaluate
// nothing must not report success.
void require_positive_batch(std::int64_t batch_size);

// Model inputs for the listed (frame, block) pairs: the block's row of the
// spatial table (two or three columns), then the frame's time.
core::NdArray<float> block_coords(const core::NdArray<float>& xyz_cache, const core::NdArray<float>& time_lut,
                                  std::span<const std::int64_t> frames, std::span<const std::int64_t> blocks);

// The model's answer for `coords`, checked to hold `columns` values per row.
core::NdArray<float> evaluate(const ForwardFn& forward, const core::NdArray<float>& coords, std::int64_t columns);

}  // namespace qorv::encoder
