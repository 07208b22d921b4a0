// The pixel time-series plot window (Qt Charts): observed values per band,
// the fitted grid curve when a resolution is set, the current-date line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/ndarray.hpp"

class QWidget;

namespace qorv::viewer::interactive {

struct TrendData {
  std::int64_t row = 0, col = 0;
  double step_days = -1.0;
  std::vector<core::DateTime> obs_dates;
  core::NdArray<float> vals_obs;  // (T, C)
  std::vector<core::DateTime> dense_dates;
  std::optional<core::NdArray<float>> vals_dense;  // (N, C)
};

// A new top-level window owned by `parent`, shown at once.
QWidget* open_trend_window(QWidget* parent, const TrendData& data, const std::string& band_choice,
                           std::int64_t n_bands, const std::optional<core::DateTime>& current_line);

}  // namespace qorv::viewer::interactive
