// The pixel time series behind the trend plot: the step text, the regular
// date grid between the first and last observation (capped in size), the
// smoothing filters and what the plot draws (bands, titles, value range).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::viewer::interactive {

// Days of the "Res (Days)" text; -1.0 when empty or not a number.
double parse_step_days(const std::string& text);

inline constexpr std::size_t kMaxSeriesGrid = 2000;

// Dates from the earliest to the latest observation every `step_days`,
// ending on the latest. When more than `max_dates` would be made the step
// is widened to fit and `widened_step` tells the step used.
struct SeriesGrid {
  std::vector<core::DateTime> dates;
  std::optional<double> widened_step;
};
SeriesGrid build_series_grid(const std::vector<core::DateTime>& obs, double step_days,
                             std::size_t max_dates = kMaxSeriesGrid);

// Savitzky-Golay filter, window 5, order 2, along axis 0 of an (N, C) array,
// the two first and last points from the quadratic fitted to the first and
// last five. Arrays shorter than 5 come back unchanged.
core::NdArray<float> savgol_5_2(const core::NdArray<float>& values);
// 0.2 * minus + 0.6 * centre + 0.2 * plus of (3N, C) rows taken in triples.
core::NdArray<float> simple_smooth(const core::NdArray<float>& triples);

// The network's spatial input for one pixel of a single-model reader: the
// input the reader decodes that pixel's frames at (reader::
// network_spatial_coords), with the pixel centre on the map from
// `transform` (a, b, c, d, e, f; the rotation terms ignored) when given.
// The reader's errors for a chunk without "transform" or without
// "local_planar_params" in mode 2.
std::vector<float> single_model_spatial_vec(const core::Json& dataset_meta, const core::Json& transform,
                                            std::int64_t row, std::int64_t col);

// What the trend plot draws.
struct PlotSeries {
  std::int64_t band = 0;
  std::string label;  // "B1" or "Band 3"
  char color = 'r';   // r g b c m y k
};
// "ALL": up to the first ten bands; "Band k": band k - 1 when it exists.
std::vector<PlotSeries> select_plot_bands(const std::string& choice, std::int64_t n_bands);
std::string trend_window_title(double step_days, std::int64_t row, std::int64_t col);
// (min, max) of the observed values (NaN ignored): spans under 0.1 widened
// around their centre, 30 % padding, lower end not below 0; (0, 1) without values.
std::pair<double, double> plot_value_range(const std::vector<float>& values);

}  // namespace qorv::viewer::interactive
