// The hash-grid sizing and time-parameter calculators.
#include "qorv/utils/sizing_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/datetime.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::utils {

namespace {

// Sends the finished text through fputs, so percent signs or braces in it are printed as they are.
void line(const std::string& s) { std::fputs((s + "\n").c_str(), stdout); }

// math.log2 of a positive number; ValueError "math domain error" otherwise.
double checked_log2(double v) {
  // Written as a negated comparison so that NaN is rejected along with zero and negative values.
  if (!(v > 0)) throw core::ValueError("math domain error");
  return std::log2(v);
}

// Keeps a float and an integer distinct in the report by formatting each its own way. It also
// serves as a type check: a value that is not a number throws TypeError.
std::string plain_number(const core::Json& v) {
  if (v.is_number_float()) return core::float_repr(v.get<double>());
  if (v.is_number()) return core::to_text(v);
  throw core::TypeError(fmt::format("unsupported operand type(s) for *: 'int' and '{}'", core::py_type_name(v)));
}

}  // namespace

// Works in three steps: level scale, XY table size, then one size for both temporal planes. The
// report is printed as the steps run, so an exception part way leaves the earlier sections on the
// console.
core::Json suggest_vqc_config(std::int64_t width, std::int64_t height, std::int64_t num_timestamps,
                              const VqcOptions& o) {
  line("\n=== VQC Configuration Auto-Calculator ===");
  line(fmt::format("Input: {}x{} pixels, {} frames.", width, height, num_timestamps));
  const std::int64_t target_res = std::max(width, height);
  line(fmt::format("Goal:  Base={} -> Target={}, Levels={}", o.base_resolution, target_res, o.n_levels));
  double scale = 1.0;
  // A single level has no step between resolutions, so the scale stays 1.0 and the base is not
  // used as a divisor.
  if (o.n_levels > 1) {
    if (o.base_resolution == 0) throw core::ValueError("division by zero");
    // Solves base * scale^(n_levels - 1) = target. With base 256, 8 levels and a larger side of
    // 8192, the ratio is 32 and the scale 32^(1/7), about 1.6407.
    scale = std::pow(static_cast<double>(target_res) / static_cast<double>(o.base_resolution),
                     1.0 / static_cast<double>(o.n_levels - 1));
  }
  line("\n[1] Multi-Resolution Hierarchy:");
  line(" -> Calculated Scale: " + core::fixed(scale, 4));
  std::vector<std::string> steps;
  for (std::int64_t i = 0; i < o.n_levels; ++i) {
    const double r = static_cast<double>(o.base_resolution) * std::pow(scale, static_cast<double>(i));
    // Checked before the cast below, because converting a non-finite double to an integer is
    // undefined.
    if (!std::isfinite(r)) throw core::TypeError("int() argument must be a string, a bytes-like object or a real number");
    steps.push_back(fmt::format("{}", static_cast<std::int64_t>(std::trunc(r))));
  }
  line(fmt::format(" -> Resolution Steps: [{}]", fmt::join(steps, ", ")));
  // These branches change only the report, not the returned scale. Exactly 1.4 and exactly 2.0
  // count as in range, and a single level, at 1.0, is reported as too dense.
  if (scale > 2.0) {
    line("    (!) Warning: Scale > 2.0. MLP interpolation might be hard.");
  } else if (scale < 1.4) {
    line("    (!) Warning: Scale < 1.4. Levels are too dense.");
  } else {
    line("    (OK) Scale is in the golden range [1.4 - 2.0].");
  }

  const double valid = static_cast<double>(width * height) * o.valid_pixel_ratio;
  const double ideal_xy = checked_log2(valid);
  // Rounding up picks the smallest power of two that holds the estimated pixels.
  const auto suggested_xy = static_cast<std::int64_t>(std::ceil(ideal_xy));
  const std::int64_t max_xy = o.gpu_mem_gb >= 40 ? 26 : o.gpu_mem_gb >= 24 ? 24 : 21;
  // The memory tier caps the size first, then 19 is applied as a floor. An 8192x8192 raster at
  // ratio 0.5 has 2^25 valid pixels and suggests 25, which the default 24 GB tier lowers to 24.
  const std::int64_t final_xy = std::max<std::int64_t>(std::min(suggested_xy, max_xy), 19);
  line("\n[2] Spatial Hashmap (XY Plane):");
  line(" -> Estimated Valid Pixels: " + core::group_thousands(static_cast<std::int64_t>(std::trunc(valid))));
  line(" -> Ideal Log2 Size: " + core::fixed(ideal_xy, 2));
  line(fmt::format(" -> Suggested xy_hash_size: {} (Capacity: {})", final_xy,
                   core::group_thousands(std::int64_t{1} << final_xy)));

  const double xt = static_cast<double>(width * num_timestamps) * o.valid_pixel_ratio;
  const double yt = static_cast<double>(height * num_timestamps) * o.valid_pixel_ratio;
  // The XT and YT planes share one table size, so the larger of the two estimates decides it.
  const double max_t = std::max(xt, yt);
  const double ideal_t = checked_log2(max_t);
  // Held between 17 and 22 whatever the GPU memory. A side of 8192 over 100 frames at ratio 0.5
  // gives 409600 entries, log2 about 18.64, hence 19.
  const std::int64_t final_t = std::min<std::int64_t>(std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(ideal_t)), 17), 22);
  line("\n[3] Temporal Hashmap (XT/YT Planes):");
  line(" -> Estimated Spatio-Temporal Entries: " + core::group_thousands(static_cast<std::int64_t>(std::trunc(max_t))));
  line(" -> Ideal Log2 Size: " + core::fixed(ideal_t, 2));
  line(fmt::format(" -> Suggested t_hash_size: {} (Capacity: {})", final_t,
                   core::group_thousands(std::int64_t{1} << final_t)));

  core::Json config = core::Json::object();
  config["n_levels"] = o.n_levels;
  config["base_resolution"] = o.base_resolution;
  // Only the returned value is rounded to four decimals; the resolution steps printed above use
  // the full scale.
  config["per_level_scale"] = core::round_half_even(scale, 4);
  config["xy_hash_size"] = final_xy;
  config["t_hash_size"] = final_t;
  config["xt_hash_size"] = final_t;
  config["yt_hash_size"] = final_t;
  line("\n=== Final Recommended Config ===");
  line(core::repr(config));
  return config;
}

std::pair<std::string, double> calculate_time_params(std::string_view start_date_str, double base_res,
                                                     std::int64_t n_levels, double scale,
                                                     const TimeParamOptions& o) {
  // Cell count of the finest level, the last of n_levels, before truncation to whole cells.
  const double cells = base_res * std::pow(scale, static_cast<double>(n_levels - 1));
  if (!std::isfinite(cells)) throw core::ValueError("cannot convert float infinity to integer");
  const auto n_max = static_cast<std::int64_t>(std::trunc(cells));
  // Called for the type check alone, with the text discarded, so a non-number throws TypeError
  // before get<double> is reached.
  plain_number(o.days_per_cell);
  plain_number(o.smooth_interval_days);
  const double days_per_cell = o.days_per_cell.get<double>();
  const double total_days = static_cast<double>(n_max) * days_per_cell;

  // strptime "%Y-%m-%d": four-digit year, one- or two-digit month and day.
  static const std::regex pattern(R"(^(\d{4})-(\d{1,2})-(\d{1,2})$)");
  std::cmatch m;
  const std::string text(start_date_str);
  // The pattern is tested first, so stoi sees only short runs of digits.
  if (!std::regex_match(text.c_str(), m, pattern) || std::stoi(m[2]) < 1 || std::stoi(m[2]) > 12 ||
      std::stoi(m[3]) < 1 || std::stoi(m[3]) > 31) {
    throw core::ValueError(fmt::format("time data {} does not match format '%Y-%m-%d'", core::repr_prefix(text)));
  }
  const int year = std::stoi(m[1]);
  const unsigned month = static_cast<unsigned>(std::stoi(m[2]));
  const unsigned day = static_cast<unsigned>(std::stoi(m[3]));
  // Catches what the range test above lets through, such as 2023-02-30 or year 0000. The year is
  // tested first, so days_in_month is not asked about year 0.
  if (year < 1 || static_cast<int>(day) > core::days_in_month(year, month)) {
    throw core::ValueError("day is out of range for month");
  }
  const auto start = core::DateTime::from_ymd(year, month, day);
  const double micros = std::nearbyint(total_days * 86400e6);
  // The limit, roughly 10,000 years in microseconds, keeps the cast to a 64-bit integer in range;
  // the end year is then checked on its own below.
  if (!std::isfinite(micros) || std::fabs(micros) > 3.2e17) throw core::ValueError("date value out of range");
  const auto end = core::DateTime::from_utc(start.local + core::Micros(static_cast<std::int64_t>(micros)));
  if (end.year() < 1 || end.year() > 9999) throw core::ValueError("date value out of range");
  // The smoothing interval as a fraction of the whole span. A zero or negative span takes 0.001
  // instead of dividing.
  const double smooth_eps =
      total_days > 0 ? o.smooth_interval_days.get<double>() / total_days : 0.001;
  const std::string end_text = end.strftime("%Y-%m-%d");

  // Printing starts only after every check above has passed, so a rejected input leaves no partial
  // report.
  line("--- Vantrel Time Parameters ---");
  line(fmt::format("{:<21}{}", "Grid Max Cells:", n_max));
  line(fmt::format("{:<21}{} days/cell", "Resolution:", plain_number(o.days_per_cell)));
  line(fmt::format("{:<21}{} days", "Total Span:", core::fixed(total_days, 1)));
  line(fmt::format("{:<21}{}", "Global Start:", text));
  line(fmt::format("{:<21}{}", "Global End:", end_text));
  line(fmt::format("{:<21}{} days (Physical)", "Smooth Interval:", plain_number(o.smooth_interval_days)));
  line(fmt::format("{:<21}{} (Normalized)", "Calculated Eps:", core::fixed(smooth_eps, 8)));
  line("------------------------------");
  return {end_text, smooth_eps};
}

void sizing_math_main() {
  // 16 * 1.41^10 is about 496.9, cut to 496 cells; at 10 days each that spans 4960 days, ending on
  // 2023-09-01 with an interval of 1/4960, about 0.00020161.
  calculate_time_params("2010-02-01", 16, 11, 1.41, {.days_per_cell = 10.0, .smooth_interval_days = 1.0});
}

}  // namespace qorv::utils
