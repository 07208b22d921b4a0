/*
 * Builds a chart window for one pixel and shows it at once. open_trend_window walks the chosen
 * bands, hands each band's column of the value array to the line and point helpers, and gathers
 * the observed values for the y range. The dates then give the x range, which month_ticks turns
 * into labels. Every x coordinate is in milliseconds since the epoch, so series, ticks and axis
 * limits must all use that unit. The axes are added to the chart before any series, because a
 * series can only attach to an axis its chart already holds.
 */
#include "qorv/viewer/interactive/widgets/series_window.hpp"

#include <cmath>

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QCategoryAxis>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTimeZone>
#include <QValueAxis>
#include <QVBoxLayout>
#include <QWidget>

#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/viewer/interactive/series/pixel_series.hpp"

namespace qorv::viewer::interactive {

namespace {

// An unlisted letter is drawn in black.
QColor series_color(char c) {
  switch (c) {
    case 'r': return QColor(214, 39, 40);
    case 'g': return QColor(44, 160, 44);
    case 'b': return QColor(31, 119, 180);
    case 'c': return QColor(23, 190, 207);
    case 'm': return QColor(227, 119, 194);
    case 'y': return QColor(188, 189, 34);
    default: return QColor(0, 0, 0);
  }
}

// Rounds to the nearest whole millisecond instead of truncating: 0.0126 s becomes 13, not 12.
qint64 msecs(const core::DateTime& d) { return static_cast<qint64>(std::llround(to_seconds(d) * 1000.0)); }

// Lines break at NaN: one series per unbroken run, the legend names the first.
void add_broken_line(QChart* chart, QAbstractAxis* x, QValueAxis* y, const std::vector<core::DateTime>& dates,
                     const float* v, std::int64_t stride, const QColor& color, double width, double opacity,
                     const QString& name) {
  // Null means that the next valid value opens a new series.
  QLineSeries* current = nullptr;
  bool named = false;
  QColor c = color;
  c.setAlphaF(opacity);
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // The caller has already moved v to the band's column, so stepping by the stride stays in that
    // band: with 3 bands, band 1 at date 2 is element 1 + 2 * 3 = 7 of the array.
    const float value = v[static_cast<std::int64_t>(i) * stride];
    if (std::isnan(value)) {
      current = nullptr;
      continue;
    }
    if (!current) {
      current = new QLineSeries;
      current->setPen(QPen(c, width));
      // The series must be in the chart before its axes are attached, and its legend marker exists
      // only from here on.
      chart->addSeries(current);
      current->attachAxis(x);
      current->attachAxis(y);
      if (!named) {
        current->setName(name);
        named = true;
      } else {
        // Later runs of the same line would otherwise each add an entry to the legend.
        for (auto* m : chart->legend()->markers(current)) m->setVisible(false);
      }
    }
    current->append(static_cast<double>(msecs(dates[i])), value);
  }
}

void add_points(QChart* chart, QAbstractAxis* x, QValueAxis* y, const std::vector<core::DateTime>& dates,
                const float* v, std::int64_t stride, const QColor& color, double size, const QColor& edge,
                const QString& name) {
  auto* s = new QScatterSeries;
  s->setName(name);
  s->setMarkerSize(size * 2);
  s->setColor(color);
  s->setBorderColor(edge);
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const float value = v[static_cast<std::int64_t>(i) * stride];
    // NaN values are left out, but the series is added below even when it has no points, so it is
    // always the chart's last one on return.
    if (!std::isnan(value)) s->append(static_cast<double>(msecs(dates[i])), value);
  }
  chart->addSeries(s);
  s->attachAxis(x);
  s->attachAxis(y);
}

// Index of a month counted from year 0, and back to its first day (UTC).
int month_index(const QDate& d) { return d.year() * 12 + d.month() - 1; }
// March 2024 is 2024 * 12 + 2 = 24290; back again, 24290 / 12 = 2024 with remainder 2, which is
// month 3.
QDateTime month_start(int index) { return QDateTime(QDate(index / 12, index % 12 + 1, 1), QTime(0, 0), QTimeZone::utc()); }

}  // namespace

std::vector<DateTick> month_ticks(double lo_ms, double hi_ms, int max_ticks) {
  // Rounding the start up and the end down keeps both whole milliseconds inside the range.
  const QDate lo = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::ceil(lo_ms)), QTimeZone::utc()).date();
  const QDate hi = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(hi_ms)), QTimeZone::utc()).date();
  int first = month_index(lo);
  // A range that starts after the first of its month must begin with the next month, or the tick
  // would fall left of the axis.
  if (static_cast<double>(month_start(first).toMSecsSinceEpoch()) < lo_ms) ++first;
  const int last = month_index(hi);
  std::vector<DateTick> ticks;
  // For 5 to 20 March, first has moved on to April while last is still March.
  if (first > last) {  // no first of a month in the range: its month, once
    ticks.push_back({lo_ms, lo.toString("yyyy-MM").toStdString()});
    return ticks;
  }
  int step = 1;
  for (const int s : {1, 2, 3, 4, 6, 12, 24, 60, 120, 240, 600, 1200}) {
    step = s;
    // Takes the smallest step that fits; if none does, the largest stays. With last - first = 30
    // and 8 ticks allowed, steps 1, 2 and 3 give 31, 16 and 11, and step 4 gives 30 / 4 + 1 = 8.
    if ((last - first) / s + 1 <= max_ticks) break;
  }
  // Starts at the first multiple of step not below first, so ticks stay on the same calendar
  // months whatever the range: from 24290 with step 4 it is 24292, May 2024. Steps that divide 12
  // therefore always include January.
  for (int m = (first + step - 1) / step * step; m <= last; m += step) {
    const QDateTime at = month_start(m);
    ticks.push_back({static_cast<double>(at.toMSecsSinceEpoch()), at.toString("yyyy-MM").toStdString()});
  }
  return ticks;
}

QWidget* open_trend_window(QWidget* parent, const TrendData& d, const std::string& band_choice, std::int64_t n_bands,
                           const std::optional<core::DateTime>& current_line) {
  auto* window = new QWidget(parent, Qt::Window);
  // Closing the window deletes it, so the returned pointer is valid only until then.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QString::fromStdString(trend_window_title(d.step_days, d.row, d.col)));
  window->resize(900, 500);
  auto* chart = new QChart;
  chart->setTitle(QString::fromStdString("Time Series: Pixel (" + std::to_string(d.row) + ", " + std::to_string(d.col) + ")"));
  QFont title_font = chart->titleFont();
  title_font.setPointSize(16);
  title_font.setBold(true);
  chart->setTitleFont(title_font);
  // Labels on the first day of calendar months, each month once.
  auto* x = new QCategoryAxis;
  // Categories are appended by their end value, so the label has to sit on that value and not in
  // the middle of the category.
  x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  x->setGridLinePen(QPen(QColor(0, 0, 0, 64), 1, Qt::DashLine));
  auto* y = new QValueAxis;
  y->setTitleText("Reflectance / Value");
  y->setGridLinePen(QPen(QColor(0, 0, 0, 64), 1, Qt::DashLine));
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);

  // The default step of -1 means no fitted curve; the observations are then joined by a line
  // themselves.
  const bool interp = d.step_days > 0;
  // An array with a single dimension counts as one band.
  const std::int64_t c = d.vals_obs.ndim() > 1 ? d.vals_obs.shape(1) : 1;
  std::vector<float> plotted;
  for (const auto& band : select_plot_bands(band_choice, n_bands)) {
    if (band.band >= c) continue;
    const float* obs = d.vals_obs.data() + band.band;
    // Only observed values feed the y range, NaN entries included; the fitted curve does not widen
    // it.
    for (std::size_t i = 0; i < d.obs_dates.size(); ++i) plotted.push_back(obs[static_cast<std::int64_t>(i) * c]);
    const QColor color = series_color(band.color);
    const QString label = QString::fromStdString(band.label);
    if (interp) {
      if (d.vals_dense) {
        const std::int64_t dc = d.vals_dense->shape(1);
        add_broken_line(chart, x, y, d.dense_dates, d.vals_dense->data() + band.band, dc, color, 1.5, 0.6,
                        label + " Fit");
      }
      add_points(chart, x, y, d.obs_dates, obs, c, color, 6, Qt::white, label + " Obs");
    } else {
      add_broken_line(chart, x, y, d.obs_dates, obs, c, color, 1.2, 0.9, label + " Obs");
      add_points(chart, x, y, d.obs_dates, obs, c, color, 4, color, "");
      // Relies on add_points having just added its series last; the line above it already stands
      // for the band in the legend.
      for (auto* m : chart->legend()->markers(chart->series().back())) m->setVisible(false);
    }
  }
  const auto [lo, hi] = plot_value_range(plotted);
  y->setRange(lo, hi);
  std::vector<qint64> xs;
  for (const auto& dt : d.obs_dates) xs.push_back(msecs(dt));
  for (const auto& dt : d.dense_dates) xs.push_back(msecs(dt));
  // Drawn after the y range is known, since the line spans it from bottom to top. Its date also
  // joins xs, so the x range always reaches it.
  if (current_line) {
    auto* line = new QLineSeries;
    line->setName("Current Date");
    QPen pen(QColor(0, 0, 0, 204), 1.5, Qt::DashLine);
    line->setPen(pen);
    line->append(static_cast<double>(msecs(*current_line)), lo);
    line->append(static_cast<double>(msecs(*current_line)), hi);
    chart->addSeries(line);
    line->attachAxis(x);
    line->attachAxis(y);
    xs.push_back(msecs(*current_line));
  }
  if (!xs.empty()) {
    auto [mn, mx] = std::minmax_element(xs.begin(), xs.end());
    // Pads each side by a twentieth of the span, but at least one day: 100 days get 5 on either
    // side, and a single date still gets a range that is not empty.
    const qint64 pad = std::max<qint64>((*mx - *mn) / 20, 86400000);
    const double lo_ms = static_cast<double>(*mn - pad), hi_ms = static_cast<double>(*mx + pad);
    // The start value has to be set while the axis has no categories; the ticks then follow in
    // ascending order, as append requires.
    x->setStartValue(lo_ms);
    for (const DateTick& t : month_ticks(lo_ms, hi_ms)) x->append(QString::fromStdString(t.label), t.msecs);
    x->setRange(lo_ms, hi_ms);
  }
  x->setLabelsAngle(-30);
  chart->legend()->setAlignment(Qt::AlignTop);
  // The view takes ownership of the chart, and the window owns the view, so all of it goes when
  // the window closes.
  auto* view = new QChartView(chart, window);
  view->setRenderHint(QPainter::Antialiasing);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  window->show();
  return window;
}

}  // namespace qorv::viewer::interactive
