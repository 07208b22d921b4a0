// read_chunk_volume.
#include "qorv/tiled/chunk_volume.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"

namespace qorv::tiled {

namespace {

template <typename T>
void store_and_clean(core::NdArray<T>& vol, std::int64_t offset, const core::NdArray<float>& a) {
  T* dst = vol.data() + offset;
  for (std::int64_t i = 0; i < a.size(); ++i) dst[i] = static_cast<T>(a[i]);
}

template <typename T>
void mask_and_clean(core::NdArray<T>& vol, core::NdArray<bool>& mask, bool keep_channel_nan, std::int64_t C) {
  const std::int64_t pixels = mask.size();
  T* v = vol.data();
  bool* m = mask.data();
  const T hi = std::numeric_limits<T>::max();
  const T lo = std::numeric_limits<T>::lowest();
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
      const float f = static_cast<float>(x);
      if (std::isnan(f)) {
        // A band the frame did not observe stays no data in a valid pixel
        // (training skips it); elsewhere NaN becomes 0.
        if (m[p] || !keep_channel_nan) x = T(0.0f);
      } else if (std::isinf(f)) {
        x = f > 0 ? hi : lo;
      }
    }
  }
}

// Sets values outside [lo, hi] to NaN and counts, per band, those that were
// data: not NaN already and not in a pixel the declared nodata value marks.
void screen_range(core::NdArray<float>& a, const bool* nodata_pixel, const std::pair<double, double>& range,
                  std::int64_t C, std::vector<std::int64_t>& screened) {
  const double lo = range.first, hi = range.second;
  const std::int64_t pixels = C > 0 ? a.size() / C : 0;
  for (std::int64_t p = 0; p < pixels; ++p) {
    for (std::int64_t c = 0; c < C; ++c) {
      float& v = a[p * C + c];
      if (!(v < lo || v > hi)) continue;
      if (!nodata_pixel[p]) ++screened[static_cast<std::size_t>(c)];
      v = std::numeric_limits<float>::quiet_NaN();
    }
  }
}

}  // namespace

ChunkSlab read_chunk_volume(encoder::DataSource& src, const Extent& e, const ChunkReadOptions& o) {
  const auto [t0, t1, r0, r1, c0, c1] = e;
  if (t1 < t0 || r1 < r0 || c1 < c0) throw core::ValueError("negative dimensions are not allowed");
  const std::int64_t h = r1 - r0, w = c1 - c0, C = src.C, T = t1 - t0;
  ChunkSlab slab{encoder::ValueArray::zeros(o.dtype, {T, h, w, C}), core::NdArray<bool>({T, h, w}, false)};
  if (!o.data_scale.empty() && o.data_scale.size() != 1 && static_cast<std::int64_t>(o.data_scale.size()) != C) {
    throw core::ValueError(fmt::format("data_scale has {} values for {} bands", o.data_scale.size(), C));
  }
  const bool has_nodata = src.nodata.has_value();
  const float nodata = has_nodata ? static_cast<float>(*src.nodata) : 0.0f;
  if (o.valid_range) slab.screened.assign(static_cast<std::size_t>(C), 0);

  std::optional<core::ProgressBar> bar;
  if (!o.progress_label.empty()) {
    bar.emplace(core::ProgressOptions{
        .label = fmt::format("Reading {} {}", src.name(), o.progress_label), .total = T, .unit = "frame"});
  }
  const std::int64_t frame_values = h * w * C;
  for (std::int64_t i = 0; i < T; ++i) {
    core::NdArray<float> a = src.read_window(t0 + i, r0, r1, c0, c1);
    if (a.shape() != core::Shape{h, w, C}) {
      throw core::ValueError(fmt::format("{} returned a window of another shape for frame {}", src.name(), t0 + i));
    }
    a = a.clone();
    bool* m = slab.mask.data() + i * h * w;
    if (has_nodata) {
      for (std::int64_t p = 0; p < h * w; ++p) {
        bool all = C > 0;
        for (std::int64_t c = 0; c < C && all; ++c) all = a[p * C + c] == nodata;
        m[p] = all;
      }
    }
    if (!o.data_scale.empty()) {
      for (std::int64_t k = 0; k < frame_values; ++k) {
        a[k] *= o.data_scale.size() == 1 ? o.data_scale[0] : o.data_scale[static_cast<std::size_t>(k % C)];
      }
    }
    if (o.valid_range) screen_range(a, m, *o.valid_range, C, slab.screened);
    slab.vol.visit([&](auto& vol) { store_and_clean(vol, i * frame_values, a); });
    if (bar) bar->update(1);
  }
  if (bar) bar->close();
  slab.vol.visit([&](auto& vol) { mask_and_clean(vol, slab.mask, src.keep_channel_nan, C); });
  return slab;
}

}  // namespace qorv::tiled
