/*
 * Builds the colour tables once, on the first lookup by name, and then answers each colour query
 * by a clipped index into the finished table.
 */
#include "qorv/viewer/interactive/render/colormap.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "qorv/core/errors.hpp"

namespace qorv::viewer::interactive {

struct ColormapFactory {
  // Evenly spaced anchor colours (0xRRGGBB), linearly blended into 256 entries.
  static Colormap make(const std::string& name, const std::vector<std::uint32_t>& anchors) {
    Colormap cm;
    cm.name_ = name;
    // Needs at least two anchors, since size() - 2 below is unsigned and would wrap.
    const double segments = static_cast<double>(anchors.size() - 1);
    for (int i = 0; i < 256; ++i) {
      const double pos = i / 255.0 * segments;
      // Nine anchors make 8 segments: entry 100 lies at 3.14, so 0.14 of the way from anchor 3 to
      // 4. Entry 255 lies at 8.0 and is held to k = 7 with f = 1, which gives the last anchor
      // without reading past it.
      const auto k = std::min(static_cast<std::size_t>(pos), anchors.size() - 2);
      const double f = pos - static_cast<double>(k);
      auto channel = [&](int shift) {
        const double lo = ((anchors[k] >> shift) & 0xFF) / 255.0;
        const double hi = ((anchors[k + 1] >> shift) & 0xFF) / 255.0;
        return lo + (hi - lo) * f;
      };
      cm.lut_[i] = Rgba{channel(16), channel(8), channel(0), 1.0};
    }
    return cm;
  }
};

const Colormap& Colormap::get(const std::string& name) {
  static const std::map<std::string, Colormap> maps{
      {"viridis", ColormapFactory::make("viridis", {0x440154, 0x472D7B, 0x3B528B, 0x2C728E, 0x21908C, 0x27AD81,
                                                    0x5DC863, 0xAADC32, 0xFDE725})},
      {"RdYlGn", ColormapFactory::make("RdYlGn", {0xA50026, 0xD73027, 0xF46D43, 0xFDAE61, 0xFEE08B, 0xFFFFBF,
                                                  0xD9EF8B, 0xA6D96A, 0x66BD63, 0x1A9850, 0x006837})},
  };
  auto it = maps.find(name);
  if (it == maps.end()) throw core::ValueError("'" + name + "' is not a known colormap name");
  return it->second;
}

Rgba Colormap::at(double x) const {
  // Tested first because NaN fails both comparisons below and would reach the integer cast, which
  // is undefined for it.
  if (std::isnan(x)) return Rgba{0, 0, 0, 0};
  const int idx = x <= 0.0 ? 0 : (x >= 1.0 ? 255 : std::min(255, static_cast<int>(x * 256.0)));
  return lut_[idx];
}

}  // namespace qorv::viewer::interactive
