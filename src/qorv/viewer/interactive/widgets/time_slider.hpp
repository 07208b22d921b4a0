// The horizontal time slider over real POSIX-style seconds. Qt sliders hold
// integers, so positions are whole seconds from the range's start; setting
// a value from code clamps it and reports the change like a drag does.
// A left press first runs `on_press` (the viewer's jump to the pressed
// fraction), then drags: every move and the release set the value at the
// pointer's fraction of the whole width, the same mapping as the jump, so
// the handle stays under the pointer wherever the press landed.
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
  bool dragging() const { return dragging_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void drag_to(double x);

  double lo_ = 0.0, hi_ = 1.0;
  bool dragging_ = false;
};

}  // namespace qorv::viewer::interactive
