/*
 * Copies, converts and resamples 8-bit images stored row by row with interleaved channels.
 * Conversion to RGB pastes the image onto a fresh three-channel one. The bilinear resize blends
 * four neighbouring source pixels, while the Lanczos resize runs one pass along x and then one
 * along y on the first pass's result. Both resizers return a new image with the source's channel
 * count and take negative target sizes as zero.
 */
#include "qorv/viewer/interactive/render/image.hpp"

#include <algorithm>
#include <cmath>

namespace qorv::viewer::interactive {

void Image::paste(const Image& src, int x, int y) {
  for (int sy = 0; sy < src.height; ++sy) {
    const int ty = y + sy;
    if (ty < 0 || ty >= height) continue;
    for (int sx = 0; sx < src.width; ++sx) {
      const int tx = x + sx;
      if (tx < 0 || tx >= width) continue;
      const std::uint8_t* s = src.at(sx, sy);
      std::uint8_t* t = at(tx, ty);
      // A source with fewer channels repeats its last one; a grey target takes only channel 0 of
      // an RGB source.
      for (int c = 0; c < channels; ++c) t[c] = s[src.channels == 1 ? 0 : std::min(c, src.channels - 1)];
    }
  }
}

Image Image::to_rgb() const {
  if (channels == 3) return *this;
  Image out(width, height, 3);
  out.paste(*this, 0, 0);
  return out;
}

Image resize_bilinear(const Image& src, int w, int h) {
  Image out(std::max(w, 0), std::max(h, 0), src.channels);
  // Returns before the divisions by w and h; an empty source gives a zero-filled image.
  if (src.empty() || out.empty()) return out;
  const double sx = static_cast<double>(src.width) / w;
  const double sy = static_cast<double>(src.height) / h;
  for (int y = 0; y < h; ++y) {
    // Maps pixel centres, not corners: halving 4 rows to 2 puts output row 0 at 0.5 * 2 - 0.5 =
    // 0.5, midway between rows 0 and 1. The clamp repeats the border rows when enlarging.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, src.height - 1.0);
    const int y0 = static_cast<int>(fy);
    const int y1 = std::min(y0 + 1, src.height - 1);
    const double wy = fy - y0;
    for (int x = 0; x < w; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, src.width - 1.0);
      const int x0 = static_cast<int>(fx);
      const int x1 = std::min(x0 + 1, src.width - 1);
      const double wx = fx - x0;
      for (int c = 0; c < src.channels; ++c) {
        const double top = src.at(x0, y0)[c] * (1 - wx) + src.at(x1, y0)[c] * wx;
        const double bottom = src.at(x0, y1)[c] * (1 - wx) + src.at(x1, y1)[c] * wx;
        out.at(x, y)[c] = static_cast<std::uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
      }
    }
  }
  return out;
}

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below is 0 / 0 at x = 0, where its limit is 1.
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One separable pass along x (horizontal = true) or y; the kernel widens
// with the reduction factor so downscaling does not alias.
Image lanczos_pass(const Image& src, int n_out, bool horizontal) {
  const int n_in = horizontal ? src.width : src.height;
  Image out = horizontal ? Image(n_out, src.height, src.channels) : Image(src.width, n_out, src.channels);
  const double scale = static_cast<double>(n_in) / n_out;
  // Reducing 400 pixels to 100 gives scale 4, so the kernel reaches 12 source pixels to each side;
  // enlarging keeps it at 3.
  const double support = 3.0 * std::max(scale, 1.0);
  const double kscale = 1.0 / std::max(scale, 1.0);
  const int lines = horizontal ? src.height : src.width;
  std::vector<double> acc(src.channels);
  for (int o = 0; o < n_out; ++o) {
    const double centre = (o + 0.5) * scale;
    // The window is cut at the image border, so the sums are divided by the total of the weights
    // actually used, which keeps flat areas at their value.
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(n_in - 1, static_cast<int>(std::ceil(centre + support)));
    std::vector<double> weights;
    double total = 0;
    for (int i = lo; i <= hi; ++i) {
      const double wgt = lanczos3((i + 0.5 - centre) * kscale);
      weights.push_back(wgt);
      total += wgt;
    }
    if (total == 0) total = 1;
    for (int l = 0; l < lines; ++l) {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int i = lo; i <= hi; ++i) {
        const std::uint8_t* p = horizontal ? src.at(i, l) : src.at(l, i);
        for (int c = 0; c < src.channels; ++c) acc[c] += p[c] * weights[i - lo];
      }
      std::uint8_t* t = horizontal ? out.at(o, l) : out.at(l, o);
      // The kernel's negative lobes can overshoot near sharp edges, so the value is clamped before
      // it is narrowed to a byte.
      for (int c = 0; c < src.channels; ++c)
        t[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c] / total), 0L, 255L));
    }
  }
  return out;
}

}  // namespace

Image resize_lanczos(const Image& src, int w, int h) {
  if (src.empty() || w <= 0 || h <= 0) return Image(std::max(w, 0), std::max(h, 0), src.channels);
  return lanczos_pass(lanczos_pass(src, w, true), h, false);
}

}  // namespace qorv::viewer::interactive
