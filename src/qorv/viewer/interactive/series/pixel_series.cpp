/*
 * Prepares the data and labels of a pixel's trend plot. The step text becomes a number of days,
 * where a value that is not positive stands for raw observations: it yields an empty date grid and
 * the raw title. A positive finite step yields a grid of dates, and the two smoothing filters work
 * on value rows with one column per band. The remaining helpers pick the bands to draw, the value
 * axis and the spatial network input of the pixel.
 */
#include "qorv/viewer/interactive/series/pixel_series.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/format/norm_mode.hpp"
#include "qorv/reader/network_coords.hpp"

namespace qorv::viewer::interactive {

// The whole trimmed text must be a number: " 2.5 " gives 2.5 and "2.5d" gives -1. Negative and
// infinite values pass through, and build_series_grid turns them into an empty grid.
double parse_step_days(const std::string& text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  // Without this test an empty text would pass the end check below and count as 0.
  if (a == b) return -1.0;
  const std::string t = text.substr(a, b - a);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return -1.0;
  return std::isnan(v) ? -1.0 : v;
}

SeriesGrid build_series_grid(const std::vector<core::DateTime>& obs, double step_days, std::size_t max_dates) {
  SeriesGrid g;
  // Written as a negation so that a NaN step is refused too.
  if (obs.empty() || !(step_days > 0) || !std::isfinite(step_days)) return g;
  const auto [lo, hi] = std::minmax_element(obs.begin(), obs.end());
  const double span_days = std::chrono::duration<double>(hi->utc() - lo->utc()).count() / 86400.0;
  // The 2 stands for the first date and a possible extra one at the latest observation. A span of
  // 365 days at step 0.1 would exceed 2000 dates, so the step becomes 365 / 1999 rounded up to
  // 0.183, which makes 1996. A `max_dates` below 2 switches the cap off.
  if (max_dates >= 2 && span_days / step_days + 2 > static_cast<double>(max_dates)) {
    // Rounded up to a thousandth of a day, so the step shown (console and
    // plot title) is the one used and the grid still fits.
    step_days = std::ceil(span_days / static_cast<double>(max_dates - 1) * 1000.0) / 1000.0;
    g.widened_step = step_days;
    std::cout << fmt::format("Warning: the time-series grid is capped at {} dates; step widened to {} days",
                             max_dates, core::float_repr(step_days))
              << std::endl;
  }
  const auto step = core::Micros(std::llround(step_days * 86400e6));
  // On the instants the frames name; the grid's dates are UTC readings.
  for (auto t = lo->utc(); t <= hi->utc(); t += step) g.dates.push_back(core::DateTime::from_utc(t));
  // The last interval may be shorter than the step: days 0 to 10 at step 4 give 0, 4, 8, 10. The
  // comparison avoids a duplicate when the steps already land on the latest date.
  if (g.dates.empty() || g.dates.back().utc() != hi->utc()) g.dates.push_back(core::DateTime::from_utc(hi->utc()));
  return g;
}

core::NdArray<float> savgol_5_2(const core::NdArray<float>& values) {
  const std::int64_t n = values.shape(0), c = values.ndim() > 1 ? values.shape(1) : 1;
  if (n < 5) return values.clone();
  // Least-squares quadratic over x = -2..2 evaluated at t, written with the
  // orthogonal polynomials 1, x and x^2 - 2 of those five points.
  auto weight = [](int x, double t) { return 0.2 + t * x / 10.0 + (t * t - 2.0) * (x * x - 2.0) / 14.0; };
  core::NdArray<float> out({n, c});
  const float* v = values.data();
  for (std::int64_t b = 0; b < c; ++b) {
    for (std::int64_t i = 0; i < n; ++i) {
      // Near the ends the window stops moving and t leaves 0 instead: with n = 10, row 0 uses
      // centre 2 and t = -2, row 9 uses centre 7 and t = 2.
      std::int64_t centre = std::clamp<std::int64_t>(i, 2, n - 3);
      const double t = static_cast<double>(i - centre);
      double acc = 0;
      for (int x = -2; x <= 2; ++x) acc += weight(x, t) * v[(centre + x) * c + b];
      out.data()[i * c + b] = static_cast<float>(acc);
    }
  }
  return out;
}

// Output row i comes from input rows 3i, 3i + 1 and 3i + 2, so the result has a third of the rows;
// leftover rows that fill no triple are ignored.
core::NdArray<float> simple_smooth(const core::NdArray<float>& triples) {
  const std::int64_t n = triples.shape(0) / 3, c = triples.ndim() > 1 ? triples.shape(1) : 1;
  core::NdArray<float> out({n, c});
  const float* v = triples.data();
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t b = 0; b < c; ++b)
      out.data()[i * c + b] = 0.2f * v[(3 * i) * c + b] + 0.6f * v[(3 * i + 1) * c + b] + 0.2f * v[(3 * i + 2) * c + b];
  return out;
}

std::vector<PlotSeries> select_plot_bands(const std::string& choice, std::int64_t n_bands) {
  static const char colors[] = {'r', 'g', 'b', 'c', 'm', 'y', 'k'};
  std::vector<PlotSeries> out;
  if (choice == "ALL") {
    // The seven colours repeat, so bands 8 to 10 are drawn in r, g and b again.
    for (std::int64_t b = 0; b < std::min<std::int64_t>(n_bands, 10); ++b)
      out.push_back({b, "B" + std::to_string(b + 1), colors[b % 7]});
  } else if (choice.rfind("Band ", 0) == 0) {
    const std::string rest = choice.substr(5);
    char* end = nullptr;
    const long k = std::strtol(rest.c_str(), &end, 10);
    // The number must end at the end of the text or at white space: "Band 3 x" selects band index
    // 2, "Band 3x" nothing.
    const bool whole = end != rest.c_str() && (*end == '\0' || std::isspace(static_cast<unsigned char>(*end)));
    if (whole && k - 1 >= 0 && k - 1 < n_bands) out.push_back({k - 1, choice, colors[0]});
  }
  return out;
}

std::string trend_window_title(double step_days, std::int64_t row, std::int64_t col) {
  const std::string mode =
      step_days > 0 ? "Interpolation (step=" + core::float_repr(step_days) + "d)" : std::string("Raw Observation");
  return fmt::format("{} @ ({}, {})", mode, row, col);
}

// For 0.2 and 0.24 the span of 0.04 is widened to 0.17..0.27, and the padding of 0.03 gives (0.14,
// 0.30).
std::pair<double, double> plot_value_range(const std::vector<float>& values) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (float v : values) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, static_cast<double>(v));
    hi = std::max(hi, static_cast<double>(v));
  }
  // Without a usable value lo is still above hi.
  if (!(lo <= hi)) return {0.0, 1.0};
  double span = hi - lo;
  if (span < 0.1) {
    const double centre = (hi + lo) / 2;
    lo = centre - 0.05, hi = centre + 0.05, span = 0.1;
  }
  const double pad = span * 0.3;
  return {std::max(0.0, lo - pad), hi + pad};
}

std::vector<float> single_model_spatial_vec(const core::Json& dataset_meta, const core::Json& transform,
                                            std::int64_t row, std::int64_t col) {
  // The pixel's network input by the rule its compressor trained at and
  // the reader decodes frames at, so its series meets the shown frame.
  core::Json meta = dataset_meta;
  // Set on the local copy, so the caller's metadata stays unchanged; a null transform keeps the
  // one already in the metadata, if there is one.
  if (!transform.is_null()) meta["transform"] = transform;
  std::int64_t h = 1, w = 1;
  // The frame size is read from "shape" in this mode only; other modes pass 1 x 1, so they do not
  // need that entry here.
  if (format::norm_mode_in(meta) == format::kPixelMode) {
    const core::Json& shape = core::require(meta, "shape");
    h = core::to_int(shape.at(1));
    w = core::to_int(shape.at(2));
  }
  const std::int64_t rows[1] = {row}, cols[1] = {col};
  const core::NdArray<float> v = reader::network_spatial_coords(meta, rows, cols, h, w);
  return std::vector<float>(v.begin(), v.end());
}

}  // namespace qorv::viewer::interactive
