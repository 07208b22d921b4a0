/*
 * Picks a path by mode and channel count: three chosen bands through a held stretch, the first
 * band as grey, or a ratio of the first two through a colormap. Only the RGB path uses the stretch
 * state, so its contrast carries over from one call to the next, while grey takes fresh bounds
 * from each image. Cells marked as no data come out black: the RGB and grey paths blank them
 * directly, and the NDVI path turns them into NaN, which the colormap step skips.
 */
#include "qorv/viewer/interactive/render/composite.hpp"

#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/viewer/interactive/render/colormap.hpp"
#include "qorv/viewer/interactive/render/stretch.hpp"

namespace qorv::viewer::interactive {

namespace {

struct Field2D {
  std::int64_t h = 0, w = 0;
};

Field2D field_shape(const core::NdArray<float>& arr) {
  if (arr.ndim() != 2) throw core::ValueError(fmt::format("expected a 2-D field, got {} dimensions", arr.ndim()));
  return {arr.shape(0), arr.shape(1)};
}

std::pair<double, double> resolve_bounds(const core::NdArray<float>& arr, std::optional<double> vmin,
                                         std::optional<double> vmax) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool any = false;
  // The scan is skipped when both bounds are given. Only NaN is left out, so an infinite cell does
  // become a bound.
  if (!vmin || !vmax) {
    const float* p = arr.data();
    for (std::int64_t i = 0; i < arr.size(); ++i) {
      if (std::isnan(p[i])) continue;
      any = true;
      lo = std::min(lo, static_cast<double>(p[i]));
      hi = std::max(hi, static_cast<double>(p[i]));
    }
  }
  return {vmin ? *vmin : (any ? lo : 0.0), vmax ? *vmax : (any ? hi : 1.0)};
}

Image grey_image(const core::NdArray<float>& vals, std::int64_t rows, std::int64_t cols, std::int64_t c,
                 const core::NdArray<bool>* nodata) {
  const float* v = vals.data();
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool any = false;
  for (std::int64_t i = 0; i < rows * cols; ++i) {
    const float x = v[i * c];
    if (!std::isfinite(x) || (nodata && nodata->data()[i])) continue;
    any = true;
    lo = std::min(lo, static_cast<double>(x));
    hi = std::max(hi, static_cast<double>(x));
  }
  if (!any) lo = 0.0, hi = 1.0;
  Image img(static_cast<int>(cols), static_cast<int>(rows), 1);
  for (std::int64_t i = 0; i < rows * cols; ++i) {
    const bool blank = nodata && nodata->data()[i];
    // The 1e-6 keeps a constant image from dividing by zero: its cells give 0 / 1e-6 = 0.
    img.pixels[i] = blank ? 0 : unit_to_byte((static_cast<double>(v[i * c]) - lo) / (hi - lo + 1e-6));
  }
  return img;
}

Image rgb_composite(const core::NdArray<float>& vals, std::int64_t rows, std::int64_t cols, std::int64_t c,
                    const core::NdArray<bool>* nodata, StretchState& stretch, const CompositeSettings& settings) {
  std::vector<std::int64_t> bands{0, 1, 2};
  if (settings.bands_idx && !settings.bands_idx->empty()) bands = *settings.bands_idx;
  // The list is brought to three bands: {3, 1} becomes {3, 1, 1} and a longer one is cut. The
  // clamp then keeps the indices inside the pixel, so {4} on 3 channels ends as {2, 2, 2}.
  bands.resize(3, bands.empty() ? 0 : bands.back());
  for (auto& b : bands) b = std::clamp<std::int64_t>(b, 0, c - 1);
  const float* v = vals.data();
  auto px = [&](std::int64_t i, int k) { return v[i * c + bands[k]]; };

  double vmin = 0.0, vmax = 1.0;
  const bool stretched = stretch.mode != "None";
  if (stretched) {
    // Bounds are derived only while one is missing, and then both are replaced. A change of mode
    // alone is not noticed here: the caller has to clear the bounds for the new mode to take
    // effect.
    if (!stretch.vmax || !stretch.vmin) {
      std::vector<float> pixels;
      // One pixel in a hundred is sampled: 1000 x 1000 cells give 10000, less the blank ones.
      for (std::int64_t r = 0; r < rows; r += 10) {
        for (std::int64_t col = 0; col < cols; col += 10) {
          const std::int64_t i = r * cols + col;
          if (nodata && nodata->data()[i]) continue;
          for (int k = 0; k < 3; ++k) pixels.push_back(px(i, k));
        }
      }
      const auto sample = stretch_sample(pixels.data(), static_cast<std::int64_t>(pixels.size() / 3), 3);
      if (!sample.empty()) {
        const auto [lo, hi] = compute_stretch_bounds(sample, stretch.mode);
        stretch.vmin = lo;
        stretch.vmax = hi;
        std::cout << fmt::format("Stretch [{}]: [{:.4f}, {:.4f}]", stretch.mode, lo, hi) << std::endl;
      }
    }
    // After an empty sample an unset bound falls back to 1 or 0 for this image only; it stays
    // unset in the state, so the next call samples again.
    vmax = stretch.vmax.value_or(1.0);
    vmin = stretch.vmin.value_or(0.0);
  }
  const double span = std::max(vmax - vmin, 1e-6);
  Image img(static_cast<int>(cols), static_cast<int>(rows), 3);
  for (std::int64_t i = 0; i < rows * cols; ++i) {
    const bool blank = nodata && nodata->data()[i];
    for (int k = 0; k < 3; ++k) {
      const double x = px(i, k);
      img.pixels[i * 3 + k] = blank ? 0 : unit_to_byte(stretched ? (x - vmin) / span : x);
    }
  }
  return img;
}

}  // namespace

Image render_without_colorbar(const core::NdArray<float>& arr, const std::string& cmap_name,
                              std::optional<double> vmin, std::optional<double> vmax) {
  const auto [h, w] = field_shape(arr);
  const auto [lo, hi] = resolve_bounds(arr, vmin, vmax);
  const Colormap& cmap = Colormap::get(cmap_name);
  Image img(static_cast<int>(w), static_cast<int>(h), 3);
  const float* p = arr.data();
  for (std::int64_t i = 0; i < h * w; ++i) {
    if (std::isnan(p[i])) continue;  // black
    double t = (static_cast<double>(p[i]) - lo) / (hi - lo);
    // A field of one value, say 5.0, has lo = hi and gives 0 / 0. Without this the clamp would
    // pass NaN on and the colormap would answer with black, as if the cell were empty.
    if (std::isnan(t)) t = 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const Rgba c = cmap.at(t);
    img.pixels[i * 3] = static_cast<std::uint8_t>(c.r * 255.0);
    img.pixels[i * 3 + 1] = static_cast<std::uint8_t>(c.g * 255.0);
    img.pixels[i * 3 + 2] = static_cast<std::uint8_t>(c.b * 255.0);
  }
  return img;
}

Image render_with_colorbar(const core::NdArray<float>& arr, ColorbarCache& colorbars, const std::string& cmap_name,
                           std::optional<double> vmin, std::optional<double> vmax) {
  const auto [h, w] = field_shape(arr);
  const auto [lo, hi] = resolve_bounds(arr, vmin, vmax);
  // The resolved bounds go to both calls, so the colours and the strip's labels describe the same
  // range.
  const Image frame = render_without_colorbar(arr, cmap_name, lo, hi);
  const Image& strip = colorbars.get(cmap_name, lo, hi, static_cast<double>(h));
  const int pad = std::max(4, static_cast<int>(static_cast<double>(w) * 0.01));
  // A 40-row frame gets a 64-row strip, so the canvas grows to 64; a 100-row frame gets a 96-row
  // strip set 2 rows down. The frame stays at the top left, so its pixel positions are those of
  // the plain image.
  const int canvas_h = std::max(static_cast<int>(h), strip.height);
  Image canvas(static_cast<int>(w) + pad + strip.width, canvas_h, 3, 0);
  canvas.paste(frame, 0, 0);
  canvas.paste(strip, static_cast<int>(w) + pad, (canvas_h - strip.height) / 2);
  return canvas;
}

Image render_composite_image(const core::NdArray<float>& vals_in, const std::string& mode,
                             const core::NdArray<bool>* nodata, StretchState& stretch,
                             const CompositeSettings& settings, ColorbarCache& colorbars) {
  core::NdArray<float> vals = vals_in;
  if (vals.ndim() == 2) vals = core::NdArray<float>({vals.shape(0), vals.shape(1), 1}, vals_in.clone().storage());
  if (vals.ndim() != 3) throw core::ValueError("decoded view values must have 2 or 3 dimensions");
  const std::int64_t rows = vals.shape(0), cols = vals.shape(1), c = vals.shape(2);
  if (mode == "RGB") {
    if (c >= 3) return rgb_composite(vals, rows, cols, c, nodata, stretch, settings);
    return grey_image(vals, rows, cols, c, nodata);
  }
  if (mode != "NDVI") throw core::ValueError("Unknown mode " + mode);
  if (c < 2) return grey_image(vals, rows, cols, c, nodata);
  core::NdArray<float> ndvi({rows, cols});
  const float* v = vals.data();
  for (std::int64_t i = 0; i < rows * cols; ++i) {
    const float red = v[i * c], nir = v[i * c + 1];
    // A red of 0.1 and a nir of 0.5 give 0.4 / 0.6 = 0.67. The 1e-8 makes two zeros give 0, a
    // mid-scale colour, rather than NaN, which would be drawn black.
    ndvi.data()[i] = (nodata && nodata->data()[i]) ? NAN : (nir - red) / (nir + red + 1e-8f);
  }
  // Fixed bounds give an NDVI value the same colour in every frame, and let frames of one height
  // bucket share a cached strip.
  if (settings.show_colorbar) return render_with_colorbar(ndvi, colorbars, "RdYlGn", -1.0, 1.0);
  return render_without_colorbar(ndvi, "RdYlGn", -1.0, 1.0);
}

}  // namespace qorv::viewer::interactive
