// The File menu's exports: the shown view, raw frames, the raw series and
// animated GIFs. Decoding and writing run on the worker; the window stays
// usable (the GIF export holds input while its frames are drawn).
#include <iostream>
#include <set>

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/viewer/interactive/exports/export_file.hpp"
#include "qorv/viewer/interactive/exports/export_names.hpp"
#include "qorv/viewer/interactive/exports/geotiff_writer.hpp"
#include "qorv/viewer/interactive/exports/gif_writer.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/viewer/interactive/render/frame_renderer.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/task_runner.hpp"
#include "qorv/viewer/interactive/widgets/ui_services.hpp"

namespace qorv::viewer::interactive {

namespace {

// A raw window of one observation, read in row blocks.
BlockReader window_reader(FrameSource* source, std::int64_t t_idx, const Region& window, TaskControl& control) {
  return [source, t_idx, window, &control](std::int64_t row_off, std::int64_t rows) {
    if (control.cancelled) throw core::RuntimeError("Export cancelled.");
    return source->reconstruct_window(t_idx, window[1] + row_off, window[0], rows, window[2] - window[0]);
  };
}

}  // namespace

ExportInputs QORVInteractiveViewer::export_inputs() const {
  return {loaded_file, external_mask_file, external_mask_reads};
}

bool QORVInteractiveViewer::export_target_refused(const std::function<void()>& check) {
  bool passed = false;
  guarded("Export Error", [&] {
    check();
    passed = true;
  });
  return !passed;
}

void QORVInteractiveViewer::save_current_view_as_tif() {
  if (!is_loaded || !cached_pil_img) {
    ui_->warning(root, "Warning", "No image rendered yet.");
    return;
  }
  const std::string path = ui_->save_file(root, view_file_name(display_mode, current_dt), ".tif",
                                          {{"GeoTIFF", "*.tif;*.tiff"}});
  if (path.empty()) return;
  try {
    check_export_target(path, export_inputs());
    const Affine6 base = affine_from_meta(meta.contains("transform") ? meta["transform"] : core::Json());
    // One image pixel spans the window's pixels per sample on each axis; a
    // colorbar strip only widens the image at the same pixel size.
    Affine6 t = base;
    if (last_render) {
      const auto [l, tp, r, b] = last_render->extent;
      t = window_affine(base, static_cast<double>(l), static_cast<double>(tp),
                        static_cast<double>(r - l) / static_cast<double>(last_render->render_w),
                        static_cast<double>(b - tp) / static_cast<double>(last_render->render_h));
    }
    write_view_geotiff(path, *cached_pil_img, t, meta.value("crs", core::Json()));
    std::cout << "Saved view to " << path << std::endl;
  } catch (const std::exception& e) {
    std::cerr << core::error_line(e) << std::endl;
    ui_->error(root, "Error", std::string("Failed to save TIF:\n") + e.what());
  }
}

void QORVInteractiveViewer::save_current_frame_raw() {
  if (!is_loaded || (!current_dt && !current_frame)) return;
  const std::int64_t t_idx = shown_frame();
  const std::string path =
      ui_->save_file(root, raw_frame_file_name(obs_datetimes, frame_count(), t_idx, cropped_region.has_value()), ".tif",
                     {{"GeoTIFF", "*.tif"}});
  if (path.empty()) return;
  if (export_target_refused([&] { check_export_target(path, export_inputs()); })) return;
  const Region window = cropped_region.value_or(Region{0, 0, W, H});
  const core::Json crs = meta.value("crs", core::Json());
  const core::Json transform = meta.contains("transform") ? meta["transform"] : core::Json();
  const std::int64_t bands = C;
  FrameSource* source = reader.get();
  std::cout << "Generating Raw Data..." << std::endl;
  tasks_->start(
      "Exporting the frame",
      [=](TaskControl& control) {
        const Affine6 t = window_affine(affine_from_meta(transform), static_cast<double>(window[0]),
                                        static_cast<double>(window[1]));
        write_raw_geotiff(path, window[3] - window[1], window[2] - window[0], bands, t, crs,
                          window_reader(source, t_idx, window, control), true);
      },
      [this, path](std::exception_ptr error) {
        try {
          if (error) std::rethrow_exception(error);
          std::cout << "Saved Raw Frame to " << path << std::endl;
          ui_->info(root, "Success", "Saved:\n" + path);
        } catch (const std::exception& e) {
          std::cerr << core::error_line(e) << std::endl;
          ui_->error(root, "Export Error", e.what());
        }
      });
}

void QORVInteractiveViewer::save_time_series_raw() {
  if (!is_loaded) return;
  const std::string folder = ui_->choose_directory(root, "Select Output Directory for Time Series");
  if (folder.empty()) return;
  const auto names = raw_series_file_names(obs_datetimes, frame_count(), cropped_region.has_value());
  if (names.empty()) {
    ui_->warning(root, "Warning", "No frames to export.");
    return;
  }
  const ExportInputs inputs = export_inputs();
  if (export_target_refused([&] { check_export_folder(folder, names, inputs); })) return;
  const Region window = cropped_region.value_or(Region{0, 0, W, H});
  const core::Json crs = meta.value("crs", core::Json());
  const core::Json transform = meta.contains("transform") ? meta["transform"] : core::Json();
  const std::int64_t bands = C;
  FrameSource* source = reader.get();
  const std::size_t n = names.size();
  std::cout << "Starting Batch Export of " << n << " frames..." << std::endl;
  tasks_->start(
      "Exporting the time series",
      [=](TaskControl& control) {
        const Affine6 t = window_affine(affine_from_meta(transform), static_cast<double>(window[0]),
                                        static_cast<double>(window[1]));
        // Checked before anything is read, as every writer checks its output.
        core::check_output_path(folder, /*folder_target=*/true);
        // Made when missing, and gone again with what went into it when the
        // series fails, as every folder export does.
        core::CreatedFolders folders(folder);
        // The folder's lock, as every folder export holds it: a second
        // series into the same folder is refused before it writes.
        const core::WriterLock lock = core::lock_output(folder, true);
        // What a killed series export of these names left goes first.
        const std::set<std::string, std::less<>> ours(names.begin(), names.end());
        core::remove_stale_parts_in(folder, [&](std::string_view name) { return ours.find(name) != ours.end(); });
        // Checked again under the lock: a link planted since the check on
        // the GUI thread is refused before the first frame, too.
        std::vector<std::filesystem::path> files;
        for (const std::string& name : names) files.push_back(std::filesystem::path(folder) / name);
        core::check_files_in_output(folder, files, inputs.mask_reads, "the export", core::FileLocks::each_file);
        for (std::size_t k = 0; k < n; ++k) {
          if (control.cancelled) throw core::RuntimeError("Export cancelled.");
          control.progress(static_cast<int>(k), static_cast<int>(n), names[k]);
          const std::filesystem::path file = std::filesystem::path(folder) / names[k];
          folders.wrote(file);
          write_raw_geotiff(file, window[3] - window[1], window[2] - window[0], bands, t, crs,
                            window_reader(source, static_cast<std::int64_t>(k), window, control), false);
        }
        folders.keep();
      },
      [this, folder, n](std::exception_ptr error) {
        try {
          if (error) std::rethrow_exception(error);
          std::cout << "Batch Export Done." << std::endl;
          ui_->info(root, "Success", fmt::format("Exported {} files to:\n{}", n, folder));
        } catch (const std::exception& e) {
          std::cerr << core::error_line(e) << std::endl;
          ui_->error(root, "Export Error", e.what());
        }
      });
}

void QORVInteractiveViewer::export_gif_animation() {
  if (!is_loaded) {
    ui_->warning(root, "Warning", "No model loaded.");
    return;
  }
  if (obs_datetimes.empty()) {
    ui_->warning(root, "Warning", "No time series data available.");
    return;
  }
  // One entry per frame, a frame past the dates too; the frame is the one
  // picked, by its place in the list. A day that holds several frames lists
  // each with its time, an instant that does with its position, so the
  // entries tell them apart.
  const std::int64_t n_frames = frame_count();
  std::vector<std::string> date_strings = gif_frame_entries(obs_datetimes, n_frames);
  const std::string mode = display_mode;
  auto* dialog = new QDialog(root);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("Export GIF Animation");
  dialog->setModal(true);
  auto* v = new QVBoxLayout(dialog);
  v->setContentsMargins(15, 10, 15, 10);
  v->setSpacing(0);
  QFont bold("Arial", 10, QFont::Bold);
  // Every field stands under its label at the left edge, as wide as its
  // content needs.
  auto label = [&](const char* text) {
    auto* l = new QLabel(text);
    l->setFont(bold);
    v->addSpacing(5);
    v->addWidget(l, 0, Qt::AlignLeft);
    v->addSpacing(3);
  };
  auto combo = [&](const char* name, int index) {
    auto* c = new QComboBox;
    c->setObjectName(name);
    for (const auto& s : date_strings) c->addItem(QString::fromStdString(s));
    c->setCurrentIndex(index);
    c->setMinimumContentsLength(20);
    v->addWidget(c, 0, Qt::AlignLeft);
    v->addSpacing(10);
    return c;
  };
  auto entry = [&](const char* name, const char* preset) {
    auto* e = new QLineEdit(preset);
    e->setObjectName(name);
    e->setFixedWidth(e->fontMetrics().horizontalAdvance(QString(22, '0')) + 12);
    v->addWidget(e, 0, Qt::AlignLeft);
    v->addSpacing(10);
    return e;
  };
  label("Start Date:");
  QComboBox* start_box = combo("start", 0);
  label("End Date:");
  QComboBox* end_box = combo("end", static_cast<int>(date_strings.size()) - 1);
  label("Frame Interval (ms):");
  QLineEdit* interval = entry("interval", "500");
  label("Resolution Scale (0.1-1.0):");
  QLineEdit* scale = entry("scale", "0.5");
  std::string info = "Current Mode: " + mode;
  if (mode == "RGB" && bands_idx) {
    std::string list;
    for (std::size_t i = 0; i < bands_idx->size(); ++i) list += (i ? ", " : "") + std::to_string((*bands_idx)[i]);
    info += "\nRGB Bands: [" + list + "]";
  }
  if (cropped_region) info += "\nCrop Region: Active";
  auto* info_label = new QLabel(QString::fromStdString(info));
  info_label->setStyleSheet("color: gray;");
  info_label->setFont(QFont("Arial", 10));
  v->addSpacing(10);
  v->addWidget(info_label, 0, Qt::AlignLeft);
  v->addSpacing(20);
  // The two buttons side by side in one row at the bottom.
  auto* export_btn = new QPushButton("Export");
  export_btn->setObjectName("export");
  auto* cancel_btn = new QPushButton("Cancel");
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addWidget(export_btn);
  buttons->addWidget(cancel_btn);
  buttons->addStretch(1);
  v->addLayout(buttons);
  QObject::connect(cancel_btn, &QPushButton::clicked, dialog, &QDialog::close);
  QObject::connect(export_btn, &QPushButton::clicked, dialog, [=, this] { guarded("Export Error", [&] {
    const auto interval_ms = parse_gif_interval(interval->text().toStdString());
    if (!interval_ms) {
      ui_->error(root, "Error", "Invalid interval value. Must be a positive integer.");
      return;
    }
    const auto factor = parse_gif_scale(scale->text().toStdString());
    if (!factor) {
      ui_->error(root, "Error", "Invalid scale value. Must be between 0.1 and 1.0.");
      return;
    }
    const std::ptrdiff_t si = start_box->currentIndex();
    const std::ptrdiff_t ei = end_box->currentIndex();
    dialog->close();
    const auto n = static_cast<std::ptrdiff_t>(n_frames);
    if (si < 0 || ei < 0 || si >= n || ei >= n) {
      ui_->error(root, "Error", "Invalid date selection.");
      return;
    }
    if (si > ei) {
      ui_->error(root, "Error", "Start date must be before end date.");
      return;
    }
    const std::string start_str = gif_frame_tag(obs_datetimes, si);
    const std::string end_str = gif_frame_tag(obs_datetimes, ei);
    const std::string out = ui_->save_file(root, gif_file_name(mode, start_str, end_str), ".gif", {{"GIF", "*.gif"}});
    if (out.empty()) return;
    // Refused here, before a frame is drawn or the window held: the lock
    // too, so a GIF another run writes costs no drawing.
    check_export_target(out, export_inputs());
    const std::shared_ptr<const core::WriterLock> lock = lock_export_target(out);
    // The frames are drawn from a snapshot of the view state on the worker,
    // so the shown view never changes and has nothing to restore.
    // Each frame is drawn by its position, at its date where it has one.
    std::vector<std::int64_t> picked;
    std::vector<std::optional<core::DateTime>> dates;
    for (std::ptrdiff_t k = si; k <= ei; ++k) {
      picked.push_back(k);
      dates.push_back(k < std::ssize(obs_datetimes) ? std::optional(obs_datetimes[static_cast<std::size_t>(k)])
                                                    : std::nullopt);
    }
    RenderRequest base = render_request();
    auto held = std::make_shared<StretchState>(stretch);
    FrameSource* source = reader.get();
    const double f = *factor;
    const std::int64_t ms = *interval_ms;
    std::cout << "Generating GIF for " << dates.size() << " frames..." << std::endl;
    root->setEnabled(false);
    const bool started = tasks_->start(
        "Exporting the GIF animation",
        [=](TaskControl& control) {
          ColorbarCache colorbars;
          std::vector<Image> frames;
          for (std::size_t i = 0; i < dates.size(); ++i) {
            if (control.cancelled) throw core::RuntimeError("Export cancelled.");
            RenderRequest rq = base;
            rq.frame = picked[i];
            rq.current_dt = dates[i];
            Image img = render_view(*source, rq, *held, colorbars).image.to_rgb();
            if (f != 1.0)
              img = resize_lanczos(img, static_cast<int>(img.width * f), static_cast<int>(img.height * f));
            frames.push_back(std::move(img));
            control.progress(static_cast<int>(i + 1), static_cast<int>(dates.size()), "");
            if (i % 5 == 0) std::cout << "Progress: " << i + 1 << "/" << dates.size() << std::endl;
          }
          std::cout << "Saving GIF with " << frames.size() << " frames..." << std::endl;
          write_animated_gif(out, frames, ms, 0, lock.get());
        },
        [this, out](std::exception_ptr error) {
          root->setEnabled(true);
          try {
            if (error) std::rethrow_exception(error);
            std::cout << "GIF saved to " << out << std::endl;
            ui_->info(root, "Success", "GIF saved to:\n" + out);
          } catch (const std::exception& e) {
            std::cerr << core::error_line(e) << std::endl;
            ui_->error(root, "Export Error", e.what());
          }
        });
    if (!started) {
      root->setEnabled(true);
      ui_->warning(root, "Warning", "Another task is still running.");
    }
  }); });
  dialog->show();
  last_dialog = dialog;
}

}  // namespace qorv::viewer::interactive
