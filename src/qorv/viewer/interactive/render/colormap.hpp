// Named colormaps ("viridis", "RdYlGn"): 256-entry tables interpolated from
// each map's anchor colours, looked up like a plotting library's maps.
#pragma once

#include <array>
#include <string>

namespace qorv::viewer::interactive {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};

class Colormap {
 public:
  // ValueError for a name that is no known colormap.
  static const Colormap& get(const std::string& name);
  // Colour at x in [0, 1] (clipped); NaN gives transparent black.
  Rgba at(double x) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::array<Rgba, 256> lut_{};
  friend struct ColormapFactory;
};

}  // namespace qorv::viewer::interactive
