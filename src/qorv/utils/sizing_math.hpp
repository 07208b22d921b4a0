// Two console calculators for hand-tuning hash grids: starting hash-grid
// sizes for a raster's dimensions, and the time span and normalised smoothing
// interval of a temporal grid. Both print a short report and return values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "qorv/core/json.hpp"

namespace qorv::utils {

struct VqcOptions {
  std::int64_t base_resolution = 256;
  std::int64_t n_levels = 8;
  double valid_pixel_ratio = 0.5;
  std::int64_t gpu_mem_gb = 24;
};

// Per-level scale from the base resolution to the larger image side, and
// log2 table sizes for the XY plane and the XT/YT planes; prints the report
// and returns {n_levels, base_resolution, per_level_scale, xy_hash_size,
// t_hash_size, xt_hash_size, yt_hash_size}.
core::Json suggest_vqc_config(std::int64_t width, std::int64_t height, std::int64_t num_timestamps,
                              const VqcOptions& options = {});

struct TimeParamOptions {
  // Numbers keep their kind: an integer prints as one.
  core::Json days_per_cell = 5.0;
  core::Json smooth_interval_days = 1.0;
};

// (global end date "%Y-%m-%d", smoothing interval in normalised time) for a
// temporal grid whose finest level spans `days_per_cell` per cell.
std::pair<std::string, double> calculate_time_params(std::string_view start_date_str, double base_res,
                                                     std::int64_t n_levels, double scale,
                                                     const TimeParamOptions& options = {});

// The calculators' program entry: one example time-parameter calculation.
void sizing_math_main();

}  // namespace qorv::utils
