// The horizontal time slider over real POSIX-style seconds. Qt sliders hold
// integers, so positions are whole seconds from the range's start; setting
// a value from code clamps it and reports the change like a drag does.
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

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  double lo_ = 0.0, hi_ = 1.0;
};

}  // namespace qorv::viewer::interactive
