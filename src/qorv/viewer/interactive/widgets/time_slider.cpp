#include "qorv/viewer/interactive/widgets/time_slider.hpp"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>

#include "qorv/viewer/interactive/interaction/time_axis.hpp"

namespace qorv::viewer::interactive {

TimeSlider::TimeSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setRange(0, 1);
  setMinimumWidth(400);
  connect(this, &QSlider::valueChanged, this, [this](int) {
    if (on_change) on_change(value_seconds());
  });
}

void TimeSlider::set_range(double lo, double hi) {
  lo_ = lo;
  hi_ = std::max(lo, hi);
  const double span = std::min(hi_ - lo_, 2.0e9);
  QSignalBlocker block(this);
  setRange(0, static_cast<int>(std::llround(span)));
}

double TimeSlider::value_seconds() const {
  if (value() >= maximum()) return hi_;
  return lo_ + value();
}

void TimeSlider::set_value_seconds(double v) {
  v = std::clamp(v, lo_, hi_);
  const int pos = static_cast<int>(std::llround(v - lo_));
  if (pos == value()) {
    if (on_change && value_seconds() != v) on_change(v);
    return;
  }
  setValue(pos);
}

void TimeSlider::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QSlider::mousePressEvent(e);
    return;
  }
  if (on_press) on_press(static_cast<int>(e->position().x()));
  dragging_ = true;
  setSliderDown(true);
  e->accept();
}

void TimeSlider::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) {
    QSlider::mouseMoveEvent(e);
    return;
  }
  drag_to(e->position().x());
  e->accept();
}

void TimeSlider::mouseReleaseEvent(QMouseEvent* e) {
  if (!dragging_ || e->button() != Qt::LeftButton) {
    QSlider::mouseReleaseEvent(e);
    return;
  }
  drag_to(e->position().x());
  dragging_ = false;
  setSliderDown(false);
  e->accept();
}

void TimeSlider::drag_to(double x) {
  if (auto v = jump_value(x, width(), lo_, hi_)) set_value_seconds(*v);
}

}  // namespace qorv::viewer::interactive
