#include "qorv/viewer/interactive/widgets/time_slider.hpp"

#include <algorithm>
#include <cmath>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "qorv/viewer/interactive/interaction/time_axis.hpp"

namespace qorv::viewer::interactive {

namespace {

// Integer positions a range is cut into at most; a QSlider holds an int.
constexpr double kMaxPositions = 1 << 30;
// Frames a page key steps, as a QSlider's page step is ten of its single steps.
constexpr int kPageFrames = 10;
// A step past either end, which stops there.
constexpr int kPastTheEnd = 1 << 30;
// A wheel notch in eighths of a degree.
constexpr int kNotch = 120;

}  // namespace

TimeSlider::TimeSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setRange(0, 1);
  setMinimumWidth(400);
  // Only a move of the Qt position itself (an accessibility action) lands
  // here; values set through set_value_seconds move it with signals held,
  // and the keys and the wheel step frames instead.
  connect(this, &QSlider::valueChanged, this, [this](int pos) {
    const double v = pos >= maximum() ? hi_ : std::min(lo_ + pos * tick_, hi_);
    if (v == value_) return;
    value_ = v;
    if (on_change) on_change(value_);
  });
}

void TimeSlider::set_range(double lo, double hi) {
  lo_ = lo;
  hi_ = std::max(lo, hi);
  tick_ = std::max(1e-6, (hi_ - lo_) / kMaxPositions);
  value_ = std::clamp(value_, lo_, hi_);
  QSignalBlocker block(this);
  setRange(0, static_cast<int>(std::llround((hi_ - lo_) / tick_)));
  setValue(position_of(value_));
}

int TimeSlider::position_of(double v) const {
  return static_cast<int>(std::clamp<long long>(std::llround((v - lo_) / tick_), 0, maximum()));
}

double TimeSlider::value_seconds() const { return value_; }

void TimeSlider::set_value_seconds(double v) {
  v = std::clamp(v, lo_, hi_);
  if (v == value_) return;
  value_ = v;
  {
    QSignalBlocker block(this);
    setValue(position_of(v));
  }
  if (on_change) on_change(value_);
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

void TimeSlider::keyPressEvent(QKeyEvent* e) {
  int frames = 0;
  switch (e->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up:
      frames = 1;
      break;
    case Qt::Key_Left:
    case Qt::Key_Down:
      frames = -1;
      break;
    case Qt::Key_PageUp:
      frames = kPageFrames;
      break;
    case Qt::Key_PageDown:
      frames = -kPageFrames;
      break;
    case Qt::Key_Home:
      frames = -kPastTheEnd;
      break;
    case Qt::Key_End:
      frames = kPastTheEnd;
      break;
    default:
      QSlider::keyPressEvent(e);
      return;
  }
  if (on_step) on_step(frames);
  e->accept();
}

void TimeSlider::wheelEvent(QWheelEvent* e) {
  const QPoint angle = e->angleDelta();
  wheel_angle_ += angle.y() != 0 ? angle.y() : angle.x();
  // One frame per notch (120 eighths of a degree); a fine-grained wheel
  // gathers its small deltas into notches.
  const int frames = wheel_angle_ / kNotch;
  wheel_angle_ -= frames * kNotch;
  if (frames != 0 && on_step) on_step(frames);
  e->accept();
}

void TimeSlider::drag_to(double x) {
  if (auto v = jump_value(x, width(), lo_, hi_)) set_value_seconds(*v);
}

}  // namespace qorv::viewer::interactive
