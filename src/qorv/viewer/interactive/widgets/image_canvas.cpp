/*
 * Holds one image with its offset and an optional rectangle, and paints from that state alone. The
 * setters store their values and call update(), after which Qt runs paintEvent, which draws the
 * image first so the rectangle stays on top. Left-button mouse events and resizes are passed on
 * through callbacks that may be left unset.
 */
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"

#include <QMouseEvent>
#include <QPainter>

namespace qorv::viewer::interactive {

ImageCanvas::ImageCanvas(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor("#202020"));
  setPalette(pal);
  setMinimumSize(1, 1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void ImageCanvas::set_image(const QImage& image, int x, int y) {
  image_ = image;
  pos_ = QPoint(x, y);
  update();
}

void ImageCanvas::set_rect(int x0, int y0, int x1, int y1) {
  // Dragging up or left gives the corners in reverse order; normalizing keeps width and height
  // from being negative.
  rect_ = QRect(QPoint(x0, y0), QPoint(x1, y1)).normalized();
  update();
}

void ImageCanvas::clear_rect() {
  rect_.reset();
  update();
}

void ImageCanvas::clear_all() {
  image_ = QImage();
  rect_.reset();
  update();
}

void ImageCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!image_.isNull()) p.drawImage(pos_, image_);
  if (rect_) {
    p.setPen(QPen(QColor("yellow"), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(*rect_);
  }
}

void ImageCanvas::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && on_press) on_press(e->position().x(), e->position().y());
}

void ImageCanvas::mouseMoveEvent(QMouseEvent* e) {
  // A move event names no single button, so the set of held buttons is tested instead.
  if ((e->buttons() & Qt::LeftButton) && on_drag) on_drag(e->position().x(), e->position().y());
}

void ImageCanvas::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && on_release) on_release(e->position().x(), e->position().y());
}

void ImageCanvas::resizeEvent(QResizeEvent*) {
  if (on_resize) on_resize();
}

}  // namespace qorv::viewer::interactive
