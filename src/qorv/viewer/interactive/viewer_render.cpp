// Drawing the current frame and the handlers that change how it looks or
// which date it shows.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <QImage>
#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>

#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/exports/external_mask.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/viewer/interactive/render/frame_renderer.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"
#include "qorv/viewer/interactive/widgets/time_slider.hpp"
#include "qorv/viewer/interactive/widgets/ui_services.hpp"

namespace qorv::viewer::interactive {

// Maps the slider to a frame and a date, and draws that frame. on_slider_change sets
// current_frame, current_dt and the label, then calls render_image_fast, which plans the view,
// renders it and hands the picture to the canvas. Handlers that change the look go through
// redraw_current, which voids last_rendered_ts so that an unchanged slider value is drawn again.
// Slider values are seconds where there are dates enough for the frames and frame numbers
// otherwise, as slider_over_time decides for the stops and for on_slider_change alike.
std::vector<double> QORVInteractiveViewer::obs_seconds() const {
  std::vector<double> out;
  for (const auto& d : obs_datetimes) out.push_back(to_seconds(d));
  return out;
}

// One missing date is enough to go by position: 10 frames with 9 dates give false. No dates at all
// also give false, even when there are no frames.
bool QORVInteractiveViewer::slider_over_time() const {
  return !obs_datetimes.empty() && static_cast<std::int64_t>(obs_datetimes.size()) >= frame_count();
}

std::vector<double> QORVInteractiveViewer::slider_stops() const {
  const std::int64_t n = frame_count();
  std::vector<double> out;
  if (slider_over_time()) {
    out = obs_seconds();
    // Dates beyond the last frame are cut off, so that no stop stands for a frame that does not
    // exist: 12 dates for 10 frames leave 10 stops.
    if (n > 0 && static_cast<std::int64_t>(out.size()) > n) out.resize(static_cast<std::size_t>(n));
    return out;
  }
  for (std::int64_t k = 0; k < n; ++k) out.push_back(static_cast<double>(k));
  return out;
}

// Gives 0 when shape is missing, empty or no array, as with the empty meta after a reset.
// slider_stops is then empty as well.
std::int64_t QORVInteractiveViewer::frame_count() const {
  const core::Json* shape = core::find(meta, "shape");
  return shape != nullptr && shape->is_array() && !shape->empty() ? core::to_int(shape->at(0)) : 0;
}

std::int64_t QORVInteractiveViewer::shown_frame() const {
  // The chosen frame comes before the date, because frames of one instant cannot be told apart by
  // their date. The nearest observation is only the fallback, and frame 0 the last resort.
  if (current_frame) return *current_frame;
  return current_dt ? nearest_obs(*current_dt) : 0;
}

std::int64_t QORVInteractiveViewer::nearest_obs(const core::DateTime& dt) const {
  return nearest_index(obs_seconds(), to_seconds(dt));
}

// Fills in what does not depend on the moment shown; the caller adds current_dt and frame. The
// overview and the external mask are passed as pointers to the viewer's own members, so a request
// must be used before either is replaced.
RenderRequest QORVInteractiveViewer::render_request() const {
  return {.obs_seconds = obs_seconds(),
          .cropped_region = cropped_region,
          .overview = _overview ? &*_overview : nullptr,
          .apply_mask = apply_mask,
          .has_mask = has_mask,
          .external_mask = external_mask_bool ? &*external_mask_bool : nullptr,
          .display_mode = display_mode,
          .composite = {.bands_idx = bands_idx, .show_colorbar = show_colorbar},
          .W = W,
          .H = H,
          .max_render_dim = max_render_dim};
}

void QORVInteractiveViewer::render_image_fast() {
  // One of the two is enough: a frame without a date is shown with current_dt unset and
  // current_frame set.
  if (!is_loaded || !reader || (!current_dt && !current_frame)) return;
  RenderRequest rq = render_request();
  rq.current_dt = current_dt;
  rq.frame = current_frame;
  const RenderPlan plan = plan_render(W, H, cropped_region, max_render_dim);
  // Kept for map_crop and pick_pixel, which use it together with fit to turn canvas positions into
  // frame pixels.
  last_render = RenderFrame{plan.extent, plan.render_w, plan.render_h};
  RenderResult result = render_view(*reader, rq, stretch, _cbar_cache);
  cached_pil_img = result.image;
  display_cropped_image(result.image);
  tell_device_fallback();
}

void QORVInteractiveViewer::tell_device_fallback() {
  if (device_fallback_told || !reader) return;
  const std::optional<std::string> why = reader->device_fallback_reason();
  if (!why) return;
  // Set before the warning is shown, so a redraw that happens while it is open does not raise a
  // second one. It is also set when the default mode ends here without a message.
  device_fallback_told = true;
  device = "cpu";
  // The default mode is a wish for the GPU that a machine without one
  // serves on the CPU as a matter of course; a GPU mode chosen otherwise is
  // told that it did not get its device.
  const std::string chosen = reader->mode();
  if (chosen == _viewer_default_mode()) return;
  set_mode_var("native_cpu");
  const std::string text =
      "Mode " + chosen + " cannot decode this container here (" + *why + "); it is read with native_cpu.";
  std::cout << "[viewer] " << text << std::endl;
  ui_->warning(root, "Mode", text);
}

void QORVInteractiveViewer::display_cropped_image(const Image& img) {
  const ImageFit f = fit_image(main_canvas->width(), main_canvas->height(), img.width, img.height);
  const Image scaled = resize_bilinear(img, f.draw_w, f.draw_h);
  const Image rgb = scaled.to_rgb();
  // This QImage only points at the pixels in rgb, which go away when the method returns, so the
  // canvas gets a deep copy. The row length is passed because QImage otherwise expects rows padded
  // to 4 bytes: 5 pixels take 15 bytes here, not 16.
  QImage q(rgb.pixels.data(), rgb.width, rgb.height, rgb.width * 3, QImage::Format_RGB888);
  main_canvas->set_image(q.copy(), f.offset_x, f.offset_y);
  fit = f;
}

void QORVInteractiveViewer::_on_stretch_changed() {
  if (!is_loaded) return;
  stretch.clear();
  redraw_current();
}

void QORVInteractiveViewer::_on_apply_mask_changed() {
  if (!is_loaded) return;
  stretch.clear();
  redraw_current();
}

void QORVInteractiveViewer::_on_disp() {
  const std::string label = _disp_combo->currentText().toStdString();
  // A label other than these two falls back to RGB. The mode is stored even with nothing loaded,
  // so it applies to the next container.
  display_mode = (label == "RGB" || label == "NDVI") ? label : "RGB";
  if (!is_loaded) return;
  stretch.clear();
  redraw_current();
}

void QORVInteractiveViewer::load_mask() {
  if (!is_loaded) return;
  const std::string path = ui_->open_file(root, {{"GeoTIFF", "*.tif;*.tiff"}});
  if (path.empty()) return;
  try {
    const core::OpenedFile opened = core::opened_file(path);
    std::vector<std::filesystem::path> read;
    auto mask = read_external_mask(path, H, W, &read);
    core::RunInputs reads;
    // A path that is not a plain file is not recorded itself; the files read on its behalf are
    // added in either case.
    if (core::entry_kind(path) == core::EntryKind::file) reads.add_raster(path, "the loaded mask");
    reads.add_rasters_read(read, "a file read for the loaded mask " + path);
    // The members change only after the reading has succeeded. A mask that cannot be read throws
    // before this point and leaves the earlier mask in use.
    external_mask_bool = std::move(mask);
    external_mask_path = path;
    external_mask_file = opened;
    external_mask_reads = std::move(reads);
    has_mask = true;
    redraw_current();
    std::cout << "External Mask Loaded: " << path << std::endl;
  } catch (const std::exception& e) {
    ui_->error(root, "Mask Error", e.what());
  }
}

void QORVInteractiveViewer::redraw_current() {
  // NaN compares unequal to every value, so the call below draws even though the slider has not
  // moved.
  last_rendered_ts = std::numeric_limits<double>::quiet_NaN();
  on_slider_change(time_slider->value_seconds());
}

void QORVInteractiveViewer::on_slider_change(double val) {
  if (!is_loaded) return;
  // Every move draws, however small: frames may lie a fraction of a second
  // apart, and the view, the label and the exports must follow the slider
  // to each. Only the value already drawn is not drawn again; on a slider
  // of frame positions that is the frame's own.
  const bool over_time = slider_over_time();
  // The present frame goes in with the value, since frames of one instant share a stop and the
  // value alone does not say which is meant.
  const std::int64_t frame = frame_at_value(slider_stops(), val, current_frame);
  // On a slider of positions the frame number is what counts: where 3.2 and 3.4 both resolve to
  // frame 3, the second move draws nothing.
  const double drawn = over_time ? val : static_cast<double>(frame);
  if (drawn == last_rendered_ts) return;
  last_rendered_ts = drawn;
  current_frame = frame;
  if (over_time) {
    current_dt = from_seconds(val);
  } else if (frame < static_cast<std::int64_t>(obs_datetimes.size())) {
    current_dt = obs_datetimes[static_cast<std::size_t>(frame)];
  } else {
    // A frame beyond the known dates has none of its own, and keeping the previous date would
    // label it wrongly.
    current_dt.reset();
  }
  // Compares days, not instants: with a frame taken at 10:30, a slider at 14:00 of that day still
  // counts as observed. A frame without a date counts as observed too.
  const bool observed = !current_dt || valid_dates_set.count(utils::frame_day(*current_dt)) > 0;
  time_label->setText(QString::fromStdString(
      date_label(obs_datetimes, frame_count(), frame, over_time ? current_dt : std::nullopt)));
  time_label->setStyleSheet(observed ? "color: blue;" : "color: black;");
  render_image_fast();
}

void QORVInteractiveViewer::jump_to_click_slider(int x) {
  if (!is_loaded) return;
  // Without a value from jump_value the slider stays where it is.
  if (auto v = jump_value(x, time_slider->width(), time_slider->lo(), time_slider->hi()))
    time_slider->set_value_seconds(*v);
}

void QORVInteractiveViewer::step_time(int step_dir) {
  if (!is_loaded) return;
  const std::vector<double> stops = slider_stops();
  const double value = time_slider->value_seconds();
  const auto target = step_target(stops, shown_frame(), value, step_dir);
  if (!target) return;
  // Frames of one instant share a stop: the frame is chosen here, and where
  // the slider does not move it is drawn again at the same value.
  current_frame = static_cast<std::int64_t>(target->index);
  // If frames 4 and 5 share a stop, a step from 4 to 5 leaves the value alone, and
  // on_slider_change would take it as already drawn. redraw_current gets past that check, and the
  // current_frame set above tells the two apart.
  if (target->target == value) {
    redraw_current();
  } else {
    time_slider->set_value_seconds(target->target);
  }
  std::cout << "Jump to Frame " << target->index + 1 << "/" << stops.size();
  // Stepping by position can reach frames without a date, so the date is printed only where there
  // is one. The frame number printed above counts from 1.
  if (target->index < obs_datetimes.size()) std::cout << ": " << obs_datetimes[target->index].isoformat(' ');
  std::cout << std::endl;
}

}  // namespace qorv::viewer::interactive
