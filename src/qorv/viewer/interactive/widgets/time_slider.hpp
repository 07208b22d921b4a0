// The horizontal time slider over real POSIX-style seconds. The value is
// held as the real number it was set to, so a frame a fraction of a second
// from the next is its own position; the Qt slider's integer position only
// draws the handle, at the finest tick its range allows (a microsecond on a
// short axis). Setting a value from code clamps it and reports the change
// like a drag does.
// A left press first runs `on_press` (the viewer's jump to the pressed
// fraction), then drags: every move and the release set the value at the
// pointer's fraction of the whole width, the same mapping as the jump, so
// the handle stays under the pointer wherever the press landed.
// The arrow and page keys, Home, End and the wheel step from frame to
// frame (`on_step`), as the Prev and Next buttons do: a tick of the axis
// holds no frame, and frames stored at one instant share a value, which
// only a step tells apart.
#pragma once

#include <functional>

#include <QSlider>

namespace qorv::viewer::interactive {

class TimeSlider : public QSlider {
 public:
  explicit TimeSlider(QWidget* parent = nullptr);

  void set_range(double lo, double hi);
  double lo() const { return lo_; }
  double hi() const { return hi_; }
  double value_seconds() const;
  // Clamped into the range; `on_change` runs when the value moves.
  void set_value_seconds(double v);

  std::function<void(double)> on_change;
  std::function<void(int x)> on_press;
  // Frames to step, negative backwards (Home and End step past either end).
  std::function<void(int frames)> on_step;
  bool dragging() const { return dragging_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  void drag_to(double x);
  int position_of(double v) const;

  double lo_ = 0.0, hi_ = 1.0;
  double value_ = 0.0;
  double tick_ = 1.0;  // seconds per integer position
  bool dragging_ = false;
  int wheel_angle_ = 0;  // eighths of a degree not yet stepped
};

}  // namespace qorv::viewer::interactive
