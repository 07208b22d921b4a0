/*
 * Turns training targets and their bands' value ranges into one loss weight per output. The ranges
 * are parsed into rows and spread over the outputs, the targets are scaled back to physical units,
 * and their squares are summed per output over the given positions. Each weight is then the
 * squared range width over the mean square, divided by the mean of these ratios so that the
 * weights average 1.
 */
#include "qorv/encoder/batches/loss_weights.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

namespace {

// Rows summed into a partial total before it joins the running one. Floating-point sums depend on
// this grouping, so another value can change the last digits of the weights.
constexpr std::int64_t kSliceRows = 1000000;

double range_number(const core::Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return core::to_float(v);
  throw core::TypeError(fmt::format("float() argument must be a string or a real number, not '{}'",
                                    core::py_type_name(v)));
}

// A table of [low, high] rows, or the one-row table of the first two items.
std::vector<std::pair<double, double>> range_table(const core::Json& data_range) {
  if (!data_range.is_array()) {
    throw core::TypeError(fmt::format("'{}' object is not subscriptable", core::py_type_name(data_range)));
  }
  // [[0, 1], [0, 5]] is a table of two rows, [0, 1] a single pair. In a longer list, one row that
  // is not two plain numbers makes the whole input count as a pair, and range_number then refuses
  // a nested array.
  const bool table = !data_range.empty() && std::all_of(data_range.begin(), data_range.end(), [](const auto& row) {
    return row.is_array() && row.size() == 2 && row[0].is_number() && row[1].is_number();
  });
  std::vector<std::pair<double, double>> rows;
  if (table) {
    for (const auto& row : data_range) rows.emplace_back(range_number(row[0]), range_number(row[1]));
    return rows;
  }
  if (data_range.size() < 2) throw core::IndexError("index 1 is out of bounds for axis 0 with size " +
                                                    std::to_string(data_range.size()));
  rows.emplace_back(range_number(data_range[0]), range_number(data_range[1]));
  return rows;
}

template <typename T>
void accumulate_power(const core::NdArray<T>& values, std::span<const std::int64_t> positions,
                      const std::vector<double>& output_min, const std::vector<double>& output_scale,
                      std::vector<double>& power_sum, std::vector<std::int64_t>& count) {
  const std::int64_t rows = values.shape(0);
  const std::size_t k_count = output_min.size();
  std::vector<double> slice_sum(k_count);
  std::vector<std::int64_t> slice_count(k_count);
  for (std::size_t start = 0; start < positions.size(); start += kSliceRows) {
    const std::size_t end = std::min(positions.size(), start + kSliceRows);
    std::fill(slice_sum.begin(), slice_sum.end(), 0.0);
    std::fill(slice_count.begin(), slice_count.end(), 0);
    for (std::size_t i = start; i < end; ++i) {
      const std::int64_t p = positions[i];
      if (p < -rows || p >= rows) {
        throw core::IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", p, rows));
      }
      // Negative positions count from the end, so -1 among 10 rows reads row 9.
      const T* row = values.data() + (p < 0 ? p + rows : p) * static_cast<std::int64_t>(k_count);
      for (std::size_t k = 0; k < k_count; ++k) {
        // Undoes the normalisation: 0.5 in the range [2, 10] is 0.5 * 8 + 2 = 6, which adds 36 to
        // the sum.
        const double x = static_cast<double>(static_cast<float>(row[k])) * output_scale[k] + output_min[k];
        // A missing target never takes part in the loss, so it does not
        // set the power it is measured against either.
        if (!std::isfinite(x)) continue;
        slice_sum[k] += x * x;
        ++slice_count[k];
      }
    }
    for (std::size_t k = 0; k < k_count; ++k) {
      power_sum[k] += slice_sum[k];
      count[k] += slice_count[k];
    }
  }
}

}  // namespace

RrmseLossWeights native_rrmse_loss_weights(const ValueArray& values, std::span<const std::int64_t> valid_positions,
                                           const core::Json& data_range, bool use_log) {
  if (use_log) throw core::ValueError("MSE_RRMSE is not supported together with use_log");
  if (values.ndim() != 2) throw core::ValueError("MSE_RRMSE targets must be a two-dimensional array");
  const std::int64_t k_count = values.shape(1);
  const auto ranges = range_table(data_range);
  const std::int64_t r_count = static_cast<std::int64_t>(ranges.size());
  if (k_count % r_count != 0) {
    throw core::ValueError("MSE_RRMSE output dimension does not match band data ranges");
  }

  std::vector<double> output_min(static_cast<std::size_t>(k_count));
  std::vector<double> output_scale(static_cast<std::size_t>(k_count));
  for (std::int64_t k = 0; k < k_count; ++k) {
    // The ranges repeat along the outputs: with 2 ranges and K = 8, outputs 0, 2, 4 and 6 use the
    // first. range_table returns at least one row, which keeps the modulo defined.
    const auto& [low, high] = ranges[static_cast<std::size_t>(k % r_count)];
    output_min[static_cast<std::size_t>(k)] = low;
    output_scale[static_cast<std::size_t>(k)] = high - low;
  }

  std::vector<double> power_sum(static_cast<std::size_t>(k_count), 0.0);
  std::vector<std::int64_t> count(static_cast<std::size_t>(k_count), 0);
  values.visit([&](const auto& arr) { accumulate_power(arr, valid_positions, output_min, output_scale, power_sum, count); });

  RrmseLossWeights out;
  out.band_power.resize(static_cast<std::size_t>(k_count));
  std::vector<double> raw(static_cast<std::size_t>(k_count));
  double raw_sum = 0.0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    // An output without a finite target has count 0; dividing by 1 instead gives power 0, which
    // the floor lifts so that the next division is defined.
    out.band_power[k] = std::max(power_sum[k] / static_cast<double>(std::max<std::int64_t>(count[k], 1)), 1e-4);
    // A normalised error is the physical one divided by the range width, so the squared width
    // restores its scale. Ratios 100 / 50 = 2 and 36 / 6 = 6 average 4 and become weights 0.5 and
    // 1.5.
    raw[k] = output_scale[k] * output_scale[k] / out.band_power[k];
    raw_sum += raw[k];
  }
  out.relative_scale = k_count > 0 ? raw_sum / static_cast<double>(k_count) : 0.0;
  // Dividing by a zero or non-finite mean would hand the trainer weights
  // that are all NaN; such a loss cannot be trained.
  if (!std::isfinite(out.relative_scale) || out.relative_scale <= 0.0) {
    throw core::ValueError("MSE_RRMSE loss weights are not finite: every band data range is empty or not finite");
  }
  out.weights.resize(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) out.weights[k] = static_cast<float>(raw[k] / out.relative_scale);
  return out;
}

}  // namespace qorv::encoder
