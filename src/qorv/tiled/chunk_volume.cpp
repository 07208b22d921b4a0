// read_chunk_volume.
#include "qorv/tiled/chunk_volume.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/encoder/loaders/band_normalization.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/loaders/nodata_value.hpp"

namespace qorv::tiled {

namespace {

template <typename T>
void store(core::NdArray<T>& vol, std::int64_t offset, const core::NdArray<float>& a) {
  T* dst = vol.data() + offset;
  for (std::int64_t i = 0; i < a.size(); ++i) dst[i] = static_cast<T>(a[i]);
}

template <typename T>
void mask_and_clean(core::NdArray<T>& vol, core::NdArray<bool>& mask, bool keep_channel_nan, std::int64_t C) {
  const std::int64_t pixels = mask.size();
  T* v = vol.data();
  bool* m = mask.data();
  for (std::int64_t p = 0; p < pixels; ++p) {
    bool any = false, all = C > 0;
    for (std::int64_t c = 0; c < C; ++c) {
      const bool is_nan = std::isnan(static_cast<float>(v[p * C + c]));
      any = any || is_nan;
      all = all && is_nan;
    }
    m[p] = m[p] || (keep_channel_nan ? all : any);
    for (std::int64_t c = 0; c < C; ++c) {
      T& x = v[p * C + c];
      // A band the frame did not observe stays no data in a valid pixel
      // (training skips it); elsewhere NaN becomes 0, as does a value of a
      // nodata pixel that half precision cannot hold.
      const float f = static_cast<float>(x);
      if (!std::isfinite(f) && (m[p] || !keep_channel_nan)) x = T(0.0f);
    }
  }
}

// Whether a pixel's bands make it missing: any NaN band, or every band NaN
// for a source that keeps per-band gaps.
bool missing(const float* bands, std::int64_t C, bool keep_channel_nan) {
  bool any = false, all = C > 0;
  for (std::int64_t c = 0; c < C; ++c) {
    const bool is_nan = std::isnan(bands[c]);
    any = any || is_nan;
    all = all && is_nan;
  }
  return keep_channel_nan ? all : any;
}

// Per band, the span of the values that are data (finite), before any
// range screening.
void widen_data_range(const core::NdArray<float>& a, std::int64_t C, std::vector<std::optional<BandSpan>>& spans) {
  for (std::int64_t k = 0; k < a.size(); ++k) {
    const float v = a[k];
    if (std::isnan(v)) continue;
    auto& s = spans[static_cast<std::size_t>(k % C)];
    s = s ? BandSpan{std::min(s->first, v), std::max(s->second, v)} : BandSpan{v, v};
  }
}

// Sets band values outside [lo, hi] (compared in float32, the precision the
// values are scaled in; the bounds are valid values) to NaN. Counts, per
// band, the values that were data and, once per pixel, the pixels that were
// data before and are missing after, among the cells of `counted` only (a
// frame of `window`; none when `counted_frame` is false), so the counts of
// chunks that share a halo add up to the input's.
void screen_range(core::NdArray<float>& a, const std::pair<double, double>& range, std::int64_t C,
                  bool keep_channel_nan, const Extent& window, const Extent& counted, bool counted_frame,
                  ChunkSlab& slab) {
  const auto lo = static_cast<float>(range.first), hi = static_cast<float>(range.second);
  const std::int64_t pixels = C > 0 ? a.size() / C : 0;
  const std::int64_t w = window[5] - window[4];
  for (std::int64_t p = 0; p < pixels; ++p) {
    float* bands = a.data() + p * C;
    const std::int64_t row = window[2] + p / std::max<std::int64_t>(w, 1), col = window[4] + p % std::max<std::int64_t>(w, 1);
    const bool counts = counted_frame && row >= counted[2] && row < counted[3] && col >= counted[4] && col < counted[5];
    const bool was_data = !missing(bands, C, keep_channel_nan);
    bool hit = false;
    for (std::int64_t c = 0; c < C; ++c) {
      float& v = bands[c];
      if (!(v < lo || v > hi)) continue;
      if (counts) ++slab.screened[static_cast<std::size_t>(c)];
      v = std::numeric_limits<float>::quiet_NaN();
      hit = true;
    }
    if (counts && hit && was_data && missing(bands, C, keep_channel_nan)) ++slab.screened_pixels;
  }
}

// Per pixel of a frame, whether a band is missing.
void mark_gaps(const core::NdArray<float>& a, std::int64_t C, std::vector<char>& gaps) {
  const std::int64_t pixels = C > 0 ? a.size() / C : 0;
  gaps.assign(static_cast<std::size_t>(pixels), 0);
  for (std::int64_t p = 0; p < pixels; ++p) {
    for (std::int64_t c = 0; c < C; ++c) gaps[static_cast<std::size_t>(p)] |= std::isnan(a[p * C + c]) ? 1 : 0;
  }
}

// The values still valid in the pixels `gaps` marks, within the rows and
// columns of `counted` (a frame of `window`).
std::int64_t masked_values(const core::NdArray<float>& a, std::int64_t C, const std::vector<char>& gaps,
                           const Extent& window, const Extent& counted) {
  const std::int64_t w = window[5] - window[4];
  const std::int64_t r_lo = std::max(counted[2], window[2]), r_hi = std::min(counted[3], window[3]);
  const std::int64_t c_lo = std::max(counted[4], window[4]), c_hi = std::min(counted[5], window[5]);
  std::int64_t n = 0;
  for (std::int64_t r = r_lo; r < r_hi; ++r) {
    for (std::int64_t col = c_lo; col < c_hi; ++col) {
      const std::int64_t p = (r - window[2]) * w + (col - window[4]);
      if (!gaps[static_cast<std::size_t>(p)]) continue;
      for (std::int64_t c = 0; c < C; ++c) n += std::isnan(a[p * C + c]) ? 0 : 1;
    }
  }
  return n;
}

// One frame's source values into `out`, scaled in double; `as_read` is the
// frame as read_window gave it, before anything marked it.
void copy_source(encoder::DataSource& src, const Extent& e, std::int64_t t, const core::NdArray<float>& as_read,
                 const std::vector<double>& data_scale, double* out) {
  const std::int64_t C = src.C, n = as_read.size();
  // A source that scales its values does so in float32 as read; at its
  // own width the scale is taken in double.
  if (wider_than_float32(src.dtype) || src.scales) {
    const core::NdArray<double> exact = src.read_window_exact(t, e[2], e[3], e[4], e[5]);
    if (exact.shape() != as_read.shape()) {
      throw core::ValueError(fmt::format("{} returned a window of another shape for frame {}", src.name(), t));
    }
    std::copy(exact.begin(), exact.end(), out);
  } else {
    std::copy(as_read.begin(), as_read.end(), out);
  }
  if (data_scale.empty()) return;
  for (std::int64_t k = 0; k < n; ++k) {
    out[k] *= data_scale.size() == 1 ? data_scale[0] : data_scale[static_cast<std::size_t>(k % C)];
  }
}

}  // namespace

bool wider_than_float32(const std::string& dtype) {
  return dtype == "int32" || dtype == "uint32" || dtype == "int64" || dtype == "uint64" || dtype == "float64";
}

double half_step(double x) { return std::ldexp(1.0, std::max(std::ilogb(std::fabs(x)), -14) - 10); }

std::optional<std::string> half_precision_loss(const BandSpan& span) {
  const auto [lo, hi] = span;
  const double largest = std::max(std::fabs(lo), std::fabs(hi));
  if (largest > kHalfMax) return "beyond half precision (+-65504)";
  // In double: the spread of two floats is exact there.
  const double spread = static_cast<double>(hi) - static_cast<double>(lo);
  if (spread == 0.0 && core::to_f16_and_back(lo) == lo) return std::nullopt;
  const double step = half_step(largest);
  if (spread >= kHalfStepsPerSpread * step) return std::nullopt;
  return fmt::format("fewer than {} half-precision steps (of {:.3g}) across it", kHalfStepsPerSpread, step);
}

bool spans_beyond_half(const std::vector<std::optional<BandSpan>>& spans) {
  return std::any_of(spans.begin(), spans.end(),
                     [](const std::optional<BandSpan>& s) { return s && half_precision_loss(*s); });
}

std::optional<std::string> values_below_single_precision(const ChunkSlab& slab,
                                                         const std::vector<std::string>& band_names) {
  if (!slab.mask || slab.vol.ndim() != 4) return std::nullopt;
  const std::int64_t C = slab.vol.shape(3), pixels = slab.mask.size();
  std::vector<double> largest(static_cast<std::size_t>(C), 0.0);
  const auto widen = [&]<typename T>(const T* values) {
    for (std::int64_t p = 0; p < pixels; ++p) {
      if (slab.mask[p]) continue;
      for (std::int64_t c = 0; c < C; ++c) {
        const T v = values[p * C + c];
        double a = 0.0;
        if constexpr (std::is_same_v<T, double>) {
          a = std::fabs(v);
        } else {
          a = std::fabs(static_cast<double>(static_cast<float>(v)));
        }
        double& l = largest[static_cast<std::size_t>(c)];
        if (std::isfinite(a) && a > l) l = a;
      }
    }
  };
  if (slab.source && slab.source.values.size() == pixels * C) {
    widen(slab.source.values.data());
  } else {
    slab.vol.visit([&](const auto& vol) { widen(vol.data()); });
  }
  constexpr double kNormalMin = std::numeric_limits<float>::min();
  for (std::size_t b = 0; b < largest.size(); ++b) {
    if (!(largest[b] > 0.0 && largest[b] < kNormalMin)) continue;
    return fmt::format("band {}: every valid value lies below single precision's normal range (+-1.2e-38; the "
                       "largest is {}), in which the container decodes them: they would all come back as 0; store "
                       "the band in larger units",
                       b < band_names.size() ? band_names[b] : fmt::format("B{}", b + 1),
                       core::float_text(largest[b]));
  }
  return std::nullopt;
}

ChunkSlab read_chunk_volume(encoder::DataSource& src, const Extent& e, const ChunkReadOptions& o) {
  const auto [t0, t1, r0, r1, c0, c1] = e;
  if (t1 < t0 || r1 < r0 || c1 < c0) throw core::ValueError("negative dimensions are not allowed");
  const std::int64_t h = r1 - r0, w = c1 - c0, C = src.C, T = t1 - t0;
  ChunkSlab slab;
  slab.vol = encoder::ValueArray::zeros(o.dtype, {T, h, w, C});
  slab.mask = core::NdArray<bool>({T, h, w}, false);
  if (!o.data_scale.empty() && o.data_scale.size() != 1 && static_cast<std::int64_t>(o.data_scale.size()) != C) {
    throw core::ValueError(fmt::format("data_scale has {} values for {} bands", o.data_scale.size(), C));
  }
  const encoder::NodataValue nodata(src.nodata, src.dtype);
  if (o.valid_range) slab.screened.assign(static_cast<std::size_t>(C), 0);
  slab.data_range.assign(static_cast<std::size_t>(C), std::nullopt);
  slab.infinite.assign(static_cast<std::size_t>(C), 0);
  slab.scaled_past.assign(static_cast<std::size_t>(C), 0);

  // The cells of the window masked_valid counts, in window coordinates.
  const Extent window{t0, t1, r0, r1, c0, c1};
  const Extent counted = o.counted_cells.value_or(window);
  std::vector<char> gaps;

  std::optional<core::ProgressBar> bar;
  if (!o.progress_label.empty()) {
    bar.emplace(core::ProgressOptions{
        .label = fmt::format("Reading {} {}", src.name(), o.progress_label), .total = T, .unit = "frame"});
  }
  const std::int64_t frame_values = h * w * C;
  // A scale other than 1 moves the float32 values off the exact products.
  const bool scaled = src.scales || std::any_of(o.data_scale.begin(), o.data_scale.end(), [](double s) { return s != 1.0; });
  if (o.keep_source) {
    slab.source.values = core::NdArray<double>({T, h, w, C});
    if (scaled) slab.source.scaled_rounding.assign(static_cast<std::size_t>(C), 0.0);
  }
  for (std::int64_t i = 0; i < T; ++i) {
    core::NdArray<float> a = src.read_window(t0 + i, r0, r1, c0, c1);
    if (a.shape() != core::Shape{h, w, C}) {
      throw core::ValueError(fmt::format("{} returned a window of another shape for frame {}", src.name(), t0 + i));
    }
    double* source = o.keep_source ? slab.source.values.data() + i * frame_values : nullptr;
    if (source) copy_source(src, e, t0 + i, a, o.data_scale, source);
    const core::NdArray<float> as_read = a;
    a = a.clone();
    // The source's value of cell k after the data scale, before float32
    // rounds it: read again at its width only for a frame that needs it.
    std::vector<double> exact_frame;
    const auto exact_value = [&](std::int64_t k, float raw) {
      if (source) return source[k];
      const double scale =
          o.data_scale.empty() ? 1.0 : o.data_scale.size() == 1 ? o.data_scale[0] : o.data_scale[static_cast<std::size_t>(k % C)];
      if (!src.scales && !wider_than_float32(src.dtype)) return static_cast<double>(raw) * scale;
      if (exact_frame.empty()) {
        exact_frame.resize(static_cast<std::size_t>(frame_values));
        copy_source(src, e, t0 + i, as_read, o.data_scale, exact_frame.data());
      }
      return exact_frame[static_cast<std::size_t>(k)];
    };
    bool log_needs_single = false;
    // A band value equal to the declared no-data value is a missing value
    // of that band, as NaN is, compared on the values as read: from here on
    // it takes NaN's path (the pixel mask, spans, screening, training).
    nodata.mark_missing(a.span());
    for (std::int64_t k = 0; k < frame_values; ++k) {
      float& v = a[k];
      const auto band = static_cast<std::size_t>(k % C);
      // An infinite value is no measurement: missing, as NaN is. Counted,
      // as read or as the data scale made it, so the run can say what it
      // dropped and why.
      if (std::isinf(v)) {
        ++slab.infinite[band];
        v = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      const float raw = v;
      if (!o.data_scale.empty()) {
        v *= static_cast<float>(o.data_scale.size() == 1 ? o.data_scale[0] : o.data_scale[band]);
        if (std::isinf(v)) {
          ++slab.scaled_past[band];
          v = std::numeric_limits<float>::quiet_NaN();
          continue;
        }
      }
      if (!o.use_log) continue;
      // Only -1 itself can be a value above -1 that float32 rounded.
      if (v == -1.0f) v = encoder::with_log_kept(exact_value(k, raw), v);
      log_needs_single = log_needs_single || !encoder::half_keeps_log(v);
    }
    widen_data_range(a, C, slab.data_range);
    const bool counted_frame = t0 + i >= counted[0] && t0 + i < counted[1];
    if (counted_frame && !src.keep_channel_nan) mark_gaps(a, C, gaps);
    if (o.valid_range) screen_range(a, *o.valid_range, C, src.keep_channel_nan, window, counted, counted_frame, slab);
    if (counted_frame && !src.keep_channel_nan) slab.masked_valid += masked_values(a, C, gaps, window, counted);
    if (slab.vol.is_f16() && (log_needs_single || spans_beyond_half(slab.data_range))) {
      // Half precision would clamp these values or round them together
      // (or a value that has a log together with -1, which has none):
      // the chunk is held (and normalised from) single precision instead.
      // The frames read so far were within half precision (clamped
      // nothing, and kept their spread in the steps of its mantissa), so
      // the conversion loses no more than that.
      slab.vol = slab.vol.astype(encoder::ValueType::float32);
      slab.widened = true;
    }
    slab.vol.visit([&](auto& vol) { store(vol, i * frame_values, a); });
    if (source) {
      for (std::int64_t k = 0; k < frame_values; ++k) {
        if (std::isnan(a[k])) {
          source[k] = std::numeric_limits<double>::quiet_NaN();
        } else if (scaled && std::isfinite(source[k])) {
          double& r = slab.source.scaled_rounding[static_cast<std::size_t>(k % C)];
          r = std::max(r, std::fabs(source[k] - static_cast<double>(a[k])));
        }
      }
    }
    if (bar) bar->update(1);
  }
  if (bar) bar->close();
  slab.vol.visit([&](auto& vol) { mask_and_clean(vol, slab.mask, src.keep_channel_nan, C); });
  if (o.keep_source) {
    // What the volume made missing or 0 is measured as the volume holds it.
    slab.vol.visit([&](const auto& vol) {
      double* source = slab.source.values.data();
      for (std::int64_t k = 0; k < vol.size(); ++k) {
        if (std::isnan(source[k])) source[k] = static_cast<double>(static_cast<float>(vol.data()[k]));
      }
    });
  }
  return slab;
}

}  // namespace qorv::tiled
