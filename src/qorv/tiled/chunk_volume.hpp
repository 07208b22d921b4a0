// Reading one chunk's window of a source into its training volume (physical
// units, no NaN) and nodata mask, frame by frame.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/value_array.hpp"
#include "qorv/encoder/quality/source_values.hpp"
#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/tiled/chunk_grid.hpp"

namespace qorv::tiled {

// The smallest and largest value of a band.
using BandSpan = std::pair<float, float>;

// (volume (frames, rows, columns, bands), mask (frames, rows, columns), true = nodata).
struct ChunkSlab {
  encoder::ValueArray vol;
  core::NdArray<bool> mask;
  // Per band, the values a valid range screened out that were data (not
  // NaN, not the declared no-data value); empty when no range was given.
  // Counted within the options' `counted_cells`, as masked_valid is.
  std::vector<std::int64_t> screened;
  // Pixels that held data and that the valid range made missing, counted
  // so too.
  std::int64_t screened_pixels = 0;
  // Per band, the values that were infinite as read (beyond float32, as a
  // float64 1e300), and those the data scale took past float32: they are
  // missing values.
  std::vector<std::int64_t> infinite;
  std::vector<std::int64_t> scaled_past;
  // Valid values (data within the valid range) of pixels that another band
  // makes missing (NaN or its no-data value as read, or infinite once
  // scaled): masked with their pixel. Counted within the options' `counted_cells`.
  std::int64_t masked_valid = 0;
  // Per band, the span of the data values (scaled, before the valid
  // range); nullopt for a band without any.
  std::vector<std::optional<BandSpan>> data_range;
  // The volume was asked for in half precision but holds values beyond
  // it, so it is single precision.
  bool widened = false;
  // With ChunkReadOptions::keep_source, the volume's values as the source
  // holds them (T, rows, columns, bands): what a decode of the chunk is
  // measured against. A value the volume made missing or 0 is the volume's.
  encoder::SourceValues source;
};

struct ChunkReadOptions {
  // Stored value -> physical units: empty for none, one value for every
  // band or one per band. The volume's values take it in float32, the
  // source's own values (keep_source) in double.
  std::vector<double> data_scale;
  std::optional<std::pair<double, double>> valid_range;
  // A progress bar "Reading <source> <label>" only when non-empty.
  std::string progress_label;
  encoder::ValueType dtype = encoder::ValueType::float16;
  // The chunk trains on log(1 + x): a value the source holds above -1 is
  // kept above -1 (encoder::with_log_kept), and a half-precision volume
  // that would read one as -1 becomes single precision.
  bool use_log = false;
  // The part of the window whose values ChunkSlab::masked_valid counts (a
  // chunk's own cells, without the halo it shares with its neighbours, so
  // the counts of a grid add up to the run's); unset: the whole window.
  std::optional<Extent> counted_cells;
  // Keep ChunkSlab::source. A source whose type float32 holds exactly is
  // read once; a wider one (int32, float64, ...) is read again at its width.
  bool keep_source = false;
};

// Whether a source type holds values that float32 rounds (int32 near 2e9,
// float64): the figures of a run on such a source are measured against the
// values kept at its width (ChunkReadOptions::keep_source).
bool wider_than_float32(const std::string& dtype);

// The largest finite half-precision value: a half-precision volume would
// clamp values beyond it, and the field would be trained to reproduce them.
inline constexpr float kHalfMax = 65504.0f;
// Half precision holds a band's values when its step where they lie (2^-10
// of their largest magnitude's power of two, and 2^-24 below its smallest
// normal value 2^-14, where values under half a step read as zero) divides
// the band's spread into at least 2^8 steps: rounding then moves a value by
// at most 1/512 of the spread, less than a trained field leaves. A band
// from 0 to a normal value has 2^10 at least; 3e-9 to 5.65e-9 (all 0) and
// 1000 to 1000.001 (all 1000) have none.
inline constexpr double kHalfStepsPerSpread = 256.0;

// Half precision's step at magnitude `x` (at most kHalfMax).
double half_step(double x);

// Why half precision cannot hold the values of a band spanning `span`, or
// nullopt when it can: values beyond +-kHalfMax, or fewer than
// kHalfStepsPerSpread steps across the spread (a band of a single value
// only when half precision holds it exactly).
std::optional<std::string> half_precision_loss(const BandSpan& span);

// Whether some band's values are ones half precision cannot hold.
bool spans_beyond_half(const std::vector<std::optional<BandSpan>>& spans);

// The refusal of a band whose valid values are not all 0 and all lie below
// single precision's normal range (+-1.18e-38, as a float64 1e-300 or
// 1e-40): the container decodes in float32, where they are 0 or keep a few
// bits, so every value would come back as 0. Judged on the values as the
// source holds them (scaled) where the slab kept them, else on the volume;
// nullopt when every band is held. `band_names` names the bands.
std::optional<std::string> values_below_single_precision(const ChunkSlab& slab,
                                                         const std::vector<std::string>& band_names);

// A band value equal to the source's declared nodata value (compared as
// read, at the source's element type: encoder::NodataValue) is a missing
// value, as NaN is, and so is an infinite value (after scaling) or one
// outside the valid range. A pixel of a frame is nodata when a band is
// missing (any band, or every band for a source with keep_channel_nan), so
// always when every band is. NaN then becomes 0, except in
// the unobserved bands of a valid pixel of a keep_channel_nan source, which
// stay NaN (no data, skipped by training). A half-precision volume that
// would lose a band's values (half_precision_loss), or, with use_log, read
// a value above -1 as -1 (encoder::half_keeps_log), becomes single
// precision.
ChunkSlab read_chunk_volume(encoder::DataSource& src, const Extent& extent, const ChunkReadOptions& options);

}  // namespace qorv::tiled
