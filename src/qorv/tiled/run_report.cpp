// The summary lines of encode_tiled.
#include "qorv/tiled/run_report.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"

namespace qorv::tiled {

namespace fs = std::filesystem;
using core::Json;

namespace {

// An extent is second minus first, so {0, 256} and {256, 400} print as "[256, 144]"; no ranges
// give "[]".
std::string sizes_text(const std::vector<Range>& bounds) {
  std::string s = "[";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(bounds[i].second - bounds[i].first);
  }
  return s + "]";
}

std::string range_text(const std::pair<double, double>& range) {
  return fmt::format("[{}, {}]", core::float_repr(range.first), core::float_repr(range.second));
}

// Falls back to a one-based placeholder when the names run short: index 2 with two names gives
// "B3". A given name goes through the escaping before it reaches the console.
std::string band_name(const std::vector<std::string>& names, std::size_t b) {
  return b < names.size() ? core::escaped_text(names[b]) : fmt::format("B{}", b + 1);
}

// "1 value", "222,212 values".
std::string values_text(std::int64_t n) {
  return fmt::format("{} value{}", core::group_thousands(n), n == 1 ? "" : "s");
}

// Takes the pointer core::find returns, so an absent key (nullptr) and a JSON null both come out
// false. The tests run left to right, and get<double> is reached only for a number.
bool finite(const Json* v) { return v && v->is_number() && std::isfinite(v->get<double>()); }

// A band's PSNR in the quality report. The sidecar has none for a band
// reconstructed exactly (RMSE 0 over valid values): that band's PSNR is
// infinite, not unknown.
std::string psnr_text(const Json* psnr, const Json* rmse, const Json* n_valid) {
  if (finite(psnr)) return core::fixed(psnr->get<double>(), 2) + "dB";
  // An RMSE of 0 counts as exact only with n_valid above 0: {rmse 0, n_valid 12} gives "inf",
  // while {rmse 0, n_valid 0} or an absent count gives "nan".
  const bool exact = finite(rmse) && rmse->get<double>() == 0.0 && n_valid && n_valid->is_number() &&
                     n_valid->get<double>() > 0.0;
  return exact ? "inf" : "nan";
}

}  // namespace

void print_changed_inputs(const std::vector<ChangedInput>& changed) {
  for (const ChangedInput& c : changed) {
    std::cout << fmt::format("[encode_tiled] {} changed since the chunks were staged ({}); a staged chunk is reused "
                             "only where it reads the values it was trained on\n",
                             c.file.string(), c.what);
  }
  std::cout << std::flush;
}

std::string mb(std::int64_t bytes) { return core::megabytes(static_cast<double>(bytes), 1); }

void print_grid(const encoder::DataSource& src, const ChunkGrid& grid) {
  std::cout << fmt::format("[encode_tiled] {} input {}x{}x{}x{} ({}) -> {} t-seg x {} row x {} col = {} chunks\n",
                           src.name(), src.T, src.H, src.W, src.C, src.dtype, grid.n_t(), grid.n_r(), grid.n_c(),
                           grid.n_chunks());
  std::cout << "[encode_tiled]   row sizes: " << sizes_text(grid.row_bounds) << "\n";
  std::cout << "[encode_tiled]   col sizes: " << sizes_text(grid.col_bounds) << "\n";
  // With a single time segment this line is left out; the t-seg count in the first line already
  // says so.
  if (grid.n_t() > 1) std::cout << "[encode_tiled]   t  sizes: " << sizes_text(grid.t_bounds) << "\n";
  std::cout << std::flush;
}

// Folds one chunk's slab into the run's totals, so it has to run once per slab: a second call with
// the same slab counts it twice. Each per-band vector first grows to the longer of the two lengths
// and does not shrink, so a slab with fewer bands leaves the rest as they were. For example,
// per_band [5] and screened [1, 2] give [6, 2].
void Screening::add(const ChunkSlab& slab) {
  pixels += slab.screened_pixels;
  per_band.resize(std::max(per_band.size(), slab.screened.size()), 0);
  for (std::size_t b = 0; b < slab.screened.size(); ++b) per_band[b] += slab.screened[b];
  infinite.resize(std::max(infinite.size(), slab.infinite.size()), 0);
  for (std::size_t b = 0; b < slab.infinite.size(); ++b) infinite[b] += slab.infinite[b];
  scaled_past.resize(std::max(scaled_past.size(), slab.scaled_past.size()), 0);
  for (std::size_t b = 0; b < slab.scaled_past.size(); ++b) scaled_past[b] += slab.scaled_past[b];
  masked_valid += slab.masked_valid;
  data_range.resize(std::max(data_range.size(), slab.data_range.size()));
  for (std::size_t b = 0; b < slab.data_range.size(); ++b) {
    const auto& s = slab.data_range[b];
    auto& d = data_range[b];
    // The run's span is the union of the slabs' spans: [2, 9] and then [0, 5] give [0, 9]. The
    // first span a band meets is taken as it is, and a slab without one changes nothing, so an
    // unset entry means no slab had a span for that band.
    if (s) d = d ? BandSpan{std::min(d->first, s->first), std::max(d->second, s->second)} : *s;
  }
}

void Screening::print(const std::optional<std::pair<double, double>>& range,
                      const std::vector<std::string>& band_names) const {
  // Without a valid range nothing is printed, whatever the counters hold.
  if (!range) return;
  std::vector<std::string> bands;
  for (std::size_t b = 0; b < per_band.size(); ++b) {
    // Bands with a zero count are skipped, but b stays the band's own index, so the names still
    // line up.
    if (per_band[b] > 0) bands.push_back(fmt::format("{} {}", band_name(band_names, b), per_band[b]));
  }
  // Once a range is set the line appears even for 0 pixels; the bracketed band list is dropped
  // when it would be empty.
  std::cout << fmt::format("[encode_tiled]   valid range {} screened out {} pixels{}\n", range_text(*range), pixels,
                           bands.empty() ? std::string()
                                         : fmt::format(" (values out of range: {})", fmt::join(bands, ", ")))
            << std::flush;
}

void Screening::print_infinite(const std::vector<std::string>& band_names, const Json& data_scale,
                               std::string_view scale_name) const {
  // Two passes, first the values lost as read, then those lost to the scale, so a band with both
  // causes gets one line in each group.
  for (std::size_t b = 0; b < infinite.size(); ++b) {
    if (infinite[b] == 0) continue;
    std::cout << fmt::format("[encode_tiled]   band {}: {} infinite or beyond single precision (+-3.4e38) as "
                             "read, kept as missing values\n",
                             band_name(band_names, b), values_text(infinite[b]));
  }
  for (std::size_t b = 0; b < scaled_past.size(); ++b) {
    if (scaled_past[b] == 0) continue;
    // The same helper words this cause in nothing_left, so both messages name the scale setting
    // and its value alike.
    std::cout << fmt::format("[encode_tiled]   band {}: {}; they are kept as missing values\n",
                             band_name(band_names, b),
                             encoder::scaled_past_single_precision(encoder::scale_setting_text(scale_name, data_scale),
                                                                   values_text(scaled_past[b])));
  }
  std::cout << std::flush;
}

void Screening::print_masked() const {
  if (masked_valid > 0) std::cout << "[encode_tiled]   " << encoder::masked_with_pixel_line(masked_valid) << "\n";
  std::cout << std::flush;
}

// Picks one reason by trying the causes in a fixed order: the valid range, the data scale, values
// infinite as read, then plain no data. It reads the totals that add gathered and does not itself
// test that the run kept nothing, so it is meant to be called after the last slab and only in that
// case.
std::string Screening::nothing_left(const std::optional<std::pair<double, double>>& range, const Json& data_scale,
                                    std::string_view scale_name) const {
  // The span over the bands that have one: [0, 10] and [-3, 4] give [-3, 10]. It stays unset when
  // no band had a span; then the range cannot be named as the cause, and the later cases are tried
  // even though a range was given.
  std::optional<BandSpan> all;
  for (const auto& d : data_range) {
    if (d) all = all ? BandSpan{std::min(all->first, d->first), std::max(all->second, d->second)} : *d;
  }
  if (range && all) {
    return fmt::format("the valid range {} screened out every pixel: the data span [{}, {}]", range_text(*range),
                       all->first, all->second);
  }
  // These sums count values, not pixels: a pixel that is infinite in three bands adds 3.
  std::int64_t as_read = 0, scaled = 0;
  for (const std::int64_t n : infinite) as_read += n;
  for (const std::int64_t n : scaled_past) scaled += n;
  // Tested before as_read because this message can carry both counts: with scaled 5 and as_read 2
  // it names the two together, whereas the next case would leave out the scaled ones.
  if (scaled > 0) {
    return fmt::format("the input holds no valid value: {}{}; as missing values they and the no data mask every "
                       "pixel: give a smaller {}",
                       encoder::scaled_past_single_precision(encoder::scale_setting_text(scale_name, data_scale),
                                                             values_text(scaled)),
                       as_read > 0 ? fmt::format(", and {} are infinite as read", values_text(as_read)) : "",
                       scale_name);
  }
  if (as_read > 0) {
    return fmt::format("the input holds no valid value: {} {} infinite or beyond single precision (+-3.4e38) as "
                       "read; as missing values they and the no data mask every pixel",
                       values_text(as_read), as_read == 1 ? "is" : "are");
  }
  return "the input holds no valid value (every pixel is no data)";
}

// Every field but "band" may be missing: an RMSE or PSNR that is absent or not finite becomes
// text, a null or absent count is left out, and a missing source prints as "None".
void print_quality(const Json& aggregate) {
  const Json* bands = core::find(aggregate, "bands");
  const Json* source = core::find(aggregate, "source");
  // An aggregate without "bands" prints no line. The conditional yields a temporary, which the
  // range loop keeps alive until it ends, so the pointers found in b stay valid inside the body.
  for (const auto& b : bands ? *bands : Json::array()) {
    const Json* rmse = core::find(b, "rmse");
    const Json* psnr = core::find(b, "psnr");
    const Json* n = core::find(b, "n_valid");
    std::cout << "[encode_tiled]   quality " << core::escaped_text(core::to_text(core::require(b, "band")))
              << ": RMSE=" << (finite(rmse) ? core::fixed_or_significant(rmse->get<double>(), 4) : "nan")
              << " PSNR=" << psnr_text(psnr, rmse, n)
              << (n && !n->is_null() ? fmt::format(" n={}", core::to_int(*n)) : "") << " ("
              << (!source || source->is_null() ? std::string("None") : core::to_text(*source)) << ")\n";
  }
}

// The size is read from disk, so the output must already be in place under this path: this
// overload of fs::file_size throws when the file cannot be examined.
void print_done(const fs::path& output_path) {
  std::cout << "[encode_tiled] done. " << core::escaped_text(output_path.string()) << "  ("
            << mb(static_cast<std::int64_t>(fs::file_size(output_path))) << " MB)\n"
            << std::flush;
}

}  // namespace qorv::tiled
