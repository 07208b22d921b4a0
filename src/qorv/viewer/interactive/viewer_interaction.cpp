// Region selection, pixel picking, the pixel time series and its settings.
#include <iostream>

#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/format/meta.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/viewer/interactive/series/pixel_series.hpp"
#include "qorv/viewer/interactive/series/single_model_query.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"
#include "qorv/viewer/interactive/widgets/series_window.hpp"
#include "qorv/viewer/interactive/widgets/task_runner.hpp"
#include "qorv/viewer/interactive/widgets/ui_services.hpp"

namespace qorv::viewer::interactive {

// Turns mouse and button input into a cropped view or a pixel's time series. In crop mode a press,
// drag and release end in a new cropped_region and a redraw; in time series mode a press goes
// through pick_pixel to popup_trend_window. That method computes the series in a task and opens
// the window from the task's completion callback. The settings dialog writes res_var,
// smooth_method and ts_band_var, which the popup reads later.
void QORVInteractiveViewer::_sync_crop_btn() {
  crop_btn->setText(QString::fromUtf8(crop_mode ? "✂ Stop Selecting" : "✂ Select Region"));
}

void QORVInteractiveViewer::toggle_crop_mode() {
  crop_mode = !crop_mode;
  _sync_crop_btn();
  if (!crop_mode) main_canvas->clear_rect();
}

void QORVInteractiveViewer::toggle_ts_mode() {
  ts_mode = !ts_mode;
  if (ts_mode) {
    // on_canvas_press tests crop_mode first, so a crop mode left on would take the presses meant
    // for picking pixels. The button is disabled below for the same reason, until the time series
    // mode ends.
    if (crop_mode) {
      crop_mode = false;
      main_canvas->clear_rect();
      _sync_crop_btn();
    }
    main_canvas->setCursor(Qt::CrossCursor);
    ts_btn->setText(QString::fromUtf8("📈 Exit Time Series"));
    crop_btn->setEnabled(false);
  } else {
    main_canvas->unsetCursor();
    ts_btn->setText(QString::fromUtf8("📈 Time Series"));
    crop_btn->setEnabled(true);
  }
}

void QORVInteractiveViewer::reset_to_full_image() {
  // Without a region the whole frame is already the view, and rendering it again would gain
  // nothing.
  if (!cropped_region) return;
  cropped_region.reset();
  main_canvas->clear_rect();
  render_image_fast();
}

void QORVInteractiveViewer::on_canvas_press(int x, int y) {
  if (crop_mode) {
    crop_start = std::make_pair(x, y);
  } else if (ts_mode) {
    on_click_canvas(x, y);
  }
}

void QORVInteractiveViewer::on_canvas_drag(int x, int y) {
  if (!crop_mode || !crop_start) return;
  main_canvas->set_rect(crop_start->first, crop_start->second, x, y);
}

void QORVInteractiveViewer::on_canvas_release(int x, int y) {
  if (!crop_mode || !crop_start) return;
  // Mapping the drag to frame pixels needs the picture on the canvas: fit says where it was drawn,
  // and last_render which extent it covers and at what size.
  if (!cached_pil_img || !last_render) {
    return;
  }
  const CropResult r = map_crop(crop_start->first, crop_start->second, x, y, fit, *last_render, W, H);
  // Tested before the region, so that a drag too small to count ends quietly, without the message
  // below. The region and the view stay as they were.
  if (r.too_small) return;
  if (!r.region) {
    std::cout << "Invalid crop region." << std::endl;
    return;
  }
  cropped_region = r.region;
  render_image_fast();
  main_canvas->clear_rect();
}

void QORVInteractiveViewer::on_click_canvas(int x, int y) {
  if (!is_loaded) return;
  // last_render goes in as an optional, so a click before the first drawing needs no check of its
  // own here; no pick means no popup.
  const auto pick = pick_pixel(x, y, fit, last_render, W, H);
  if (!pick) return;
  std::cout << "Clicked Pixel: " << pick->row << ", " << pick->col << std::endl;
  popup_trend_window(pick->row, pick->col);
}

core::NdArray<float> QORVInteractiveViewer::_query_pixel_series(const std::vector<float>& spatial_vec,
                                                                const std::vector<double>& t_list) {
  if (!reader) throw core::RuntimeError("Model not loaded.");
  return query_pixel_series(*reader, spatial_vec, t_list, format::log_flag_of(meta));
}

void QORVInteractiveViewer::popup_trend_window(std::int64_t row, std::int64_t col) {
  if (!reader) return;
  // The plot places every value at its date.
  if (obs_datetimes.empty()) {
    ui_->warning(root, "Time Series", "The frames of this container carry no dates: there is no time series to plot.");
    return;
  }
  const double step_days = parse_step_days(res_var);
  // The task fills this and the completion callback reads it. Both lambdas hold a share, so it
  // outlives this function, which returns once the task is started.
  auto data = std::make_shared<TrendData>();
  data->row = row;
  data->col = col;
  data->step_days = step_days;
  data->obs_dates = obs_datetimes;
  const core::DateTime start = _stored_iso_json(meta.at("global_start_date"));
  const core::DateTime end = _stored_iso_json(meta.at("global_end_date"));
  // The settings are copied before the task starts, so changing them in the dialog does not reach
  // a series that is already being computed.
  const bool masking = apply_mask && reader->mask_vol();
  const std::string smoothing = smooth_method;
  const std::vector<double> obs = obs_seconds();
  // The task works on this plain pointer, so the reader must not be replaced while it runs.
  // load_model keeps to that by turning away a new container while tasks_ is busy.
  FrameSource* source = reader.get();
  // A single model with a network is evaluated directly at the pixel's
  // network input; every other source (the bridge, which has no common input
  // space, or a native single-chunk reader) answers through its own reads.
  const reader::QORVReader* single = source->single_chunk_reader();
  const bool network = !source->is_composite() && single != nullptr && single->network() != nullptr;
  std::vector<float> spatial_vec;
  bool use_log = false;
  if (network) {
    spatial_vec = single_model_spatial_vec(source->dataset_meta(), meta.value("transform", core::Json()), row, col);
    use_log = format::log_flag_of(meta);
  }
  // Captures both limits by value, because it is copied into the task and called after this
  // function's locals are gone.
  auto normalised = [start, end](const std::vector<core::DateTime>& dates) {
    std::vector<double> t;
    for (const auto& d : dates) t.push_back(utils::normalize_time(d, start, end));
    return t;
  };
  tasks_->start(
      "Decoding the pixel's series",
      [=](TaskControl& control) {
        core::NdArray<float> series =
            network ? query_pixel_series(*source, spatial_vec, normalised(data->obs_dates), use_log)
                    : source->reconstruct_pixel_series(row, col);
        // Gives a series of one band its band axis, since the masking below reads shape(1). Twelve
        // values of shape {12} become {12, 1}.
        if (series.ndim() == 1) series = core::NdArray<float>({series.shape(0), 1}, series.clone().storage());
        if (masking) {
          // NaN is written into a copy, which keeps the writes off any storage the series shares
          // with the source.
          series = series.clone();
          const auto mask = source->get_pixel_mask_series(row, col);
          const std::int64_t c = series.shape(1);
          // Runs to the shorter of series and mask, so a difference in length cannot lead past
          // either end. A set mask entry blanks the whole date: with 3 bands, t = 2 writes
          // elements 6, 7 and 8.
          for (std::int64_t t = 0; t < std::min(series.shape(0), mask.size()); ++t)
            if (mask.data()[t])
              for (std::int64_t b = 0; b < c; ++b) series.data()[t * c + b] = NAN;
        }
        data->vals_obs = series;
        // Written as a negation so that NaN also ends here, together with zero and negative steps.
        // The window then has the values at the observation dates only, and vals_dense stays
        // empty.
        if (!(step_days > 0) || data->obs_dates.empty()) return;
        SeriesGrid grid = build_series_grid(data->obs_dates, step_days);
        data->dense_dates = std::move(grid.dates);
        // The window's title shows the step the grid was built with.
        if (grid.widened_step) data->step_days = *grid.widened_step;
        std::vector<core::DateTime> eval_dates;
        for (const auto& d : data->dense_dates) {
          // Each dense date becomes three neighbouring entries, the day before, the day itself and
          // the day after: 5 March gives 4, 5 and 6 March. Ten dates thus cost thirty evaluations,
          // and simple_smooth below gets them in this order.
          if (smoothing == "Simple") {
            for (int k : {-1, 0, 1})
              eval_dates.push_back(core::DateTime{d.local + std::chrono::hours(24 * k), d.offset});
          } else {
            eval_dates.push_back(d);
          }
        }
        const std::vector<double> t_norms = normalised(eval_dates);
        // The task function looks at the cancel flag only here, ahead of the dense evaluation. A
        // cancel that comes later does not cut short the work below.
        if (control.cancelled) return;
        core::NdArray<float> dense;
        if (network) {
          dense = query_pixel_series(*source, spatial_vec, t_norms, use_log);
        } else {
          // Each date at its own time; its nearest observation tells a
          // container cut in time which segment serves it.
          std::vector<std::int64_t> t_idx;
          for (const auto& d : eval_dates) t_idx.push_back(nearest_index(obs, to_seconds(d)));
          dense = source->pixel_values_at(row, col, t_norms, t_idx);
        }
        if (smoothing == "Simple") dense = simple_smooth(dense);
        if (smoothing == "Savitzky-Golay") dense = savgol_5_2(dense);
        data->vals_dense = dense;
      },
      [this, data](std::exception_ptr error) {
        guarded("Error", [&] {
          // An error from the task is thrown again inside guarded, which handles it under the
          // title given above. The last_trend members are then left untouched.
          if (error) std::rethrow_exception(error);
          last_trend_data = data;
          // The band and the current date are read now, not at the click, so a change made while
          // the task ran shows in the window.
          last_trend_window = open_trend_window(root, *data, ts_band_var, C,
                                                show_current_time_on_ts ? current_dt : std::nullopt);
        });
      });
}

void QORVInteractiveViewer::show_timeseries_settings_dialog() {
  auto* dialog = new QDialog(root);
  // Qt deletes the dialog and its child widgets when it closes. The connections below name the
  // dialog as their context, so they end with it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("TimeSeries Settings");
  dialog->setModal(true);
  auto* v = new QVBoxLayout(dialog);
  v->addWidget(new QLabel("Time Series Resolution:"));
  // Each row packs its widgets from the left, so a field stands next to its
  // label however wide the dialog is.
  auto row = [&](std::initializer_list<QWidget*> widgets) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(10, 5, 10, 5);
    for (QWidget* w : widgets) r->addWidget(w);
    r->addStretch(1);
    v->addLayout(r);
  };
  auto* res = new QLineEdit(QString::fromStdString(res_var));
  res->setObjectName("res");
  res->setFixedWidth(res->fontMetrics().horizontalAdvance(QString(10, '0')) + 12);
  // Each edit goes into res_var as it is typed. The text stays unparsed here; popup_trend_window
  // runs it through parse_step_days at the next pick.
  QObject::connect(res, &QLineEdit::textChanged, dialog, [this](const QString& t) { res_var = t.toStdString(); });
  row({new QLabel("Res (Days):"), res, new QLabel("(0 = Original observation dates)")});
  auto* smooth = new QComboBox;
  smooth->setObjectName("smooth");
  smooth->addItems({"None", "Simple", "Savitzky-Golay"});
  smooth->setMinimumContentsLength(15);
  // Set before the connection is made, so filling in the present choice does not count as a change
  // by the user.
  smooth->setCurrentText(QString::fromStdString(smooth_method));
  QObject::connect(smooth, &QComboBox::currentTextChanged, dialog,
                   [this](const QString& t) { smooth_method = t.toStdString(); });
  row({new QLabel("Smooth:"), smooth});
  // Goes back to ALL at each opening, in step with the box below, where the first item added
  // becomes the current one. A band chosen earlier is not carried over, and with another container
  // it might not exist.
  ts_band_var = "ALL";
  auto* band = new QComboBox;
  band->setObjectName("band");
  band->addItem("ALL");
  // The labels count from 1, while band indices elsewhere count from 0: C = 3 gives Band 1 to Band
  // 3.
  for (std::int64_t b = 1; b <= C; ++b) band->addItem(QString("Band %1").arg(b));
  band->setMinimumContentsLength(15);
  QObject::connect(band, &QComboBox::currentTextChanged, dialog,
                   [this](const QString& t) { ts_band_var = t.toStdString(); });
  row({new QLabel("TS Band:"), band});
  auto* help = new QLabel(
      "TimeSeries Settings:\n\n• Res (Days): Time interval for time series reconstruction.\n"
      "  0 = use original observation dates only.\n\n• Smooth: Smoothing method for time series.\n"
      "  - None: No smoothing\n  - Simple: Moving average\n  - Savitzky-Golay: Polynomial smoothing\n\n"
      "• TS Band: Band to display in time series chart.");
  help->setFont(QFont("Arial", 9));
  help->setFrameShape(QFrame::StyledPanel);
  v->addWidget(help);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (const char* text : {"Apply", "Cancel"}) {
    auto* b = new QPushButton(text);
    QObject::connect(b, &QPushButton::clicked, dialog, &QDialog::close);
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  v->addLayout(buttons);
  // show() returns at once, even for a modal dialog, so there is no result to wait for here; the
  // connections above deliver the choices.
  dialog->show();
  last_dialog = dialog;
}

}  // namespace qorv::viewer::interactive
