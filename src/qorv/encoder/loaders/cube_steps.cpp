// Cube steps shared by the folder loaders.
#include "qorv/encoder/loaders/cube_steps.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"

namespace qorv::encoder::detail {

// Turns whole training cubes into masked ones with bounded memory, in steps the folder loaders
// call in turn. An allocation is first held against the machine's physical memory, then values out
// of range or above a sampled percentile are overwritten with NaN in place, and at the end NaN is
// folded into one flag per pixel. NaN in the cube is thus the state the steps share: whatever
// masks a value must run before nodata_mask to show in its result. Comparisons are made in float32
// whatever the element type, and the steps report on standard output through print_line.
std::int64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return INT64_MAX;
  const auto p = static_cast<std::int64_t>(pages);
  const auto s = static_cast<std::int64_t>(page);
  return p > INT64_MAX / s ? INT64_MAX : p * s;
}

// Shape (1000, 721, 1440, 1) at 4 bytes is 4,152,960,000 bytes, reported as 3.87 GiB if the
// machine has less. The measure is installed memory, not what is free at the moment.
void check_allocation(const core::Shape& shape, std::int64_t element_size, std::string_view dtype_name) {
  const std::int64_t n = core::shape_size(shape);
  // Tested by division, since n * element_size could itself overflow; a size of 0 skips the
  // division.
  const bool overflow = element_size > 0 && n > INT64_MAX / element_size;
  const std::int64_t bytes = overflow ? INT64_MAX : n * element_size;
  if (overflow || bytes > physical_memory_bytes()) {
    // Computed in double, so the message still gives a size when the byte count does not fit 64
    // bits.
    const double gib = static_cast<double>(n) * static_cast<double>(element_size) / (1024.0 * 1024.0 * 1024.0);
    throw core::MemoryError(fmt::format("Unable to allocate {:.3g} GiB for an array with shape {} and data type {}",
                                        gib, core::shape_str(shape), dtype_name));
  }
}

ValueArray allocate_cube(ValueType type, const core::Shape& shape) {
  check_allocation(shape, value_type_size(type), value_type_name(type));
  return ValueArray::zeros(type, shape);
}

void warn_overflow(std::int64_t count, ValueType type) {
  if (count <= 0) return;
  print_line(fmt::format("Warning: {} values do not fit {} and were masked as NoData.", count, value_type_name(type)));
}

std::string range_text(const ValueRange& range) {
  return fmt::format("({}, {})", core::float_repr(range.first), core::float_repr(range.second));
}

// Overwrites `cube` in place and returns the counts for record_screened_values. A cube that has
// not four axes is treated as having one band, so each element is then its own pixel.
ScreenedValues mask_value_range(ValueArray& cube, const ValueRange& range, const std::string& label) {
  // Compared in float32, the precision the values are scaled in: a value
  // equal to a bound stays.
  const auto low = static_cast<float>(range.first);
  const auto high = static_cast<float>(range.second);
  ScreenedValues screened{.range = range};
  cube.visit([&](auto& arr) {
    using T = std::remove_reference_t<decltype(arr[0])>;
    const std::int64_t frames = arr.ndim() == 0 ? 0 : arr.shape(0);
    // The zero-frame case is settled first, as it would divide by zero here.
    const std::int64_t per_frame = frames == 0 ? 0 : arr.size() / frames;
    const std::int64_t bands = arr.ndim() == 4 ? std::max<std::int64_t>(arr.shape(3), 1) : 1;
    screened.per_band.assign(static_cast<std::size_t>(bands), 0);
    core::ProgressBar bar({.label = label, .total = frames});
    for (std::int64_t t = 0; t < frames; ++t) {
      T* frame = arr.data() + t * per_frame;
      for (std::int64_t i = 0; i + bands <= per_frame; i += bands) {
        T* p = frame + i;
        // Read while the bands are walked, before each is overwritten, so a NaN written below does
        // not count as missing input.
        bool was_data = true, hit = false;
        for (std::int64_t c = 0; c < bands; ++c) {
          const auto v = static_cast<float>(p[c]);
          was_data = was_data && !std::isnan(v);
          // NaN fails both comparisons and is passed over, so it is not counted as screened; an
          // infinity beyond a finite bound is masked like any other value.
          if (!(v < low || v > high)) continue;
          p[c] = static_cast<T>(std::numeric_limits<float>::quiet_NaN());
          ++screened.per_band[static_cast<std::size_t>(c)];
          hit = true;
        }
        // A pixel counts once, and only if no band was NaN before. With range (0, 100), bands (5,
        // 200, 300) add one to bands 1 and 2 and one pixel; bands (NaN, 200, 5) add one to band 1
        // and no pixel.
        if (hit && was_data) ++screened.pixels;
      }
      bar.update();
    }
    bar.close();
  });
  std::vector<std::string> counts;
  for (std::size_t c = 0; c < screened.per_band.size(); ++c) {
    if (screened.per_band[c] > 0) counts.push_back(fmt::format("band {} {}", c, screened.per_band[c]));
  }
  print_line(fmt::format(" -> screened out {} pixels{}", screened.pixels,
                         counts.empty() ? std::string()
                                        : fmt::format(" (values out of range: {})", fmt::join(counts, ", "))));
  return screened;
}

void record_screened_values(MetaInfo& meta_info, const ScreenedValues& screened) {
  meta_info.set(meta_keys::valid_range, core::Json::array({screened.range.first, screened.range.second}));
  meta_info.set(meta_keys::n_screened, core::Json(screened.per_band));
  meta_info.set(meta_keys::n_screened_pixels, screened.pixels);
}

// Position p lies between two ranks. For values 4, 1, 3, 2 and percent 50, p is 1.5, so ranks 1
// and 2 hold 2 and 3 and the result is 2.5.
double nan_percentile(std::vector<double>& values, double percent) {
  // NaN must go before the selection, since it has no place in the ordering nth_element relies on.
  // The vector keeps its length; `end` marks where the usable values stop.
  auto end = std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
  const auto n = static_cast<std::size_t>(end - values.begin());
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double p = percent / 100.0 * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(p));
  const auto hi = static_cast<std::size_t>(std::ceil(p));
  // Partial selection instead of a full sort: afterwards nothing past `lo` is smaller than
  // values[lo], so the next rank is simply the minimum of that tail.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), end);
  const double v_lo = values[lo];
  double v_hi = v_lo;
  // When p is a whole number, hi equals lo and the tail may be empty, as with a single value; v_hi
  // then stays v_lo.
  if (hi != lo) v_hi = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, end);
  return v_lo + (p - static_cast<double>(lo)) * (v_hi - v_lo);
}

// Two passes over the cube: one draws the sample, the other cuts. As the seed differs from run to
// run, the threshold can too.
void remove_p99_outliers(ValueArray& cube) {
  print_line("Calculating P99...");
  std::vector<double> sample;
  cube.visit([&](auto& arr) {
    // Taking each element with probability 0.01 is a Bernoulli process;
    // drawing the gaps between taken elements from the geometric law gives
    // the same sample law with one draw per taken element.
    std::random_device seed;
    std::mt19937_64 rng(seed());
    std::geometric_distribution<std::int64_t> gap(0.01);
    const std::int64_t n = arr.size();
    sample.reserve(static_cast<std::size_t>(n / 100 + 16));
    // A gap averages 99 skipped elements, so with the 1 added the step averages 100: a million
    // elements give about 10,000 samples.
    for (std::int64_t i = gap(rng); i < n; i += 1 + gap(rng)) {
      sample.push_back(static_cast<double>(static_cast<float>(arr[i])));
    }
  });
  // The cut is at the 99.9th percentile of the sample, so roughly one value in a thousand lies
  // above it.
  const double threshold = nan_percentile(sample, 99.9);
  sample = {};
  print_line("P99 Threshold: " + core::float_text(threshold));
  // An empty or all-NaN sample gives no threshold, and the cube is left as it is.
  if (std::isnan(threshold)) return;
  cube.visit([&](auto& arr) {
    using T = std::remove_reference_t<decltype(arr[0])>;
    for (auto& v : arr) {
      if (static_cast<double>(static_cast<float>(v)) > threshold) {
        v = static_cast<T>(std::numeric_limits<float>::quiet_NaN());
      }
    }
  });
}

core::NdArray<bool> nodata_mask(const ValueArray& cube, const std::vector<bool>& all_zero_is_nodata) {
  const auto& shape = cube.shape();
  if (shape.size() != 4) throw core::ValueError("cube must be (frames, rows, columns, bands)");
  const std::int64_t frames = shape[0];
  const std::int64_t pixels = shape[1] * shape[2];
  const std::int64_t bands = shape[3];
  check_allocation({frames, shape[1], shape[2]}, 1, "bool");
  core::NdArray<bool> mask({frames, shape[1], shape[2]}, false);
  std::int64_t masked_valid = 0;
  cube.visit([&](const auto& arr) {
    core::ProgressBar bar({.label = "Computing Mask", .total = frames});
    for (std::int64_t t = 0; t < frames; ++t) {
      const auto* p = arr.data() + t * pixels * bands;
      bool* m = mask.data() + t * pixels;
      // A flag list shorter than the frame count leaves the remaining frames without the zero
      // rule.
      const bool zero_rule = static_cast<std::size_t>(t) < all_zero_is_nodata.size() &&
                             all_zero_is_nodata[static_cast<std::size_t>(t)];
      for (std::int64_t px = 0; px < pixels; ++px) {
        std::int64_t nan_bands = 0;
        // Starts false for a cube without bands, which would otherwise count as all zero.
        bool all_zero = bands > 0;
        for (std::int64_t c = 0; c < bands; ++c) {
          const float v = static_cast<float>(p[px * bands + c]);
          nan_bands += std::isnan(v) ? 1 : 0;
          all_zero = all_zero && v == 0.0f;
        }
        m[px] = nan_bands > 0 || (zero_rule && all_zero);
        // Bands (NaN, 3, 4) lose two valid values along with the pixel. Pixels masked by the zero
        // rule add nothing here.
        if (nan_bands > 0) masked_valid += bands - nan_bands;
      }
      bar.update();
    }
    bar.close();
  });
  if (masked_valid > 0) print_line(masked_with_pixel_line(masked_valid));
  return mask;
}

// Text and newline go out in a single fwrite, so output from other threads does not land between
// them.
void print_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace qorv::encoder::detail
