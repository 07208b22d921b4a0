// High-density display set-up of the viewer: asking Windows for the best
// DPI-awareness mode (a no-op elsewhere) and the main window's initial,
// screen-aware size, position and minimum size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

namespace qorv::viewer::dpi {

// The operating-system calls behind enable_high_dpi, looked up by name at
// run time. A finder throws when its library cannot be loaded; it returns
// an empty function when the library lacks the entry point.
struct DpiOsCalls {
  bool is_windows = false;
  std::function<std::function<long(std::intptr_t)>()> find_set_process_dpi_awareness_context;  // user32
  std::function<std::function<long(int)>()> find_set_process_dpi_awareness;                   // shcore
  std::function<std::function<long()>()> find_set_process_dpi_aware;                          // user32
};

// Per-monitor-v2 context, per-monitor process awareness.
inline constexpr std::intptr_t kPerMonitorAwareV2 = -4;
inline constexpr int kProcessPerMonitorDpiAware = 2;

// Context call when present; else the shcore call, then the legacy call
// when that did not return 0. Any failure ends it silently.
void enable_high_dpi(const DpiOsCalls& os);
// This process's platform: nothing to do outside Windows.
void enable_high_dpi();

struct RootGeometry {
  int width = 0, height = 0, left = 0, top = 0;
  int min_width = 0, min_height = 0;
  // "WxH+L+T"
  std::string text() const;
};
RootGeometry initial_root_geometry(int screen_width, int screen_height);

// Sizes, centres and bounds the main window on its screen.
void configure_root(QWidget& root);

}  // namespace qorv::viewer::dpi
