// Opening a container and dropping the previous one.
#include <algorithm>
#include <iostream>

#include <QMainWindow>
#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QLabel>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/mode_choice.hpp"
#include "qorv/reader/wgpu_decoder_pool.hpp"
#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/viewer/interactive/source/open_source.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"
#include "qorv/viewer/interactive/widgets/task_runner.hpp"
#include "qorv/viewer/interactive/widgets/time_slider.hpp"
#include "qorv/viewer/interactive/widgets/ui_services.hpp"

namespace qorv::viewer::interactive {

// Opens a container in a task and then puts the viewer on its first frame. load_model unloads what
// is open, and its task settles the mode and opens the source; finish_open then fills the state
// the other methods read, such as reader, meta, frame size, grids, dates and slider range. The
// order there matters: meta and the grids come before the mask state and the slider stops, and
// is_loaded is set before the first on_slider_change, which does nothing without it.
void QORVInteractiveViewer::load_model(const std::string& path_in) {
  std::string path = path_in;
  if (path.empty()) {
    path = ui_->open_file(root, {{"QORV Container", "*.qorv"}, {"All Files", "*.*"}});
    if (path.empty()) return;
  }
  // Checked before unloading, because a running task may still use the present reader, and the
  // open container would be lost for an opening that cannot start.
  if (tasks_->busy()) {
    ui_->warning(root, "Warning", "Another task is still running.");
    return;
  }
  // Either one calls for a reset: when finish_open fails halfway, reader is set while is_loaded is
  // still false.
  if (is_loaded || reader) {
    std::cout << "Unloading previous model..." << std::endl;
    _reset_app_state();
  }
  OpenSourceOptions options{.mode = mode_var(),
                            .max_cached_readers = max_cached_chunk_readers,
                            .wgpu_slots = max_wgpu_decoder_slots};
  // These three carry the results from the task to the completion callback, and the lambdas share
  // them beyond the end of this function. The source's unique_ptr sits inside a shared_ptr because
  // a lambda holding it directly could not be copied.
  auto opened = std::make_shared<std::unique_ptr<FrameSource>>();
  auto choice = std::make_shared<reader::ModeChoice>();
  auto opened_file = std::make_shared<core::OpenedFile>();
  tasks_->start(
      "Opening " + std::filesystem::path(path).filename().string(),
      [opened, choice, opened_file, path, options](TaskControl&) {
        // The chosen mode when this build can decode the container with it,
        // else the one that can, with the reason; told by the first chunk
        // that reads, so a damaged chunk does not keep the rest from view.
        *choice = dataset::QORVDataset::reading_mode_of_readable(path, options.mode);
        // The captured options are const inside this lambda, so the mode is changed in a copy.
        OpenSourceOptions served = options;
        served.mode = choice->mode;
        *opened = open_source(path, served);
        *opened_file = core::opened_file(path);
      },
      [this, opened, choice, opened_file, requested = options.mode](std::exception_ptr error) {
        guarded("Error", [&] {
          if (error) std::rethrow_exception(error);
          finish_open(*opened_file, std::move(*opened));
          // Compared with the mode captured at the start, since finish_open has by now set the
          // mode variable to the one in use.
          if (choice->mode != requested) {
            // A mode that cannot run here at all says so, as the program's
            // --mode does; one that only cannot read this model says that.
            const std::string text =
                choice->preferred_failure.empty()
                    ? "Mode " + requested + " cannot decode this container here (" + choice->reason +
                          "); it is read with " + choice->mode + "."
                    : "Mode " + requested + " cannot be used: " + choice->preferred_failure + "; the container is read with " +
                          choice->mode + ".";
            std::cout << "[viewer] " << text << std::endl;
            ui_->warning(root, "Mode", text);
          }
        });
      });
}

// Takes over the source and expects the state of the previous container to be reset already. The
// steps are not undone on failure: reader is replaced first and is_loaded is set near the end, so
// after an exception the handlers that test is_loaded do nothing until another container is
// opened.
void QORVInteractiveViewer::finish_open(const core::OpenedFile& opened, std::unique_ptr<FrameSource> source) {
  const std::string path = opened.name.string();
  reader = std::move(source);
  // The notice about a fallback to the CPU is given once per container, so a new one starts
  // afresh.
  device_fallback_told = false;
  decoder_pool = reader->decoder_pool();
  set_mode_var(reader->mode());
  device = reader->device();
  _overview.reset();
  try {
    _overview = reader->overview();
    if (_overview)
      std::cout << "[viewer] overview " << _overview->shape(0) << "x" << _overview->shape(1)
                << " loaded - full-extent first paint is instant; zoom loads chunks on demand" << std::endl;
  } catch (const std::exception&) {
    // The overview only speeds up the first paint. A container whose overview cannot be read is
    // still opened, without it.
    _overview.reset();
  }
  print_open_summary();
  root->setWindowTitle(QString::fromStdString("Vantrel Viewer - " + std::filesystem::path(path).filename().string()));
  loaded_path = path;
  loaded_file = opened;
  SpatialCoords geometry = _prepare_spatial_coords(*reader);
  meta = std::move(geometry.meta);
  full_flat_rows = std::move(geometry.full_flat_rows);
  full_flat_cols = std::move(geometry.full_flat_cols);
  H = geometry.H;
  W = geometry.W;
  C = geometry.C;
  set_mask_state();
  // The indices count from 0 and stay below C as long as there is a band: 5 or more bands use the
  // first, fourth and third, 3 or 4 bands the first three in order, and fewer just the first.
  bands_idx = C >= 5 ? std::vector<std::int64_t>{0, 3, 2}
                     : (C >= 3 ? std::vector<std::int64_t>{0, 1, 2} : std::vector<std::int64_t>{0});
  std::string dtype = meta.contains("dtype") && meta["dtype"].is_string() ? meta["dtype"].get<std::string>() : "";
  std::transform(dtype.begin(), dtype.end(), dtype.begin(), ::tolower);
  // Looks for a part of the lowercased name, so "UInt8" counts as bytes and "uint16" does not. A
  // dtype that is missing or no string is empty here and gets the linear stretch.
  const bool bytes = dtype.find("uint8") != std::string::npos || dtype.find("int8") != std::string::npos ||
                     dtype.find("byte") != std::string::npos;
  stretch.mode = bytes ? "None" : "Linear 2%";
  // Should this change reach _on_stretch_changed, that returns at once, because is_loaded is not
  // set yet.
  _stretch_combo->setCurrentText(QString::fromStdString(stretch.mode));
  for (QAction* a : stretch_group->actions()) a->setChecked(a->text().toStdString() == stretch.mode);
  stretch.clear();

  std::vector<core::DateTime> dates;
  if (meta.contains("timestamps") && meta["timestamps"].is_array())
    for (const auto& t : meta["timestamps"]) dates.push_back(_stored_iso_json(t));
  obs_datetimes = dates;
  valid_dates_set.clear();
  for (const auto& d : obs_datetimes) valid_dates_set.insert(utils::frame_day(d));
  // A container with a frame that carries no date is stepped through by
  // frame position: the slider's stops are the frame numbers. The range
  // holds every stop, so no frame lies where the slider cannot go; the
  // first frame is shown.
  const std::vector<double> stops = slider_stops();
  // The first frame need not be the earliest, so start and range are found separately. Stops of
  // 30, 10 and 20 give a range of 10 to 30 with the slider starting at 30.
  const double first_ts = stops.empty() ? 0.0 : stops.front();
  const double min_ts = stops.empty() ? 0.0 : *std::min_element(stops.begin(), stops.end());
  const double max_ts = stops.empty() ? 0.0 : *std::max_element(stops.begin(), stops.end());
  current_dt.reset();
  current_frame.reset();
  time_slider->set_range(min_ts, max_ts);
  time_slider->set_value_seconds(first_ts);
  // NaN equals no value, not even itself, so the comparison in on_slider_change cannot take the
  // first frame for one already drawn.
  last_rendered_ts = std::numeric_limits<double>::quiet_NaN();
  is_loaded = true;
  precompute_coords();
  // Called directly, because a change reported by the slider above would have met is_loaded still
  // false and drawn nothing.
  on_slider_change(first_ts);
}

void QORVInteractiveViewer::print_open_summary() const {
  // Read from the reader, since finish_open calls this before it has filled meta.
  const auto shape = reader->dataset_meta().at("shape");
  std::cout << "[viewer] opened native container: " << reader->chunk_count() << " chunks, "
            << shape.at(1).get<std::int64_t>() << "x" << shape.at(2).get<std::int64_t>() << " px" << std::endl;
  std::cout << "[viewer] chunk reader LRU cache: max " << max_cached_chunk_readers << " host-cached models"
            << std::endl;
  if (decoder_pool)
    std::cout << "[viewer] shared WGPU decoder pool: max " << max_wgpu_decoder_slots << " resident model slots"
              << std::endl;
}

// Needs reader and the full grids in place. Without a mask, or with masking off, the full grids
// become the active ones. With masking on, the active grids are left as they are; after a reset
// that is unset, so precompute_coords builds no cache.
void QORVInteractiveViewer::set_mask_state() {
  mask_is_static = true;
  last_mask_t_idx = -1;
  if (!reader->mask_vol()) {
    active_flat_rows = full_flat_rows;
    active_flat_cols = full_flat_cols;
    has_mask = false;
    valid_indices.reset();
    return;
  }
  mask_is_static = reader->mask_is_static();
  has_mask = true;
  std::cout << "Mask available (Type: " << (mask_is_static ? "Static" : "Dynamic") << ")" << std::endl;
  // With the mask on, each rendered window is masked by the bridge.
  if (apply_mask) {
    std::cout << "Apply Mask is ON — filtering pixels" << std::endl;
  } else {
    std::cout << "Apply Mask is OFF — using all pixels" << std::endl;
    active_flat_rows = full_flat_rows;
    active_flat_cols = full_flat_cols;
    valid_indices.reset();
  }
}

// Gives the path back for a container of at most one chunk and nothing for one with more. A
// container that cannot be opened is left to the exception.
std::optional<std::string> QORVInteractiveViewer::_resolve_loadable_path(const std::string& path) const {
  const format::Container container = format::Container::open(path);
  if (container.manifest.chunks.size() > 1) return std::nullopt;
  return path;
}

// Returns the viewer to the state without a container. is_loaded falls first, so handlers set off
// by the calls below stop at their own check. reader is told to reset but stays set until
// finish_open replaces it.
void QORVInteractiveViewer::_reset_app_state() {
  is_loaded = false;
  // The source that handed out the decoder pool is reset before the pool itself is cleared.
  if (reader) reader->reset();
  if (decoder_pool) decoder_pool->clear();
  decoder_pool.reset();
  // An empty object, not null, so that looking up a key still works: frame_count finds no shape
  // and gives 0.
  meta = core::Json::object();
  H = W = C = 0;
  full_flat_rows.reset();
  full_flat_cols.reset();
  active_flat_rows.reset();
  active_flat_cols.reset();
  has_mask = false;
  valid_indices.reset();
  cached_spatial_coords.reset();
  external_mask_bool.reset();
  external_mask_path.reset();
  external_mask_file.reset();
  external_mask_reads = {};
  stretch.clear();
  cached_pil_img.reset();
  cropped_region.reset();
  crop_mode = false;
  main_canvas->clear_rect();
  _sync_crop_btn();
  main_canvas->clear_all();
  obs_datetimes.clear();
  valid_dates_set.clear();
  current_dt.reset();
  current_frame.reset();
  last_rendered_ts = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace qorv::viewer::interactive
