// The viewer's construction: state, main window, menus, toolbar, canvas,
// time slider and their wiring.
#include "qorv/viewer/interactive/viewer.hpp"

#include <cstdlib>
#include <iostream>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/reader/engine_binding.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/viewer/dpi/high_dpi.hpp"
#include "qorv/viewer/interactive/render/stretch.hpp"
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"
#include "qorv/viewer/interactive/widgets/task_runner.hpp"
#include "qorv/viewer/interactive/widgets/time_slider.hpp"
#include "qorv/viewer/interactive/widgets/ui_services.hpp"

namespace qorv::viewer::interactive {

std::string _viewer_default_mode() { return "native_wgpu"; }

// An unset variable gives the fallback and text that is not an integer throws; the raw text is
// fetched first so the error can quote it. Both results are raised to at least 1: "12" gives 12,
// while "0" and "-4" give 1.
std::int64_t viewer_cache_setting(const char* name, std::int64_t fallback) {
  const auto text = core::env_text(name);
  if (!text) return std::max<std::int64_t>(1, fallback);
  const auto value = core::env_int(name);
  if (!value) throw core::ValueError(std::string(name) + " must be a base-10 integer, got '" + *text + "'");
  return std::max<std::int64_t>(1, *value);
}

void set_gdal_data_from_prefix(const std::filesystem::path& prefix) {
  const char* current = std::getenv("GDAL_DATA");
  if (current && *current) return;
  for (const auto& dir : {prefix / "Library" / "share" / "gdal", prefix / "share" / "gdal"}) {
    std::error_code ec;
    // The error_code overload turns a path that cannot be examined into a plain miss, so the loop
    // moves on instead of throwing. If neither directory matches, GDAL_DATA stays as it was.
    if (std::filesystem::is_regular_file(dir / "gdalvrt.xsd", ec)) {
      core::set_env("GDAL_DATA", dir.string());
      return;
    }
  }
}

// The steps depend on one another: root must exist before the task runner and widgets attach to
// it, and setup_ui must create mode_group before set_mode_var can tick an entry. The mode and both
// cache settings are checked before menus and controls are built, so a bad value throws without
// starting on them.
QORVInteractiveViewer::QORVInteractiveViewer(QMainWindow* master, const std::string& mode,
                                             std::shared_ptr<UiServices> ui)
    : ui_(ui ? std::move(ui) : std::make_shared<QtUiServices>()) {
  dpi::enable_high_dpi();
  // Before any of the viewer's threads reaches GDAL.
  core::gdal_ready();
  if (master) {
    root = master;
  } else {
    root = new QMainWindow;
    owns_root_ = true;
  }
  root->setWindowTitle(kViewerTitle);
  // A window passed in keeps its own size, although its title has just been replaced.
  if (!master) dpi::configure_root(*root);
  const std::string chosen = mode.empty() ? _viewer_default_mode() : mode;
  // Validates the mode as the reader does; nothing is loaded.
  reader::QORVReader placeholder(chosen);
  device = placeholder.device();
  max_cached_chunk_readers = viewer_cache_setting("PYQORV_VIEWER_MAX_CACHED_CHUNKS", DEFAULT_MAX_CACHED_CHUNK_READERS);
  max_wgpu_decoder_slots = viewer_cache_setting("PYQORV_VIEWER_WGPU_SLOTS", DEFAULT_MAX_WGPU_DECODER_SLOTS);
  tasks_ = std::make_unique<TaskRunner>(root);
  setup_ui();
  set_mode_var(placeholder.mode());
}

// Jobs end first, then the reader gives up its decoding state, then the window goes. Deleting an
// owned root also deletes its child widgets, so the raw widget pointers need no cleanup of their
// own. A window passed in as master is left to its caller.
QORVInteractiveViewer::~QORVInteractiveViewer() {
  tasks_.reset();  // joins any running job before the state it uses goes
  if (reader) reader->reset();
  if (owns_root_) delete root;
}

void QORVInteractiveViewer::run() {
  root->show();
  QApplication::exec();
}

void QORVInteractiveViewer::wait_for_tasks() { tasks_->wait(); }

// Runs fn at once, on the calling thread, and returns normally after a caught error, so code after
// a guarded call still runs. The line on standard error is written before the message box is
// requested.
void QORVInteractiveViewer::guarded(const char* title, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::cerr << core::error_line(e) << std::endl;
    // Led by the file it concerns, as the programs' lines are.
    ui_->error(root, title, core::as_spelled(core::about_path({}, core::error_text(e)), {loaded_path.value_or("")}));
  }
}

// The ticked menu entry is the stored mode, and its text is the mode's identifier, so rewording an
// entry would change the value returned here. The result is empty when nothing is ticked.
std::string QORVInteractiveViewer::mode_var() const {
  for (QAction* a : mode_group->actions())
    if (a->isChecked()) return a->text().toStdString();
  return {};
}

// A name that matches no entry unticks them all, after which mode_var() returns an empty string.
void QORVInteractiveViewer::set_mode_var(const std::string& mode) {
  for (QAction* a : mode_group->actions()) a->setChecked(a->text().toStdString() == mode);
}

// The menu entry and the toolbar box both report here through toggled, which Qt also emits when
// code changes their state. Clicking the box off calls this with false; unticking the menu entry
// then calls it again, and syncing_ turns that inner call away. The change handler therefore runs
// once per click.
void QORVInteractiveViewer::set_apply_mask(bool on) {
  if (syncing_) return;
  syncing_ = true;
  apply_mask = on;
  apply_mask_action->setChecked(on);
  mask_check->setChecked(on);
  // Cleared before the handler runs, so the handler itself may set the mask again without being
  // ignored.
  syncing_ = false;
  guarded("Error", [this] { _on_apply_mask_changed(); });
}

// Keeps the menu, the toolbar selector and stretch.mode on the same value, whichever of them the
// user touched. The widgets are connected through triggered and activated, which setChecked and
// setCurrentText do not emit.
void QORVInteractiveViewer::set_stretch_mode(const std::string& mode) {
  if (syncing_) return;
  syncing_ = true;
  stretch.mode = mode;
  for (QAction* a : stretch_group->actions()) a->setChecked(a->text().toStdString() == mode);
  _stretch_combo->setCurrentText(QString::fromStdString(mode));
  syncing_ = false;
  guarded("Error", [this] { _on_stretch_changed(); });
}

// setCurrentText does not emit activated, so the handler is called by hand. A label that is not in
// the list leaves the selection alone, and the handler still runs.
void QORVInteractiveViewer::set_display_choice(const std::string& label) {
  _disp_combo->setCurrentText(QString::fromStdString(label));
  guarded("Error", [this] { _on_disp(); });
}

void QORVInteractiveViewer::setup_ui() {
  QFont ui_font("Arial", 12);
  QApplication::setFont(ui_font);
  auto* central = new QWidget(root);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  main_canvas = new ImageCanvas(central);
  build_menus();
  build_toolbar();
  layout->addWidget(main_canvas, 1);
  // The inner lambdas may capture x and y by reference because guarded runs them before it
  // returns. The canvas calls these members directly, so each one needs its own guarded wrapper.
  main_canvas->on_press = [this](int x, int y) { guarded("Error", [&] { on_canvas_press(x, y); }); };
  main_canvas->on_drag = [this](int x, int y) { guarded("Error", [&] { on_canvas_drag(x, y); }); };
  main_canvas->on_release = [this](int x, int y) { guarded("Error", [&] { on_canvas_release(x, y); }); };
  main_canvas->on_resize = [this] { guarded("Error", [&] { on_window_resize(); }); };
  root->setCentralWidget(central);
  build_controls();
  // Climbs from the label to btn_frame and then to the control panel, which is what gets added. It
  // needs build_controls to have run, and another container around the label would make it add the
  // wrong widget.
  layout->addWidget(time_label->parentWidget()->parentWidget());
}

void QORVInteractiveViewer::build_menus() {
  QMenuBar* bar = root->menuBar();
  QMenu* file = bar->addMenu("File");
  // slot wraps a handler in guarded and drops the arguments of the Qt signal. Its optional second
  // argument is the title of the box shown on failure.
  file->addAction("Open Model...", slot([this] { load_model(); }));
  file->addAction("Load Mask (Optional)...", slot([this] { load_mask(); }, "Mask Error"));
  file->addSeparator();
  file->addAction("Save Current View as TIF (Visual)...", slot([this] { save_current_view_as_tif(); }));
  file->addSeparator();
  file->addAction("Export Current Frame (Raw Data)...", slot([this] { save_current_frame_raw(); }, "Export Error"));
  file->addAction("Export Time Series (Raw Data)...", slot([this] { save_time_series_raw(); }, "Export Error"));
  file->addSeparator();
  file->addAction("Export GIF Animation...", slot([this] { export_gif_animation(); }, "Export Error"));
  file->addSeparator();
  // Only closes the window; by Qt's default the event loop ends when the last open window has
  // closed.
  file->addAction("Exit", [this] { root->close(); });

  QMenu* option = bar->addMenu("Option");
  QMenu* display = option->addMenu("Display");
  display->addAction("Display Settings...", slot([this] { show_display_settings_dialog(); }));
  display->addSeparator();
  QAction* colorbar = display->addAction("Show Colorbar");
  colorbar->setCheckable(true);
  colorbar->setChecked(show_colorbar);
  QObject::connect(colorbar, &QAction::toggled, root, [this](bool on) { show_colorbar = on; });
  apply_mask_action = display->addAction("Apply Mask");
  apply_mask_action->setCheckable(true);
  // Set before the connection below on purpose. Ticking emits toggled, and set_apply_mask would
  // then use mask_check, which is still null until build_toolbar runs.
  apply_mask_action->setChecked(apply_mask);
  QObject::connect(apply_mask_action, &QAction::toggled, root, [this](bool on) { set_apply_mask(on); });
  QMenu* stretch_menu = display->addMenu("Contrast Stretch (RGB)");
  stretch_group = new QActionGroup(root);
  for (const auto& m : stretch_modes()) {
    QAction* a = stretch_menu->addAction(QString::fromStdString(m));
    a->setCheckable(true);
    a->setChecked(m == stretch.mode);
    stretch_group->addAction(a);
    // m is captured by value, since the loop variable is gone by the time the user picks an entry.
    QObject::connect(a, &QAction::triggered, root, [this, m] { set_stretch_mode(m); });
  }

  QMenu* ts = option->addMenu("TimeSeries");
  ts->addAction("TimeSeries Settings...", slot([this] { show_timeseries_settings_dialog(); }));
  ts->addSeparator();
  QAction* line = ts->addAction("Show Current Time Line");
  line->setCheckable(true);
  line->setChecked(show_current_time_on_ts);
  QObject::connect(line, &QAction::toggled, root, [this](bool on) { show_current_time_on_ts = on; });

  QMenu* mode = option->addMenu("Mode");
  mode_group = new QActionGroup(root);
  const bool native_ok = reader::HAS_NATIVE;
  // No handler is connected here; a pick is simply held as the tick that mode_var() reads. The
  // three native modes are greyed out when the native engine is absent, while tcnn_cuda stays
  // selectable.
  for (const char* m : {"native_wgpu", "native_cuda", "native_cpu", "tcnn_cuda"}) {
    QAction* a = mode->addAction(m);
    a->setCheckable(true);
    a->setEnabled(native_ok || std::string(m) == "tcnn_cuda");
    mode_group->addAction(a);
  }

  QMenu* tools = bar->addMenu("Tools");
  tools->addAction("WGPU Adapter...", slot([this] { show_wgpu_adapter_dialog(); }));
  tools->addAction("CUDA Device...", slot([this] { show_cuda_device_dialog(); }));
  tools->addAction("Chunk Cache...", slot([this] { show_chunk_cache_dialog(); }));
  tools->addSeparator();
  tools->addAction("Model Info...", slot([this] { show_model_info_dialog(); }));
}

void QORVInteractiveViewer::build_toolbar() {
  QToolBar* bar = root->addToolBar("Tools");
  bar->setMovable(false);
  // The helper captures locals by reference and is used only inside this function. The handler
  // itself is copied into the connection, so it outlives the call.
  auto button = [&](const char* text, std::function<void()> fn) {
    auto* b = new QPushButton(QString::fromUtf8(text), bar);
    QObject::connect(b, &QPushButton::clicked, root, slot(fn));
    bar->addWidget(b);
    return b;
  };
  button("📂 Open", [this] { load_model(); });
  bar->addSeparator();
  crop_btn = button("✂ Select Region", [this] { toggle_crop_mode(); });
  button("⟳ Reset View", [this] { reset_to_full_image(); });
  ts_btn = button("📈 Time Series", [this] { toggle_ts_mode(); });
  bar->addSeparator();
  bar->addWidget(new QLabel("Display:", bar));
  _disp_combo = new QComboBox(bar);
  _disp_combo->addItems({"RGB", "NDVI"});
  QObject::connect(_disp_combo, &QComboBox::activated, root, slot([this] { _on_disp(); }));
  bar->addWidget(_disp_combo);
  bar->addSeparator();
  mask_check = new QCheckBox("Mask", bar);
  // The state is set before connecting, so building the toolbar does not run the mask handler.
  mask_check->setChecked(apply_mask);
  QObject::connect(mask_check, &QCheckBox::toggled, root, [this](bool on) { set_apply_mask(on); });
  bar->addWidget(mask_check);
  bar->addWidget(new QLabel("Stretch:", bar));
  _stretch_combo = new QComboBox(bar);
  for (const auto& m : stretch_modes()) _stretch_combo->addItem(QString::fromStdString(m));
  _stretch_combo->setCurrentText(QString::fromStdString(stretch.mode));
  // The index is ignored and the text passed on, because set_stretch_mode matches modes by name in
  // both the menu and the selector.
  QObject::connect(_stretch_combo, &QComboBox::activated, root,
                   [this](int) { set_stretch_mode(_stretch_combo->currentText().toStdString()); });
  bar->addWidget(_stretch_combo);
}

// Builds the panel under the canvas: the date label in one row, the slider and step buttons in
// another. main_canvas must already exist, as its parent becomes the panel's parent. The nesting
// of control, btn_frame and time_label is relied on by setup_ui.
void QORVInteractiveViewer::build_controls() {
  auto* control = new QWidget(main_canvas->parentWidget());
  auto* v = new QVBoxLayout(control);
  v->setContentsMargins(10, 10, 10, 10);
  auto* btn_frame = new QWidget(control);
  auto* bh = new QHBoxLayout(btn_frame);
  bh->setContentsMargins(15, 5, 15, 5);
  time_label = new QLabel("Date: YYYY-MM-DD", btn_frame);
  time_label->setFont(QFont("Arial", 14, QFont::Bold));
  bh->addWidget(time_label);
  bh->addStretch(1);
  v->addWidget(btn_frame);
  auto* slider_frame = new QWidget(control);
  auto* sh = new QHBoxLayout(slider_frame);
  sh->setContentsMargins(0, 5, 0, 5);
  time_slider = new TimeSlider(slider_frame);
  time_slider->on_change = [this](double val) { guarded("Error", [&] { on_slider_change(val); }); };
  time_slider->on_press = [this](int x) { guarded("Error", [&] { jump_to_click_slider(x); }); };
  time_slider->on_step = [this](int frames) { guarded("Error", [&] { step_time(frames); }); };
  sh->addWidget(time_slider, 1);
  auto* prev = new QPushButton("< Prev Obs", slider_frame);
  auto* next = new QPushButton("Next Obs >", slider_frame);
  // The buttons and the slider's on_step share step_time, with the sign giving the direction: -1
  // goes back one frame and 1 goes forward one.
  QObject::connect(prev, &QPushButton::clicked, root, slot([this] { step_time(-1); }));
  QObject::connect(next, &QPushButton::clicked, root, slot([this] { step_time(1); }));
  sh->addWidget(prev);
  sh->addWidget(next);
  v->addWidget(slider_frame);
  // setup_ui adds `control` below the canvas through the label's grandparent.
}

// Resize events can arrive while the window is being built or before anything is open, and are
// ignored then. Either a date or a frame position is enough to redraw: an undated frame has no
// current_dt, but current_frame still identifies it.
void QORVInteractiveViewer::on_window_resize() {
  if (!is_loaded || (!current_dt && !current_frame)) return;
  render_image_fast();
}

}  // namespace qorv::viewer::interactive
