/*
 * Builds the strip for a pair of bounds and an image height, and keeps it for reuse. The height is
 * first rounded to a bucket, from which bar width and label scale follow, so nearby heights share
 * one strip. The strip's colours come from the colormap alone; the bounds only decide the two
 * labels.
 */
#include "qorv/viewer/interactive/render/colorbar.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "qorv/core/pyformat.hpp"
#include "qorv/viewer/interactive/render/colormap.hpp"
#include "qorv/viewer/interactive/render/glyphs.hpp"

namespace qorv::viewer::interactive {

namespace {

std::uint64_t key_bits(double v) {
  if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
  if (v == 0.0) v = 0.0;  // -0.0 and 0.0 share an entry
  return std::bit_cast<std::uint64_t>(v);
}

constexpr int kLabelMargin = 5;

}  // namespace

int colorbar_bucket(double height) {
  // A height of 80 gives 2.5, which rounds to 2 and so 64 rows; 112 gives 3.5, then 4 and 128
  // rows.
  const double rounded = core::round_half_even(height / 32.0);
  return std::max(64, static_cast<int>(32 * rounded));
}

int colorbar_bar_width(int bucket) { return std::max(12, static_cast<int>(bucket * 0.03)); }

int colorbar_label_scale(int bucket) { return std::clamp(bucket / 128, 1, 3); }

int colorbar_text_width(int bucket, const std::string& top, const std::string& bottom) {
  const int scale = colorbar_label_scale(bucket);
  const int chars = static_cast<int>(std::max(top.size(), bottom.size()));
  // Each character advances 6 * scale and the gap after the last is dropped: at scale 1 two
  // characters need 10 + 12 - 1 = 21 pixels.
  return std::min(40 * scale, 2 * kLabelMargin + std::max(0, 6 * scale * chars - scale));
}

std::string format_g3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

const Image& ColorbarCache::get(const std::string& cmap_name, double vmin, double vmax, double height) {
  const int bucket = colorbar_bucket(height);
  Key key{cmap_name, key_bits(vmin), key_bits(vmax), bucket};
  if (auto it = strips_.find(key); it != strips_.end()) return it->second;

  // An unknown name throws here, before anything is stored.
  const Colormap& cmap = Colormap::get(cmap_name);
  const int bar_w = colorbar_bar_width(bucket);
  const std::string top = format_g3(vmax), bottom = format_g3(vmin);
  Image strip(bar_w + colorbar_text_width(bucket, top, bottom), bucket, 3, 0);
  for (int r = 0; r < bucket; ++r) {
    const float pos = bucket > 1 ? 1.0f - static_cast<float>(r) / static_cast<float>(bucket - 1) : 1.0f;
    const Rgba c = cmap.at(pos);
    const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(c.r * 255.0), static_cast<std::uint8_t>(c.g * 255.0),
                                 static_cast<std::uint8_t>(c.b * 255.0)};
    for (int x = 0; x < bar_w; ++x)
      for (int ch = 0; ch < 3; ++ch) strip.at(x, r)[ch] = rgb[ch];
  }
  // The smallest strip (64 rows) holds both labels at their scale with a
  // margin above, between and below them.
  const int scale = colorbar_label_scale(bucket);
  draw_glyph_text(strip, bar_w + kLabelMargin, kLabelMargin, top, scale);
  draw_glyph_text(strip, bar_w + kLabelMargin, bucket - kLabelMargin - glyph_text_height(scale), bottom, scale);
  // Map nodes do not move, so references handed out earlier survive later insertions.
  return strips_.emplace(std::move(key), std::move(strip)).first->second;
}

}  // namespace qorv::viewer::interactive
