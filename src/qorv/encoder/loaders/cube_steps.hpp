// Steps the folder loaders share on a training cube: bounded allocation,
// the float32 scale-then-store conversion into the cube's element type,
// value-range masking, the P99 cut and the NoData masks.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/meta_info.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder::detail {

// The machine's physical memory in bytes (INT64_MAX when unknown).
std::int64_t physical_memory_bytes();

// MemoryError ("Unable to allocate ... for an array with shape ...") when the values
// of `element_size` bytes would exceed the machine's physical memory;
// ValueError when the count itself overflows. Call before allocating
// anything whose size came from a file.
void check_allocation(const core::Shape& shape, std::int64_t element_size, std::string_view dtype_name);

// A zero-filled cube of `type` after check_allocation.
ValueArray allocate_cube(ValueType type, const core::Shape& shape);

// value * float32(scale) in float32 (skipped when scale is 1.0), then stored
// as T. A finite value that does not fit T becomes NaN and is counted;
// the count is returned. Source infinities become NaN, uncounted.
template <typename T>
std::int64_t store_scaled(double value, float scale, bool apply_scale, T& out) {
  float f = static_cast<float>(value);
  if (apply_scale) f = f * scale;
  out = static_cast<T>(f);
  if (std::isinf(static_cast<float>(out))) {
    out = static_cast<T>(std::numeric_limits<float>::quiet_NaN());
    return std::isfinite(value) ? 1 : 0;
  }
  return 0;
}

// "Warning: N values do not fit <dtype> and were masked as NoData." when
// `count` > 0, on standard output.
void warn_overflow(std::int64_t count, ValueType type);

// What a valid range screened out of a cube: per band the values that
// were data, and the pixels (all bands of a frame's cell) that held data and
// are missing after.
struct ScreenedValues {
  ValueRange range;
  std::vector<std::int64_t> per_band;
  std::int64_t pixels = 0;
};

// Every element below low or above high (compared in float32) becomes NaN,
// frame by frame under a progress bar with `label`; NaN stays NaN. The last
// axis of a cube of four is its bands. Prints what it screened out.
ScreenedValues mask_value_range(ValueArray& cube, const ValueRange& range, const std::string& label);

// The counts in `meta_info` (meta_keys::valid_range, n_screened and
// n_screened_pixels), which every quality record of the chunk carries, so
// a container's metrics say what its valid range screened out, as the run
// reported it.
void record_screened_values(MetaInfo& meta_info, const ScreenedValues& screened);

// "(low, high)" as the messages print a range.
std::string range_text(const ValueRange& range);

// The P99 cut of the standard folder mode: prints "Calculating P99..." and
// "P99 Threshold: <t>", then sets every element above t to NaN. The sample
// is about one element in a hundred, drawn without a fixed seed.
void remove_p99_outliers(ValueArray& cube);

// Linear-interpolated percentile (0..100) of the non-NaN values; NaN when
// there are none. Reorders `values`.
double nan_percentile(std::vector<double>& values, double percent);

// (T, H, W) mask of a (T, H, W, C) cube: a pixel is NoData when any band is
// NaN, or, in a frame whose `all_zero_is_nodata` flag is set, when every
// band is exactly 0. An empty list sets no flag. The valid values of the
// other bands that a NaN band masks with its pixel are counted and said in
// one line (masked_with_pixel_line) when there are any.
core::NdArray<bool> nodata_mask(const ValueArray& cube, const std::vector<bool>& all_zero_is_nodata = {});

// One line on standard output, written in one piece.
void print_line(std::string_view line);

}  // namespace qorv::encoder::detail
