// Per-band value ranges and in-place normalisation of a training cube held
// as a flat (pixels, bands) array: ranges over the counting, finite cells,
// then (x - min) / (max - min + 1e-6) in the cube's own element type. Cubes
// of at least 2,000,000 pixels run in row blocks on a worker pool; the
// result does not depend on the number of workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/meta_info.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

// PYQORV_NATIVE_PREP_THREADS (default min(CPUs, 8)), limited to one worker
// per 1,000,000 pixels.
std::int64_t native_prep_threads(std::int64_t pixel_count);

// Normalises `values` (N, C) in place and returns the band ranges [min, max]
// (a band without a counting finite cell gets [0, 1]). `valid_mask` (N,)
// says which pixels count; cells of other pixels become 0.0, non-finite
// cells of counting pixels NaN.
std::vector<ValueRange> normalize_bands(ValueArray& values, const core::NdArray<bool>& valid_mask,
                                        std::int64_t prep_threads);

// Per band, the range that holds all but the outer 0.1% on each side of the
// counting, finite cells, estimated on an even sample of at most about
// 200,000 pixels; nullopt for a band without such a cell. Compared with the
// full range it shows a band whose range a few far values set.
std::vector<std::optional<ValueRange>> band_bulk_ranges(const ValueArray& values, const core::NdArray<bool>& valid_mask);

// "Warning: band ..." lines for every band whose full range is more than
// 1000 times the larger of its bulk's spread and magnitude: one far value
// makes every other value of the band lose precision in training and in
// the field. Empty when none.
std::vector<std::string> far_value_warnings(const std::vector<ValueRange>& ranges,
                                            const std::vector<std::optional<ValueRange>>& bulk);

// log(1 + x) has a value only above -1, judged on the value as the source
// holds it (after the data scale): one that a narrower precision rounds to
// -1 still has one. `exact` is that value, `held` the one a cube holds;
// the result is `held`, or the nearest value above -1 of `held`'s
// precision (single or, with `half`, half) when the rounding took a value
// that has a log to -1. A value at or below -1 stays as it is.
float with_log_kept(double exact, float held);
// Whether half precision holds `x`, a value that has a log, apart from -1.
bool half_keeps_log(float x);

// What leave_out_values_without_log left out, per band: the values at or
// below -1, and the other bands' valid values of their pixels, masked with
// them.
struct ValuesWithoutLog {
  std::vector<std::int64_t> left_out;
  std::vector<std::int64_t> masked_with_pixel;
  std::int64_t masked() const;
  bool any() const;
};

// log(1 + x) has a value only above -1: a cell at or below -1 (-inf or NaN
// after the logarithm) is a missing value of a cube trained with use_log,
// as NaN is of any cube. Each counting pixel (`valid_mask`, (N,)) holding
// one stops counting, its cells are zero-filled as a no-data pixel's are,
// and the container stores it masked, so no reader gives back a value the
// field never learned; before anything is transformed, one line per band
// says how many values were left out and the lowest, and one line how many
// valid values of other bands went with their pixels. `normalised_by` is
// the range a load normalised the cube by; cells are then judged in
// physical units, as the logarithm takes them. The cube's values are
// judged as it holds them: a cube held in single precision judges every
// value a source in single precision gives (with_log_kept).
ValuesWithoutLog leave_out_values_without_log(ValueArray& values, core::NdArray<bool>& valid_mask,
                                              const std::optional<ValueRange>& normalised_by);
// The counts in `meta_info` (meta_keys::n_without_log and
// n_masked_with_pixel), where every quality record of the chunk carries
// them per band; nothing when nothing was left out.
void record_values_without_log(MetaInfo& meta_info, const ValuesWithoutLog& counts);
// A streaming source's valid range whose low end (`first_value`) is at or
// below -1 gives no log range to normalise by: a ValueError naming it.
void check_log_domain(std::int64_t n_bands, double first_value);

namespace detail {
std::int64_t prep_threads(std::int64_t pixel_count, std::int64_t cpu_count);
// Half-open row blocks [i*N/w, (i+1)*N/w) computed in double, rounded down.
std::vector<std::pair<std::int64_t, std::int64_t>> prep_ranges(std::int64_t pixel_count, std::int64_t workers);
}  // namespace detail

}  // namespace qorv::encoder
