/*
 * Requests DPI awareness through whichever Windows entry point is found first, newest to oldest,
 * and works out the main window's starting rectangle. The geometry is plain integer arithmetic on
 * a screen size, so it needs no display.
 */
#include "qorv/viewer/dpi/high_dpi.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qorv::viewer::dpi {

void enable_high_dpi(const DpiOsCalls& os) {
  if (!os.is_windows) return;
  try {
    if (auto set_context = os.find_set_process_dpi_awareness_context()) {
      set_context(kPerMonitorAwareV2);
      return;
    }
    auto set_awareness = os.find_set_process_dpi_awareness();
    if (!set_awareness) return;  // absent: treated like a failed look-up
    if (set_awareness(kProcessPerMonitorDpiAware) == 0) return;
    if (auto set_aware = os.find_set_process_dpi_aware()) set_aware();
  } catch (...) {
    // Awareness is a nicety: a missing library or entry point changes nothing.
  }
}

// A default DpiOsCalls has is_windows false, so this returns before it reaches the empty finders.
void enable_high_dpi() { enable_high_dpi(DpiOsCalls{}); }

std::string RootGeometry::text() const { return fmt::format("{}x{}+{}+{}", width, height, left, top); }

RootGeometry initial_root_geometry(int sw, int sh) {
  RootGeometry g;
  // Fractions are cut, not rounded: a 1920x1080 screen gives 1689x885, placed at +115+97.
  g.width = std::min(1800, std::max(960, static_cast<int>(static_cast<double>(sw) * 0.88)));
  g.height = std::min(1200, std::max(640, static_cast<int>(static_cast<double>(sh) * 0.82)));
  // The floors of 960 and 640 can exceed a small screen; an 800-wide one brings the width back to
  // 800.
  g.width = std::min(g.width, sw);
  g.height = std::min(g.height, sh);
  g.left = std::max(0, (sw - g.width) / 2);
  g.top = std::max(0, (sh - g.height) / 2);
  g.min_width = std::min(960, sw);
  g.min_height = std::min(640, sh);
  return g;
}

}  // namespace qorv::viewer::dpi
