// Training-data preparation: the in-memory cube becomes normalised targets
// in the block layout (sample position p = t * S + s, output k = (i * bw +
// j) * C + b), with the block validity, the pixel validity, the spatial
// coordinate cache, the time table and the layout keys of meta_info.
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/loaders/band_normalization.hpp"
#include "qorv/encoder/loaders/load_units.hpp"
#include "qorv/encoder/compressor/block_layout.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/format/norm_mode.hpp"

#include "qorv/core/int_math.hpp"

namespace qorv::encoder {

namespace {


template <typename T>
void zero_fill(core::NdArray<T>& values, const core::NdArray<bool>& nodata) {
  const std::int64_t channels = values.shape(1);
  for (std::int64_t n = 0; n < nodata.size(); ++n) {
    if (!nodata[n]) continue;
    std::fill_n(values.data() + n * channels, channels, static_cast<T>(0.0f));
  }
}

template <typename T>
void apply_log1p(core::NdArray<T>& values) {
  for (T& x : values) x = static_cast<T>(std::log1p(static_cast<float>(x)));
}

// Cells normalised to [0, 1] by [low, high] back to log1p of their physical
// value, computed in float32.
template <typename T>
void log1p_of_physical(core::NdArray<T>& values, ValueRange range) {
  const LoadUnits units = LoadUnits::of(range);
  for (T& x : values) x = static_cast<T>(std::log1p(static_cast<float>(x) * units.span + units.lo));
}

}  // namespace

core::NdArray<float> block_coordinate_cache(std::int64_t grid_h, std::int64_t grid_w) {
  core::NdArray<float> cache({grid_h * grid_w, 2});
  const auto fw = static_cast<float>(grid_w);
  const auto fh = static_cast<float>(grid_h);
  for (std::int64_t r = 0; r < grid_h; ++r) {
    const float y = (static_cast<float>(r) + 0.5f) / fh;
    for (std::int64_t c = 0; c < grid_w; ++c) {
      cache(r * grid_w + c, 0) = (static_cast<float>(c) + 0.5f) / fw;
      cache(r * grid_w + c, 1) = y;
    }
  }
  return cache;
}

core::NdArray<float> QORVCompressor::build_time_table(std::int64_t frame_count) const {
  const std::vector<double> t_norms = meta_info.t_norms();
  // Every consumer indexes the table by frame; a short table would be read
  // past its end.
  if (static_cast<std::int64_t>(t_norms.size()) != frame_count) {
    throw core::ValueError(fmt::format("meta_info 't_norms' has {} entries for {} frames", t_norms.size(), frame_count));
  }
  core::NdArray<float> table({frame_count});
  for (std::int64_t i = 0; i < frame_count; ++i) table[i] = static_cast<float>(t_norms[static_cast<std::size_t>(i)]);
  return table;
}

void QORVCompressor::prepare_training_data_optimized(const PrepareOptions& options) {
  meta_info.set(meta_keys::norm_mode, options.norm_mode);
  const auto block = block_size_pair(options.block_size);
  prepare_training_data_native(options.use_log, options.norm_mode, options.force_zero_training, block);
}

void QORVCompressor::prepare_training_data_native(bool use_log, const core::Json& norm_mode, bool force_zero_training,
                                                  std::pair<std::int64_t, std::int64_t> block_size) {
  if (format::norm_mode_int(norm_mode) != 3) {
    throw core::ValueError("native training integration currently requires cords_norm_mode=3");
  }
  // Plain variables, not a structured binding: lambdas below capture them.
  const std::int64_t bh = block_size.first;
  const std::int64_t bw = block_size.second;
  // A block no reader of this mode decodes is refused before the cube is
  // consumed rather than failing halfway through.
  check_block_size(bh, bw, train_mode);
  if (streaming_source) {
    prepare_streaming_training_data(use_log, block_size);
    return;
  }

  // --- intake and validity ---
  if (!volume || !nodata_mask_vol) {
    throw core::RuntimeError("native data preparation requires an in-memory volume and mask");
  }
  std::cout << "[Native] Preparing training data (Force Zero Training: "
            << (force_zero_training ? "True" : "False") << ")...\n"
            << std::flush;
  if (volume.ndim() != 4) {
    throw core::ValueError(volume.ndim() < 4
                               ? fmt::format("not enough values to unpack (expected 4, got {})", volume.ndim())
                               : std::string("too many values to unpack (expected 4)"));
  }
  const std::int64_t t_count = volume.shape(0), h = volume.shape(1), w = volume.shape(2), c_count = volume.shape(3);
  const std::int64_t n = t_count * h * w;
  if (nodata_mask_vol.size() != n) {
    throw core::ValueError(fmt::format("nodata_mask_vol has {} entries for a cube of {} pixels",
                                       nodata_mask_vol.size(), n));
  }
  ValueArray values = volume.reshape({n, c_count});
  const core::NdArray<bool> raw_nodata = nodata_mask_vol.reshape({n});
  const bool has_nodata = std::any_of(raw_nodata.begin(), raw_nodata.end(), [](bool v) { return v; });
  if (has_nodata) values.visit([&](auto& arr) { zero_fill(arr, raw_nodata); });
  core::NdArray<bool> valid_mask({n}, true);
  if (!force_zero_training && has_nodata) {
    for (std::int64_t i = 0; i < n; ++i) valid_mask[i] = !raw_nodata[i];
  }
  const std::optional<ValueRange> normalised_by = volume_normalised_by;
  volume = ValueArray();
  nodata_mask_vol = core::NdArray<bool>();
  volume_normalised_by.reset();

  if (use_log) {
    record_values_without_log(meta_info, leave_out_values_without_log(values, valid_mask, normalised_by));
    if (normalised_by) {
      values.visit([&](auto& arr) { log1p_of_physical(arr, *normalised_by); });
    } else {
      values.visit([&](auto& arr) { apply_log1p(arr); });
    }
  }
  meta_info.set_use_log(use_log);

  // --- ranges and normalisation ---
  const std::int64_t workers = native_prep_threads(n);
  const auto bulk = normalised_by ? std::vector<std::optional<ValueRange>>{} : band_bulk_ranges(values, valid_mask);
  std::vector<ValueRange> ranges = normalize_bands(values, valid_mask, workers);
  for (const auto& line : far_value_warnings(ranges, bulk)) std::cout << line << "\n";
  target_load_units.reset();
  if (normalised_by && !use_log) {
    // The cube arrived in [0, 1] units of the load's physical range: report
    // the ranges in physical units, so decoding gives physical values, and
    // keep those units, in which the targets were normalised a second time.
    target_load_units = LoadUnits::of(*normalised_by);
    for (auto& [lo, hi] : ranges) {
      lo = target_load_units->physical(lo);
      hi = target_load_units->physical(hi);
    }
  }
  channel_ranges = ranges;
  for (std::size_t c = 0; c < ranges.size(); ++c) {
    std::cout << "    Band " << c << ": Range [" << core::fixed_or_significant(ranges[c].first, 4) << ", "
              << core::fixed_or_significant(ranges[c].second, 4) << "]\n";
  }
  std::cout << std::flush;

  // --- block layout ---
  meta_info.set_original_shape({t_count, h, w, c_count});
  native_pixel_mask = valid_mask.clone();
  std::int64_t grid_h = h, grid_w = w;
  core::NdArray<bool> validity = valid_mask;
  if (bh != 1 || bw != 1) {
    grid_h = core::ceil_div(h, bh);
    grid_w = core::ceil_div(w, bw);
    values = values.visit([&](const auto& arr) { return ValueArray(block_values(arr, t_count, h, w, c_count, bh, bw)); });
    validity = block_validity(valid_mask, t_count, h, w, bh, bw);
    meta_info.set_height(grid_h);
    meta_info.set_width(grid_w);
    meta_info.set_padded_shape({t_count, grid_h * bh, grid_w * bw, c_count});
    std::cout << " -> Native block reshape: " << h << "x" << w << " -> " << grid_h << "x" << grid_w
              << ", output=" << bh * bw * c_count << "\n";
  }
  xyz_cache = block_coordinate_cache(grid_h, grid_w);
  time_lut = build_time_table(t_count);
  cpu_values = values.astype(dtype_np);
  // Half precision moves a value by up to half its step (0.0002 near 0.5,
  // 0.0005 near 1.6): fine to train on, but a residual bound checked against
  // the rounded values does not hold for the values as read.
  reference_values = values.is_f32() && !cpu_values.is_f32() ? std::move(values) : ValueArray();
  cpu_mask = validity;
  meta_info.set_data_range(*channel_ranges);
  meta_info.set_block_size(bh, bw);
  meta_info.set_pixel_norm_params(grid_h, grid_w);
  std::cout << " -> Native spatial cache created: Shape " << core::shape_str(xyz_cache.shape()) << "\n"
            << "Ready for Native Training.\n"
            << std::flush;
}

}  // namespace qorv::encoder
