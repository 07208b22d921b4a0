// The image canvas: a dark area showing the fitted frame image at its
// offset, the yellow selection rectangle, and mouse and size callbacks.
#pragma once

#include <functional>
#include <optional>

#include <QImage>
#include <QRect>
#include <QWidget>

namespace qorv::viewer::interactive {

class ImageCanvas : public QWidget {
 public:
  explicit ImageCanvas(QWidget* parent = nullptr);

  void set_image(const QImage& image, int x, int y);
  bool has_image() const { return !image_.isNull(); }
  const QImage& image() const { return image_; }
  QPoint image_pos() const { return pos_; }
  void set_rect(int x0, int y0, int x1, int y1);
  void clear_rect();
  bool has_rect() const { return rect_.has_value(); }
  // Deletes every item (image and rectangle).
  void clear_all();

  std::function<void(int, int)> on_press, on_drag, on_release;
  std::function<void()> on_resize;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QImage image_;
  QPoint pos_;
  std::optional<QRect> rect_;
};

}  // namespace qorv::viewer::interactive
