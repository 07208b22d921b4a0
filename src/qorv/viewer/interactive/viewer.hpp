// The desktop viewer: main window with menus, toolbar, image canvas and
// time slider; opening containers; rendering; region selection and pixel
// picking; exports and dialogs. Widgets only collect input and show
// results: rendering, series, exports and dialog contents come from the
// GUI-free parts of this module. Long jobs run on a worker (TaskRunner).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/core/writes/opened_file.hpp"
#include "qorv/viewer/interactive/exports/export_file.hpp"
#include "qorv/viewer/interactive/interaction/canvas_mapping.hpp"
#include "qorv/viewer/interactive/render/composite.hpp"
#include "qorv/viewer/interactive/render/frame_renderer.hpp"
#include "qorv/viewer/interactive/render/view_grid.hpp"
#include "qorv/viewer/interactive/source/frame_source.hpp"

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QMainWindow;
class QPushButton;
class QWidget;

namespace qorv::reader {
class NativeWgpuDecoderPool;
}

namespace qorv::viewer::interactive {

class CudaRuntime;
class ImageCanvas;
class TaskRunner;
class TimeSlider;
class UiServices;
struct TrendData;

inline constexpr std::int64_t DEFAULT_MAX_CACHED_CHUNK_READERS = 9;
inline constexpr std::int64_t DEFAULT_MAX_WGPU_DECODER_SLOTS = 9;
inline constexpr const char* kViewerTitle = "Vantrel Neural Earth Viewer";

std::string _viewer_default_mode();
// Reads PYQORV_VIEWER_* cache sizes: base-10 integers, at least 1;
// ValueError for a value that is not an integer.
std::int64_t viewer_cache_setting(const char* name, std::int64_t fallback);
// Sets GDAL_DATA, when unset or empty, to the first of <prefix>/Library/share/gdal
// and <prefix>/share/gdal holding a regular file "gdalvrt.xsd".
void set_gdal_data_from_prefix(const std::filesystem::path& prefix);

class QORVInteractiveViewer {
 public:
  // Without `master` the viewer makes and sizes its own main window.
  explicit QORVInteractiveViewer(QMainWindow* master = nullptr, const std::string& mode = "",
                                 std::shared_ptr<UiServices> ui = nullptr);
  ~QORVInteractiveViewer();
  QORVInteractiveViewer(const QORVInteractiveViewer&) = delete;
  QORVInteractiveViewer& operator=(const QORVInteractiveViewer&) = delete;

  // Runs the event loop until Exit or the window closes.
  void run();

  // --- opening ---
  void load_model(const std::string& path = "");
  void _reset_app_state();
  // `path` when the container there holds at most one chunk, else none;
  // errors of opening it propagate.
  std::optional<std::string> _resolve_loadable_path(const std::string& path) const;
  // --- frame geometry ---
  struct SpatialCoords {
    core::Json meta;
    // Row and column of every pixel in row-major order, or none (native
    // modes, frames above full_coord_pixel_limit).
    std::optional<core::NdArray<std::int64_t>> full_flat_rows, full_flat_cols;
    std::int64_t H = 0, W = 0, C = 0;
  };
  SpatialCoords _prepare_spatial_coords(const FrameSource& source) const;
  void precompute_coords();
  // --- rendering ---
  void render_image_fast();
  // Once per opened container: the warning that a chosen GPU mode decodes
  // with the CPU engine, and the Mode menu moved to native_cpu.
  void tell_device_fallback();
  void _on_stretch_changed();
  void _on_apply_mask_changed();
  void _on_disp();
  void load_mask();
  // --- time and canvas ---
  void on_slider_change(double val);
  void jump_to_click_slider(int x);
  void step_time(int step_dir);
  void toggle_crop_mode();
  void toggle_ts_mode();
  void reset_to_full_image();
  void on_canvas_press(int x, int y);
  void on_canvas_drag(int x, int y);
  void on_canvas_release(int x, int y);
  void on_click_canvas(int x, int y);
  void popup_trend_window(std::int64_t row, std::int64_t col);
  // One pixel of a single-model reader at normalised times: (N, C) physical
  // values of its network, without mask or residuals.
  core::NdArray<float> _query_pixel_series(const std::vector<float>& spatial_vec, const std::vector<double>& t_list);
  void show_timeseries_settings_dialog();
  // --- exports ---
  void save_current_view_as_tif();
  void save_current_frame_raw();
  void save_time_series_raw();
  void export_gif_animation();
  // --- dialogs ---
  void show_display_settings_dialog();
  void apply_display_settings(std::int64_t r_idx, std::int64_t g_idx, std::int64_t b_idx);
  void show_model_info_dialog();
  void show_wgpu_adapter_dialog();
  void show_cuda_device_dialog();
  void show_chunk_cache_dialog();

  // Waits for the running background job (tests, shutdown).
  void wait_for_tasks();

  // --- state read by tests and by the dialogs ---
  QMainWindow* root = nullptr;
  std::unique_ptr<FrameSource> reader;
  std::shared_ptr<reader::NativeWgpuDecoderPool> decoder_pool;
  std::string device;
  bool device_fallback_told = false;
  std::optional<std::string> loaded_path;
  // What loaded_path named when it was opened, which no export may replace.
  std::optional<core::OpenedFile> loaded_file;
  std::int64_t max_cached_chunk_readers = DEFAULT_MAX_CACHED_CHUNK_READERS;
  std::int64_t max_wgpu_decoder_slots = DEFAULT_MAX_WGPU_DECODER_SLOTS;
  bool is_loaded = false;
  core::Json meta = core::Json::object();
  std::int64_t H = 0, W = 0, C = 0;
  std::optional<core::NdArray<std::int64_t>> full_flat_rows, full_flat_cols;
  std::optional<core::NdArray<std::int64_t>> active_flat_rows, active_flat_cols;
  std::optional<core::NdArray<std::int64_t>> valid_indices;
  std::optional<core::NdArray<float>> cached_spatial_coords;
  std::int64_t full_coord_pixel_limit = 50'000'000;
  std::int64_t last_mask_t_idx = -1;
  bool has_mask = false;
  bool mask_is_static = true;
  std::int64_t max_render_dim = 1600;
  StretchState stretch;  // stretch_mode with global_vmin / global_vmax
  std::optional<std::vector<std::int64_t>> bands_idx;
  ColorbarCache _cbar_cache;
  bool show_colorbar = true;
  ImageFit fit;  // img_scale, img_offset_x, img_offset_y
  bool crop_mode = false, ts_mode = false;
  std::optional<std::pair<int, int>> crop_start;
  std::optional<Image> cached_pil_img;
  std::optional<Region> cropped_region;
  std::optional<core::NdArray<float>> _overview;
  std::set<std::string> valid_dates_set;
  std::vector<core::DateTime> obs_datetimes;
  // The slider's date; on a slider of frame positions the shown frame's
  // date, empty for a frame past the time values.
  std::optional<core::DateTime> current_dt;
  // The frame shown, by its position: what the view draws, the label names
  // and the raw export writes. Frames stored at one instant share a slider
  // value and are told apart by it alone.
  std::optional<std::int64_t> current_frame;
  std::string ts_band_var = "ALL";
  std::string display_mode = "RGB";
  std::string res_var = "0";
  std::string smooth_method = "None";
  // The slider value last drawn; NaN when nothing is, so the next change
  // draws whatever its value.
  double last_rendered_ts = std::numeric_limits<double>::quiet_NaN();
  std::optional<core::NdArray<bool>> external_mask_bool;
  // The file external_mask_bool was read from, which no export may replace.
  std::optional<std::string> external_mask_path;
  std::optional<core::OpenedFile> external_mask_file;
  // Every file GDAL read for the mask, which no export may replace either.
  core::RunInputs external_mask_reads;
  bool show_current_time_on_ts = true;
  bool apply_mask = true;
  std::optional<RenderFrame> last_render;  // _render_extent and _render_dims

  std::string mode_var() const;
  void set_mode_var(const std::string& mode);
  void set_apply_mask(bool on);     // as the user toggles it
  void set_stretch_mode(const std::string& mode);  // as the user picks it
  void set_display_choice(const std::string& label);  // the toolbar's selector

  // Widgets (owned by the window).
  ImageCanvas* main_canvas = nullptr;
  QPushButton* crop_btn = nullptr;
  QPushButton* ts_btn = nullptr;
  QComboBox* _disp_combo = nullptr;
  QComboBox* _stretch_combo = nullptr;
  QCheckBox* mask_check = nullptr;
  QLabel* time_label = nullptr;
  TimeSlider* time_slider = nullptr;
  QActionGroup* mode_group = nullptr;
  QActionGroup* stretch_group = nullptr;
  QAction* apply_mask_action = nullptr;
  // The last dialog or plot window each command opened (tests reach them).
  QWidget* last_dialog = nullptr;
  QWidget* last_trend_window = nullptr;
  std::shared_ptr<const TrendData> last_trend_data;  // what that window plots

  UiServices& ui() { return *ui_; }
  // LibTorch's CUDA devices as the CUDA Device dialog sees them (tests
  // replace it).
  std::shared_ptr<CudaRuntime> cuda_runtime;

 private:
  void setup_ui();
  void build_menus();
  void build_toolbar();
  void build_controls();
  void on_window_resize();
  void display_cropped_image(const Image& img);
  void _sync_crop_btn();
  void finish_open(const core::OpenedFile& opened, std::unique_ptr<FrameSource> source);
  void print_open_summary() const;
  void set_mask_state();
  std::vector<double> obs_seconds() const;
  // Every frame carries a time value, so the slider runs over time; else it
  // runs over frame positions, and a frame past the time values is reached
  // as every other one is.
  bool slider_over_time() const;
  // The slider's stops, one per frame in frame order: its instant's seconds
  // on a slider over time, else its position.
  std::vector<double> slider_stops() const;
  // Every frame of the container, dated or not (`qorv export` writes them all).
  std::int64_t frame_count() const;
  // The frame the view shows (its nearest observation for a date).
  std::int64_t shown_frame() const;
  // Draws the slider's current position again (a setting that changes how
  // it looks has changed).
  void redraw_current();
  // The render request of the current view state, without its time.
  RenderRequest render_request() const;
  std::int64_t nearest_obs(const core::DateTime& dt) const;
  // What every export reads besides its output: the open container and the
  // loaded mask's file.
  ExportInputs export_inputs() const;
  // Runs an export's target check; a refusal is shown as the export's error
  // (true), before anything is decoded.
  bool export_target_refused(const std::function<void()>& check);
  // Runs a handler; an error becomes a message box, never escapes to Qt.
  void guarded(const char* title, const std::function<void()>& fn);
  template <class Fn>
  auto slot(Fn fn, const char* title = "Error") {
    return [this, fn, title](auto&&...) { guarded(title, fn); };
  }

  std::shared_ptr<UiServices> ui_;
  std::unique_ptr<TaskRunner> tasks_;
  bool owns_root_ = false;
  bool syncing_ = false;
};

}  // namespace qorv::viewer::interactive
