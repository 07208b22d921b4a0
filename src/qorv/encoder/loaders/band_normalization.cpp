/*
 * Finds each band's minimum and maximum over the counting cells of a (pixels, bands) cube and
 * rescales the cube in place, in two passes that share one cutting into row blocks. Cells without
 * a logarithm can be taken out first: leave_out_values_without_log clears their pixels in the
 * mask, so they no longer set a range. band_bulk_ranges estimates where nearly all of a band lies
 * and far_value_warnings sets that beside the full range; the estimate needs the values from
 * before normalize_bands overwrites them. Parallel work writes to separate rows and separate
 * result slots, so it takes no locks.
 */
#include "qorv/encoder/loaders/band_normalization.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/loaders/load_units.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"
#include "qorv/encoder/training/native_env.hpp"

namespace qorv::encoder {

namespace detail {

// The variable can lower or raise the count, but the size of the cube still caps it: 3,500,000
// pixels on 16 CPUs give a default of 8 and a result of 3. Below 2,000,000 pixels the result is 1,
// which selects the serial path in normalize_typed.
std::int64_t prep_threads(std::int64_t pixel_count, std::int64_t cpu_count) {
  const std::int64_t fallback = std::min<std::int64_t>(std::max<std::int64_t>(cpu_count, 1), 8);
  const std::int64_t requested = env_int_or("PYQORV_NATIVE_PREP_THREADS", std::to_string(fallback));
  if (requested <= 0) throw core::ValueError("PYQORV_NATIVE_PREP_THREADS must be positive");
  return std::min(requested, std::max<std::int64_t>(pixel_count / 1000000, 1));
}

// Neighbouring blocks share a bound, so no row is skipped or handled twice: 10 pixels for 4
// workers give the bounds 0, 2, 5, 7, 10. With fewer pixels than workers some blocks are empty,
// which the row loops accept.
std::vector<std::pair<std::int64_t, std::int64_t>> prep_ranges(std::int64_t pixel_count, std::int64_t workers) {
  std::vector<std::int64_t> bounds(static_cast<std::size_t>(workers) + 1);
  for (std::int64_t i = 0; i < workers; ++i) {
    bounds[static_cast<std::size_t>(i)] =
        static_cast<std::int64_t>(std::floor(static_cast<double>(i) * static_cast<double>(pixel_count) /
                                             static_cast<double>(workers)));
  }
  // Set directly instead of computed, so rounding in double cannot drop the last rows.
  bounds.back() = pixel_count;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) ranges.emplace_back(bounds[i], bounds[i + 1]);
  return ranges;
}

}  // namespace detail

namespace {

[[noreturn]] void refuse_log_of(std::string_view band, std::string_view value) {
  throw core::ValueError(fmt::format("{}: use_log takes log(1 + x) of every valid value, and log(1 + x) of {} has "
                                     "no value (valid values must lie above -1); declare such values as no data, give a valid range above "
                                     "-1 or train without use_log",
                                     band, value));
}

}  // namespace

// An exact value of -1 + 1e-9 is held as -1.0f in single precision; it comes back as the next
// float towards zero, about -0.99999994, so its logarithm stays finite.
float with_log_kept(double exact, float held) {
  if (exact > -1.0 && held <= -1.0f) return std::nextafter(-1.0f, 0.0f);
  return held;
}

// A value at or below -1, or NaN, answers true because there is no logarithm to lose. Half
// precision steps by about 0.0005 just inside -1, so -0.9999 rounds to -1 and answers false, while
// -0.999 answers true.
bool half_keeps_log(float x) { return !(x > -1.0f) || core::to_f16_and_back(x) > -1.0f; }

std::int64_t ValuesWithoutLog::masked() const {
  std::int64_t n = 0;
  for (const std::int64_t m : masked_with_pixel) n += m;
  return n;
}

bool ValuesWithoutLog::any() const {
  return std::any_of(left_out.begin(), left_out.end(), [](std::int64_t n) { return n > 0; });
}

// Works pixel by pixel in two steps: the first looks for bands at or below -1, the second counts
// the valid cells that go with them and then clears the pixel. An array that is not
// two-dimensional is left alone and the counts stay empty.
ValuesWithoutLog leave_out_values_without_log(ValueArray& values, core::NdArray<bool>& valid_mask,
                                              const std::optional<ValueRange>& normalised_by) {
  ValuesWithoutLog out;
  values.visit([&](auto& arr) {
    using T = std::remove_cvref_t<decltype(*arr.data())>;
    if (arr.ndim() != 2) return;
    const std::int64_t n = arr.shape(0), c_count = arr.shape(1);
    out.left_out.assign(static_cast<std::size_t>(c_count), 0);
    out.masked_with_pixel.assign(static_cast<std::size_t>(c_count), 0);
    std::vector<float> lowest(static_cast<std::size_t>(c_count), std::numeric_limits<float>::infinity());
    std::vector<char> without(static_cast<std::size_t>(c_count), 0);
    const std::optional<LoadUnits> units =
        normalised_by ? std::optional<LoadUnits>(LoadUnits::of(*normalised_by)) : std::nullopt;
    T* data = arr.data();
    for (std::int64_t i = 0; i < n && i < valid_mask.size(); ++i) {
      if (!valid_mask[i]) continue;
      bool without_log = false;
      for (std::int64_t c = 0; c < c_count; ++c) {
        // In float32, as the logarithm is taken.
        float x = static_cast<float>(data[i * c_count + c]);
        // Takes a normalised cell back to physical units before the test: with a span of 10 and a
        // low end of -2, a stored 0.05 is -1.5 and has no logarithm.
        if (units) x = x * units->span + units->lo;
        // Written for each band of each counting pixel, so nothing carries over from the pixel
        // before. NaN compares false here and is not counted as a value without a logarithm.
        without[static_cast<std::size_t>(c)] = x <= -1.0f;
        if (!(x <= -1.0f)) continue;
        without_log = true;
        ++out.left_out[static_cast<std::size_t>(c)];
        float& low = lowest[static_cast<std::size_t>(c)];
        if (x < low) low = x;
      }
      if (!without_log) continue;
      // The pixel's other valid values (NaN: a band not observed there) go
      // with it.
      for (std::int64_t c = 0; c < c_count; ++c) {
        // The cells have to be read before the fill below, which would turn a NaN into a
        // valid-looking 0.
        const bool valid = !std::isnan(static_cast<float>(data[i * c_count + c]));
        if (valid && !without[static_cast<std::size_t>(c)]) ++out.masked_with_pixel[static_cast<std::size_t>(c)];
      }
      // With the mask entry cleared, the range, bulk and normalisation code treats the pixel as no
      // data, and the zeros put in its cells cannot become a band's minimum.
      valid_mask[i] = false;
      std::fill_n(data + i * c_count, c_count, static_cast<T>(0.0f));
    }
    for (std::int64_t c = 0; c < c_count; ++c) {
      const std::int64_t count = out.left_out[static_cast<std::size_t>(c)];
      if (count == 0) continue;
      std::cout << fmt::format(" -> band {}: {} valid value{} at or below -1 (the lowest {}) {} no log(1 + x) for "
                               "use_log: left out as missing, with {} pixel{}\n",
                               c, count, count == 1 ? "" : "s", lowest[static_cast<std::size_t>(c)],
                               count == 1 ? "has" : "have", count == 1 ? "its" : "their", count == 1 ? "" : "s");
    }
    if (const std::int64_t masked = out.masked(); masked > 0) {
      std::cout << " -> " << masked_with_pixel_line(masked, "another band has no log(1 + x) there") << "\n";
    }
  });
  return out;
}

// The two vectors have one entry per band, zeros included, so a reader can index them by band once
// they are present.
void record_values_without_log(MetaInfo& meta_info, const ValuesWithoutLog& counts) {
  if (!counts.any()) return;
  meta_info.set(meta_keys::n_without_log, core::Json(counts.left_out));
  meta_info.set(meta_keys::n_masked_with_pixel, core::Json(counts.masked_with_pixel));
}

// The low end is compared in single precision, and a NaN passes. For three bands the message names
// "bands 0 to 2".
void check_log_domain(std::int64_t n_bands, double first_value) {
  if (!(static_cast<float>(first_value) <= -1.0f)) return;
  refuse_log_of(n_bands == 1 ? std::string("band 0") : fmt::format("bands 0 to {}", n_bands - 1),
                core::float_text(first_value));
}

std::int64_t native_prep_threads(std::int64_t pixel_count) {
  return detail::prep_threads(pixel_count, detail::cpu_count());
}

namespace {

// Goes through float so that one test serves each element type of the cube; widening a half to
// float keeps infinities and NaN as they are.
template <typename T>
bool finite(T x) {
  return std::isfinite(static_cast<float>(x));
}

// A view of the cube that owns nothing: the values and the mask must outlive it. Its methods touch
// only the rows they are given, so threads may share one instance as long as their row ranges do
// not overlap. The mask is not read when all_valid is set.
template <typename T>
struct BandPass {
  T* values;
  const bool* valid;
  bool all_valid;
  std::int64_t channels;

  // Minimum and maximum per band over the counting, finite cells of rows
  // [start, end); +inf / -inf for a band without one.
  std::pair<std::vector<T>, std::vector<T>> local_range(std::int64_t start, std::int64_t end) const {
    // Starting from the infinities lets the first finite cell replace both ends. A band that keeps
    // them had no counting finite cell, which normalize_typed recognises by the same finite test.
    const T pos_inf = static_cast<T>(std::numeric_limits<float>::infinity());
    std::vector<T> cmin(static_cast<std::size_t>(channels), pos_inf);
    std::vector<T> cmax(static_cast<std::size_t>(channels), static_cast<T>(-std::numeric_limits<float>::infinity()));
    for (std::int64_t n = start; n < end; ++n) {
      if (!all_valid && !valid[n]) continue;
      const T* row = values + n * channels;
      for (std::int64_t c = 0; c < channels; ++c) {
        const T x = row[c];
        if (!finite(x)) continue;
        auto& lo = cmin[static_cast<std::size_t>(c)];
        auto& hi = cmax[static_cast<std::size_t>(c)];
        if (x < lo) lo = x;
        if (x > hi) hi = x;
      }
    }
    return {std::move(cmin), std::move(cmax)};
  }

  // Needs the minimum and denominator of the whole cube, not of the block, or equal values in
  // different blocks would come out different.
  void normalize_range(std::int64_t start, std::int64_t end, const std::vector<T>& cmin,
                       const std::vector<T>& denominator) const {
    const T nan = static_cast<T>(std::numeric_limits<float>::quiet_NaN());
    for (std::int64_t n = start; n < end; ++n) {
      T* row = values + n * channels;
      const bool counts = all_valid || valid[n];
      for (std::int64_t c = 0; c < channels; ++c) {
        T& x = row[c];
        if (finite(x)) {
          // Two roundings in the element type, as subtract-then-divide does.
          x = static_cast<T>(x - cmin[static_cast<std::size_t>(c)]);
          x = static_cast<T>(x / denominator[static_cast<std::size_t>(c)]);
        }
        // Decided after the arithmetic, so a masked pixel's cells end as 0 whatever they held, and
        // an infinity or NaN in a counting pixel ends as one quiet NaN.
        if (!counts) {
          x = static_cast<T>(0.0f);
        } else if (!finite(x)) {
          x = nan;
        }
      }
    }
  }
};

// Three threads get 12 blocks, each about a twelfth of the rows.
constexpr std::int64_t kBlocksPerThread = 4;

// The first pass gathers the ranges, then the denominators are fixed, and only then does the
// second pass overwrite the cube. The two passes cannot be merged, because the last row may still
// move a minimum that the first row is scaled by.
template <typename T>
std::vector<ValueRange> normalize_typed(core::NdArray<T>& values, const core::NdArray<bool>& valid_mask,
                                        std::int64_t prep_threads) {
  const std::int64_t n = values.shape(0);
  const std::int64_t channels = values.shape(1);
  const bool all_valid = std::all_of(valid_mask.begin(), valid_mask.end(), [](bool v) { return v; });
  BandPass<T> pass{values.data(), valid_mask.data(), all_valid, channels};

  std::vector<T> cmin, cmax;
  std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
  if (prep_threads <= 1) {
    std::tie(cmin, cmax) = pass.local_range(0, n);
  } else {
    // More blocks than threads, handed out one at a time: a thread the
    // scheduler has not run leaves its blocks to the others. Minima and
    // maxima of finite cells do not depend on how the rows are cut.
    blocks = detail::prep_ranges(n, prep_threads * kBlocksPerThread);
    // One slot per block: each task fills its own, so the merge below needs no lock, but it may
    // only start once parallel_for has finished them all.
    std::vector<std::pair<std::vector<T>, std::vector<T>>> local(blocks.size());
    core::parallel_for(static_cast<std::int64_t>(blocks.size()), static_cast<int>(prep_threads),
                       [&](std::int64_t i, int) {
                         const auto& [start, end] = blocks[static_cast<std::size_t>(i)];
                         local[static_cast<std::size_t>(i)] = pass.local_range(start, end);
                       });
    // The first block seeds the merge. A block without a finite cell in a band contributes +inf
    // and -inf, which lose to a real value from another block.
    cmin = local.front().first;
    cmax = local.front().second;
    for (std::size_t i = 1; i < local.size(); ++i) {
      for (std::int64_t c = 0; c < channels; ++c) {
        const auto k = static_cast<std::size_t>(c);
        if (local[i].first[k] < cmin[k]) cmin[k] = local[i].first[k];
        if (local[i].second[k] > cmax[k]) cmax[k] = local[i].second[k];
      }
    }
  }

  const T eps = static_cast<T>(1e-6f);
  std::vector<T> denominator(static_cast<std::size_t>(channels));
  for (std::size_t c = 0; c < denominator.size(); ++c) {
    // A band without a counting finite cell gets [0, 1], so neither the division nor the returned
    // range meets an infinity.
    if (!finite(cmin[c]) || !finite(cmax[c])) {
      cmin[c] = static_cast<T>(0.0f);
      cmax[c] = static_cast<T>(1.0f);
    }
    // The small addend keeps a constant band from dividing by zero: its cells become 0 / 1e-6 = 0.
    // For a wide band it disappears in rounding; in single precision a span of 100 plus 1e-6 is
    // still 100.
    denominator[c] = static_cast<T>(static_cast<T>(cmax[c] - cmin[c]) + eps);
  }

  if (prep_threads <= 1) {
    pass.normalize_range(0, n, cmin, denominator);
  } else {
    core::parallel_for(static_cast<std::int64_t>(blocks.size()), static_cast<int>(prep_threads),
                       [&](std::int64_t i, int) {
                         const auto& [start, end] = blocks[static_cast<std::size_t>(i)];
                         pass.normalize_range(start, end, cmin, denominator);
                       });
  }

  // These are the plain minimum and maximum, without the addend in the denominator; code that
  // undoes the scaling has to add it again to be exact.
  std::vector<ValueRange> ranges;
  for (std::size_t c = 0; c < cmin.size(); ++c) {
    ranges.emplace_back(static_cast<double>(static_cast<float>(cmin[c])), static_cast<double>(static_cast<float>(cmax[c])));
  }
  return ranges;
}

}  // namespace

std::vector<std::optional<ValueRange>> band_bulk_ranges(const ValueArray& values,
                                                        const core::NdArray<bool>& valid_mask) {
  if (values.ndim() != 2 || valid_mask.size() != values.shape(0)) {
    throw core::ValueError("band normalisation expects (pixels, bands) values and one mask entry per pixel");
  }
  const std::int64_t n = values.shape(0), channels = values.shape(1);
  // Up to 399,999 pixels the stride is 1 and every row is visited; 1,000,000 pixels give a stride
  // of 5 and 200,000 rows. A masked row on the stride is not replaced by a neighbour, so a sparse
  // mask gives a smaller sample.
  const std::int64_t stride = std::max<std::int64_t>(1, n / 200000);
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(channels));
  values.visit([&](const auto& arr) {
    for (std::int64_t i = 0; i < n; i += stride) {
      if (!valid_mask[i]) continue;
      for (std::int64_t c = 0; c < channels; ++c) {
        const auto v = static_cast<double>(static_cast<float>(arr.data()[i * channels + c]));
        if (std::isfinite(v)) samples[static_cast<std::size_t>(c)].push_back(v);
      }
    }
  });
  std::vector<std::optional<ValueRange>> out;
  for (auto& sample : samples) {
    if (sample.empty()) {
      out.emplace_back();
      continue;
    }
    // Nearest ranks: a bulk of one value stays exactly that value.
    const auto last = static_cast<double>(sample.size() - 1);
    // For 1001 samples the ranks are 1 and 999, which leaves out one value at each end; for 100
    // samples they round to 0 and 99, the full range. nth_element reorders the sample, which does
    // not disturb the second call because a rank does not depend on the order.
    const auto rank = [&](double q) {
      const auto k = static_cast<std::ptrdiff_t>(std::nearbyint(q * last));
      std::nth_element(sample.begin(), sample.begin() + k, sample.end());
      return sample[static_cast<std::size_t>(k)];
    };
    const double lo = rank(0.001);
    const double hi = rank(0.999);
    out.emplace_back(ValueRange{lo, hi});
  }
  return out;
}

std::vector<std::string> far_value_warnings(const std::vector<ValueRange>& ranges,
                                            const std::vector<std::optional<ValueRange>>& bulk) {
  std::vector<std::string> lines;
  for (std::size_t c = 0; c < ranges.size() && c < bulk.size(); ++c) {
    if (!bulk[c]) continue;
    const auto [lo, hi] = ranges[c];
    const auto [b_lo, b_hi] = *bulk[c];
    // Measured against the bulk's spread and magnitude, so a band whose bulk
    // is one value (a dry spell of rain) is not judged.
    const double scale = std::max({b_hi - b_lo, std::fabs(b_lo), std::fabs(b_hi)});
    // A bulk of [0, 1] has a scale of 1, so a full range of [0, 5000] gives a warning and [0, 900]
    // does not. A bulk of zeros only has a scale of 0 and is skipped.
    if (!(scale > 0.0) || !(hi - lo > 1000.0 * scale)) continue;
    lines.push_back(fmt::format(
        "Warning: band {}'s range [{:.6g}, {:.6g}] is set by a few values far from the rest (99.8% of them lie in "
        "[{:.6g}, {:.6g}]); every value of the band loses precision. Set valid_range or p99_removal to leave them "
        "out.",
        c, lo, hi, b_lo, b_hi));
  }
  return lines;
}

// The shapes are checked before the typed code runs, because it indexes the mask by row and takes
// the band count from the second dimension without checks of its own.
std::vector<ValueRange> normalize_bands(ValueArray& values, const core::NdArray<bool>& valid_mask,
                                        std::int64_t prep_threads) {
  if (values.ndim() != 2 || valid_mask.size() != values.shape(0)) {
    throw core::ValueError("band normalisation expects (pixels, bands) values and one mask entry per pixel");
  }
  return values.visit([&](auto& arr) { return normalize_typed(arr, valid_mask, prep_threads); });
}

}  // namespace qorv::encoder
