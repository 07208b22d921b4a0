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

// The date axis's labelled ticks over [lo_ms, hi_ms] (milliseconds since
// the epoch, UTC): the first days of months, every `step` months for the
// smallest step of 1, 2, 3, 4, 6, 12, ... months that gives at most
// `max_ticks`, labelled "yyyy-MM" so no label repeats; a range without a
// first of a month gets its one month at its start.
struct DateTick {
  double msecs = 0;
  std::string label;
};
std::vector<DateTick> month_ticks(double lo_ms, double hi_ms, int max_ticks = 8);

// A new top-level window owned by `parent`, shown at once.
QWidget* open_trend_window(QWidget* parent, const TrendData& data, const std::string& band_choice,
                           std::int64_t n_bands, const std::optional<core::DateTime>& current_line);

}  // namespace qorv::viewer::interactive
