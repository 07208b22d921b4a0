// The Qt side of the main window's initial geometry. Qt 6 scales fonts and
// distances by the screen's density itself, so only size and place are set.
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "qorv/viewer/dpi/high_dpi.hpp"

namespace qorv::viewer::dpi {

void configure_root(QWidget& root) {
  QScreen* screen = root.screen() ? root.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect avail = screen->geometry();
  const RootGeometry g = initial_root_geometry(avail.width(), avail.height());
  root.resize(g.width, g.height);
  root.move(avail.left() + g.left, avail.top() + g.top);
  root.setMinimumSize(g.min_width, g.min_height);
}

}  // namespace qorv::viewer::dpi
