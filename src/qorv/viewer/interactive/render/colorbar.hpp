// The colorbar strip beside colormapped views (bar with the high end on top,
// black label column with the two bounds, the low one under the high one,
// never over it) and the viewer's cache of strips.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "qorv/viewer/interactive/render/image.hpp"

namespace qorv::viewer::interactive {

// Strip height for an image `height` rows high: max(64, 32 * round(height / 32)),
// halves to even.
int colorbar_bucket(double height);
// Bar width: max(12, trunc(bucket * 0.03)).
int colorbar_bar_width(int bucket);
// Label glyphs are drawn this many times their cell size: 1 up to a
// 255-row strip, 2 below 384 rows, 3 from there on, so the labels of a
// small frame stay small beside it.
int colorbar_label_scale(int bucket);
// Width of the black label column: the wider label with a margin on
// either side, at most 40 pixels per label scale (a six-character label;
// longer ones are cut at the strip's edge).
int colorbar_text_width(int bucket, const std::string& top, const std::string& bottom);
// printf's "%.3g".
std::string format_g3(double v);

class ColorbarCache {
 public:
  // The strip for these bounds and height bucket, drawn once and kept; the
  // returned image is never changed afterwards.
  const Image& get(const std::string& cmap_name, double vmin, double vmax, double height);
  std::size_t size() const { return strips_.size(); }

 private:
  // Bounds keyed by their bit patterns, NaN folded into one pattern, so
  // equal values share an entry and the map ordering stays valid.
  using Key = std::tuple<std::string, std::uint64_t, std::uint64_t, int>;
  std::map<Key, Image> strips_;
};

}  // namespace qorv::viewer::interactive
