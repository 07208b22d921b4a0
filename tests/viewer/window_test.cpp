// The main window offscreen: menus and bound controls, opening a container,
// time navigation, selection, picking, dialogs and exports (files reopened
// with GDAL and giflib).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include <gdal_priv.h>
#include <gif_lib.h>

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QProgressDialog>
#include <QTest>
#include <QThread>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"
#include "qorv/viewer/interactive/widgets/time_slider.hpp"
#include "dataset/grid_fixtures.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

using fixtures::app;
using fixtures::ScriptedUi;

std::vector<std::string> menu_labels(QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return out;
}

QMenu* top_menu(QMainWindow* w, const char* title) {
  for (QAction* a : w->menuBar()->actions())
    if (a->text() == title) return a->menu();
  return nullptr;
}

struct Opened {
  test::TempDir dir;
  std::shared_ptr<ScriptedUi> ui = std::make_shared<ScriptedUi>();
  std::unique_ptr<QORVInteractiveViewer> v;
  explicit Opened(std::vector<std::string> times = {"2024-01-01T00:00:00", "2024-03-01T00:00:00",
                                                    "2024-03-01T12:00:00", "2024-06-01T00:00:00"}) {
    app();
    fixtures::write_fixture(dir / "cube.qorv", 24, 32, times);
    v = std::make_unique<QORVInteractiveViewer>(nullptr, "native_cpu", ui);
    v->root->resize(900, 700);
    v->root->show();
    v->load_model((dir / "cube.qorv").string());
    v->wait_for_tasks();
  }
};

TEST(ViewerWindow, MenusAndSharedControls) {
  app();
  auto ui = std::make_shared<ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "", ui);
  EXPECT_EQ(v.root->windowTitle().toStdString(), kViewerTitle);
  EXPECT_EQ(v.mode_var(), "native_wgpu");
  EXPECT_EQ(menu_labels(top_menu(v.root, "File")),
            (std::vector<std::string>{"Open Model...", "Load Mask (Optional)...", "-",
                                      "Save Current View as TIF (Visual)...", "-", "Export Current Frame (Raw Data)...",
                                      "Export Time Series (Raw Data)...", "-", "Export GIF Animation...", "-", "Exit"}));
  EXPECT_EQ(menu_labels(top_menu(v.root, "Tools")),
            (std::vector<std::string>{"WGPU Adapter...", "CUDA Device...", "Chunk Cache...", "-", "Model Info..."}));
  // The stretch menu and the toolbar combo show one variable.
  v.stretch_group->actions().at(5)->trigger();
  EXPECT_EQ(v._stretch_combo->currentText().toStdString(), "Optimized Linear");
  EXPECT_EQ(v.stretch.mode, "Optimized Linear");
  v.apply_mask_action->trigger();
  EXPECT_FALSE(v.apply_mask);
  EXPECT_FALSE(v.mask_check->isChecked());
  // Before any container every command is harmless.
  v.set_display_choice("NDVI");
  EXPECT_EQ(v.display_mode, "NDVI");
  v.export_gif_animation();
  v.save_current_view_as_tif();
  v.show_model_info_dialog();
  v.step_time(1);
  ASSERT_EQ(ui->messages.size(), 3u);
  EXPECT_EQ(ui->messages[0].text, "No model loaded.");
  EXPECT_EQ(ui->messages[1].text, "No image rendered yet.");
  EXPECT_EQ(ui->messages[2].text, "No model loaded. Open a .qorv file first.");
  // Cancelling the open dialog changes nothing.
  v.load_model();
  EXPECT_FALSE(v.is_loaded);
}

TEST(ViewerWindow, CacheSettingsFromTheEnvironment) {
  app();
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases{
      {std::nullopt, 9}, {"0", 1}, {"-4", 1}, {" 12 ", 12}, {"64", 64}, {"abc", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    core::set_env("PYQORV_VIEWER_WGPU_SLOTS", text);
    if (expected) {
      EXPECT_EQ(viewer_cache_setting("PYQORV_VIEWER_WGPU_SLOTS", 9), *expected);
    } else {
      EXPECT_THROW(viewer_cache_setting("PYQORV_VIEWER_WGPU_SLOTS", 9), core::ValueError);
    }
  }
  core::set_env("PYQORV_VIEWER_WGPU_SLOTS", std::nullopt);
  EXPECT_THROW(QORVInteractiveViewer(nullptr, "bogus", std::make_shared<ScriptedUi>()), core::ValueError);
}

TEST(ViewerWindow, OpensNavigatesSelectsAndPicks) {
  Opened o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded) << (o.ui->messages.empty() ? "" : o.ui->messages[0].text);
  EXPECT_EQ(v.H, 24);
  EXPECT_EQ(v.W, 32);
  EXPECT_EQ(*v.bands_idx, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(v.stretch.mode, "Linear 2%");
  EXPECT_EQ(v.time_label->text().toStdString(), "Date: 2024-01-01");
  EXPECT_TRUE(v.main_canvas->has_image());
  EXPECT_EQ(v.root->windowTitle().toStdString(), "Vantrel Viewer - cube.qorv");
  // Next twice reaches the second observation of 1 March, whose day is observed.
  v.step_time(1);
  v.step_time(1);
  EXPECT_EQ(v.current_dt->isoformat(), "2024-03-01T12:00:00");
  EXPECT_NE(v.time_label->styleSheet().toStdString().find("blue"), std::string::npos);
  v.jump_to_click_slider(v.time_slider->width());
  EXPECT_EQ(v.current_dt->isoformat(), "2024-06-01T00:00:00");
  // A drag over the middle of the shown image zooms into it.
  v.toggle_crop_mode();
  EXPECT_EQ(v.crop_btn->text().toStdString(), "✂ Stop Selecting");
  auto at = [&](double px, int offset) { return offset + static_cast<int>(std::ceil(px * v.fit.scale)); };
  const int x0 = at(8, v.fit.offset_x), y0 = at(6, v.fit.offset_y), x1 = at(24, v.fit.offset_x), y1 = at(18, v.fit.offset_y);
  v.on_canvas_press(x0, y0);
  v.on_canvas_drag(x1, y1);
  EXPECT_TRUE(v.main_canvas->has_rect());
  v.on_canvas_release(x1, y1);
  ASSERT_TRUE(v.cropped_region);
  EXPECT_EQ(*v.cropped_region, (Region{8, 6, 24, 18}));
  EXPECT_FALSE(v.main_canvas->has_rect());
  EXPECT_EQ(v.last_render->extent, (Region{8, 6, 24, 18}));
  v.reset_to_full_image();
  EXPECT_FALSE(v.cropped_region);
  // Time-series mode ends selection and opens a plot for the picked pixel.
  v.toggle_ts_mode();
  EXPECT_FALSE(v.crop_mode);
  EXPECT_FALSE(v.crop_btn->isEnabled());
  v.res_var = "16";
  v.smooth_method = "Savitzky-Golay";
  v.on_canvas_press(v.fit.offset_x + static_cast<int>(5.5 * v.fit.scale), v.fit.offset_y + static_cast<int>(3.5 * v.fit.scale));
  v.wait_for_tasks();
  ASSERT_NE(v.last_trend_window, nullptr);
  EXPECT_EQ(v.last_trend_window->windowTitle().toStdString(), "Interpolation (step=16.0d) @ (3, 5)");
  v.toggle_ts_mode();
  EXPECT_TRUE(v.crop_btn->isEnabled());
}

TEST(ViewerWindow, DialogsChangeTheViewerState) {
  Opened o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded);
  v.show_display_settings_dialog();
  auto* apply = v.last_dialog->findChild<QPushButton*>("apply");
  ASSERT_NE(apply, nullptr);
  v.bands_idx = std::vector<std::int64_t>{2, 2, 2};
  apply->click();
  EXPECT_EQ(*v.bands_idx, (std::vector<std::int64_t>{0, 2, 1}));  // fixed presets: green third, blue second
  v.show_timeseries_settings_dialog();
  auto* band = v.last_dialog->findChild<QComboBox*>("band");
  ASSERT_EQ(band->count(), 4);
  band->setCurrentIndex(2);
  EXPECT_EQ(v.ts_band_var, "Band 2");
  v.last_dialog->close();
  v.show_model_info_dialog();
  auto* dims = v.last_dialog->findChild<QLabel*>("Dimensions (T×H×W×C)");
  ASSERT_NE(dims, nullptr);
  EXPECT_EQ(dims->text().toStdString(), "4 × 24 × 32 × 3");
  v.last_dialog->close();
  // A one-chunk container goes through the dataset's reader cache too: its
  // drawn chunk is resident, and a new bound reaches the open dataset.
  o.ui->ints.push_back(5);
  v.show_chunk_cache_dialog();
  EXPECT_EQ(v.max_cached_chunk_readers, 5);
  EXPECT_NE(o.ui->prompts.at(0).find("Currently resident: 1 model(s), estimated "), std::string::npos)
      << o.ui->prompts.at(0);
  EXPECT_EQ(v.reader->chunk_reader_cache_info()->at("max_entries"), 5);
}

TEST(ViewerWindow, SliderDragsThroughTime) {
  Opened o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded);
  TimeSlider* s = v.time_slider;
  const int y = s->height() / 2, w = s->width();
  const auto first = v.cached_pil_img->pixels;
  // The press jumps to its fraction and starts a drag that follows the
  // pointer; each move past the redraw threshold draws that moment.
  QTest::mousePress(s, Qt::LeftButton, {}, QPoint(w / 4, y));
  EXPECT_TRUE(s->isSliderDown());
  const double quarter = v.last_rendered_ts;
  EXPECT_NEAR(quarter, s->lo() + 0.25 * (s->hi() - s->lo()), (s->hi() - s->lo()) / w + 1);
  QTest::mouseMove(s, QPoint(w / 2, y));
  EXPECT_GT(v.last_rendered_ts, quarter);
  EXPECT_EQ(v.current_dt->strftime("%Y-%m"), "2024-03");
  QTest::mouseMove(s, QPoint(w + 40, y));  // beyond the end: clipped to the last observation
  QTest::mouseRelease(s, Qt::LeftButton, {}, QPoint(w + 40, y));
  EXPECT_FALSE(s->isSliderDown());
  EXPECT_EQ(v.current_dt->isoformat(), "2024-06-01T00:00:00");
  EXPECT_EQ(v.time_label->text().toStdString(), "Date: 2024-06-01");
  EXPECT_NE(v.cached_pil_img->pixels, first);  // another frame is shown
  // A click without moving still jumps, to the first observation here.
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(0, y));
  EXPECT_EQ(v.current_dt->isoformat(), "2024-01-01T00:00:00");
  EXPECT_EQ(v.cached_pil_img->pixels, first);
}

GDALDataset* open_raster(const std::filesystem::path& p) {
  GDALAllRegister();
  return static_cast<GDALDataset*>(GDALOpen(p.string().c_str(), GA_ReadOnly));
}

TEST(ViewerExports, ViewFrameSeriesAndGif) {
  Opened o;
  auto& v = *o.v;
  ASSERT_TRUE(v.is_loaded);
  // The shown view: three bytes bands on the dataset's grid.
  o.ui->paths.push_back(o.dir.str("view.tif"));
  v.save_current_view_as_tif();
  EXPECT_EQ(o.ui->offered_names.back(), "QORV_RGB_20240101.tif");
  {
    std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> ds(open_raster(o.dir / "view.tif"), [](GDALDataset* d) { GDALClose(d); });
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->GetRasterCount(), 3);
    EXPECT_EQ(ds->GetRasterBand(1)->GetRasterDataType(), GDT_Byte);
    double gt[6];
    ds->GetGeoTransform(gt);
    EXPECT_EQ(gt[0], 600000);
    EXPECT_EQ(gt[1], 30);
  }
  // A folder typed into the chooser that is not there yet is made, as for
  // the raw exports.
  o.ui->paths.push_back(o.dir.str("made/deeper/view.tif"));
  v.save_current_view_as_tif();
  EXPECT_TRUE(std::filesystem::is_regular_file(o.dir / "made/deeper/view.tif"));
  // A raw frame of a selected region: float32, the region's size and origin.
  // Its progress dialog is gone before the result box opens, also while
  // that box runs its own event loop.
  int progress_shown = 0;
  o.ui->on_message = [&](const fixtures::Message&) {
    for (int i = 0; i < 40; ++i) {
      QCoreApplication::processEvents();
      QThread::msleep(10);
    }
    for (auto* p : v.root->findChildren<QProgressDialog*>()) progress_shown += p->isVisible();
  };
  v.cropped_region = Region{4, 2, 20, 12};
  o.ui->paths.push_back(o.dir.str("frame.tif"));
  v.save_current_frame_raw();
  v.wait_for_tasks();
  o.ui->on_message = nullptr;
  EXPECT_EQ(o.ui->messages.back().title, "Success");
  EXPECT_EQ(progress_shown, 0);
  EXPECT_EQ(o.ui->offered_names.back(), "Raw_20240101_Crop.tif");
  {
    std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> ds(open_raster(o.dir / "frame.tif"), [](GDALDataset* d) { GDALClose(d); });
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->GetRasterXSize(), 16);
    EXPECT_EQ(ds->GetRasterYSize(), 10);
    EXPECT_EQ(ds->GetRasterBand(1)->GetRasterDataType(), GDT_Float32);
    EXPECT_STREQ(ds->GetRasterBand(3)->GetDescription(), "Band_3");
    double gt[6];
    ds->GetGeoTransform(gt);
    EXPECT_EQ(gt[0], 600000 + 4 * 30);
    EXPECT_EQ(gt[3], 5000000 - 2 * 30);
  }
  v.cropped_region.reset();
  // The series: one file per observation, the two of 1 March apart.
  std::filesystem::create_directories(o.dir / "series");
  o.ui->paths.push_back(o.dir.str("series"));
  v.save_time_series_raw();
  v.wait_for_tasks();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(o.dir / "series")) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"QORV_Raw_20240101_Full.tif", "QORV_Raw_20240301_000000_Full.tif",
                                             "QORV_Raw_20240301_120000_Full.tif", "QORV_Raw_20240601_Full.tif"}));
  EXPECT_EQ(o.ui->messages.back().text, "Exported 4 files to:\n" + o.dir.str("series"));
  // A GIF over every observation; the shown view is untouched.
  const auto shown = *v.current_dt;
  v.export_gif_animation();
  auto* dialog = v.last_dialog;
  dialog->findChild<QLineEdit*>("interval")->setText("0");
  dialog->findChild<QPushButton*>("export")->click();
  EXPECT_EQ(o.ui->messages.back().text, "Invalid interval value. Must be a positive integer.");
  dialog->findChild<QLineEdit*>("interval")->setText("250");
  dialog->findChild<QLineEdit*>("scale")->setText("1.0");
  o.ui->paths.push_back(o.dir.str("anim.gif"));
  dialog->findChild<QPushButton*>("export")->click();
  v.wait_for_tasks();
  EXPECT_EQ(o.ui->offered_names.back(), "QORV_RGB_2024-01-01_2024-06-01.gif");
  EXPECT_TRUE(v.root->isEnabled());
  EXPECT_EQ(*v.current_dt, shown);
  int err = 0;
  GifFileType* gif = DGifOpenFileName(o.dir.str("anim.gif").c_str(), &err);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  EXPECT_EQ(gif->ImageCount, 4);
  GraphicsControlBlock gcb;
  DGifSavedExtensionToGCB(gif, 1, &gcb);
  EXPECT_EQ(gcb.DelayTime, 25);
  DGifCloseFile(gif, &err);
  // Every export gets the mode any new file gets, not one of its own.
  std::ofstream(o.dir / "plain") << "x";
  const auto mode = std::filesystem::status(o.dir / "plain").permissions();
  for (const char* name : {"view.tif", "frame.tif", "anim.gif", "series/QORV_Raw_20240101_Full.tif"})
    EXPECT_EQ(std::filesystem::status(o.dir / name).permissions(), mode) << name;
}

// The frames in a written GIF.
int gif_frames(const std::filesystem::path& p) {
  int err = 0;
  GifFileType* gif = DGifOpenFileName(p.string().c_str(), &err);
  if (gif == nullptr) return -1;
  const int n = DGifSlurp(gif) == GIF_OK ? gif->ImageCount : -1;
  DGifCloseFile(gif, &err);
  return n;
}

// The GIF dialog lists one entry per frame (a day with several frames
// gives each its UTC time) and takes the frames from the entries picked,
// however many share a day; by default every frame.
TEST(ViewerExports, TheGifTakesTheFramesPicked) {
  struct Pick {
    std::optional<int> start, end;  // none: the dialog's default
    int frames;
    std::string offered;
  };
  struct Series {
    std::string name;
    std::vector<std::string> times, entries;
    std::vector<Pick> picks;
  };
  const std::vector<Series> series{
      {"two frames on one day",
       {"2015-12-01T10:00:00", "2015-12-08T10:00:00", "2015-12-08T10:30:00", "2015-12-15T10:00:00"},
       {"2015-12-01", "2015-12-08 10:00:00 UTC", "2015-12-08 10:30:00 UTC", "2015-12-15"},
       {{std::nullopt, std::nullopt, 4, "QORV_RGB_2015-12-01_2015-12-15.gif"},
        {0, 2, 3, "QORV_RGB_2015-12-01_2015-12-08.gif"},  // the day's second frame as the end is in
        {2, 3, 2, "QORV_RGB_2015-12-08_2015-12-15.gif"},  // as the start, the one before it is out
        {1, 1, 1, "QORV_RGB_2015-12-08_2015-12-08.gif"},
        {2, 2, 1, "QORV_RGB_2015-12-08_2015-12-08.gif"}}},
      {"one day",
       {"2024-01-01T00:00:00", "2024-01-01T06:00:00", "2024-01-01T12:00:00"},
       {"2024-01-01 00:00:00 UTC", "2024-01-01 06:00:00 UTC", "2024-01-01 12:00:00 UTC"},
       {{std::nullopt, std::nullopt, 3, "QORV_RGB_2024-01-01_2024-01-01.gif"},
        {1, 2, 2, "QORV_RGB_2024-01-01_2024-01-01.gif"}}},
  };
  for (const Series& s : series) {
    SCOPED_TRACE(s.name);
    Opened o(s.times);
    auto& v = *o.v;
    ASSERT_TRUE(v.is_loaded);
    int n = 0;
    for (const Pick& p : s.picks) {
      SCOPED_TRACE(n);
      v.export_gif_animation();
      auto* start = v.last_dialog->findChild<QComboBox*>("start");
      auto* end = v.last_dialog->findChild<QComboBox*>("end");
      std::vector<std::string> entries;
      for (int i = 0; i < start->count(); ++i) entries.push_back(start->itemText(i).toStdString());
      EXPECT_EQ(entries, s.entries);
      if (p.start) start->setCurrentIndex(*p.start);
      if (p.end) end->setCurrentIndex(*p.end);
      v.last_dialog->findChild<QLineEdit*>("scale")->setText("0.2");
      const auto out = o.dir / ("anim" + std::to_string(n++) + ".gif");
      o.ui->paths.push_back(out.string());
      v.last_dialog->findChild<QPushButton*>("export")->click();
      v.wait_for_tasks();
      EXPECT_EQ(o.ui->messages.back().title, "Success") << o.ui->messages.back().text;
      EXPECT_EQ(o.ui->offered_names.back(), p.offered);
      EXPECT_EQ(gif_frames(out), p.frames);
    }
  }
}

// Every frame is reached by stepping, both ways, and by the slider, also
// where the clock reads the same twice (a daylight-saving change, told by
// the stored offsets) and where frames lie 0.04 s apart: the view is drawn
// at the frame's instant, the step line and the label name it, and the raw
// export writes it.
TEST(ViewerWindow, EveryFrameIsReachedByStepsAndTheSlider) {
  std::vector<std::string> fine;
  for (int k = 0; k < 24; ++k) fine.push_back(fmt::format("2020-03-01T06:30:00.{:06d}", k * 40'000));
  const std::vector<std::pair<std::string, std::vector<std::string>>> series{
      {"hourly across a daylight-saving change",
       {"2021-10-31T00:30:00+02:00", "2021-10-31T01:30:00+02:00", "2021-10-31T02:30:00+02:00",
        "2021-10-31T02:30:00+01:00", "2021-10-31T03:30:00+01:00"}},
      {"0.04 s apart", fine},
  };
  for (const auto& [name, times] : series) {
    SCOPED_TRACE(name);
    Opened o(times);
    auto& v = *o.v;
    ASSERT_TRUE(v.is_loaded);
    const auto n = static_cast<std::int64_t>(times.size());
    ASSERT_EQ(static_cast<std::int64_t>(v.obs_datetimes.size()), n);
    double half_gap = 1e300;
    for (std::int64_t k = 1; k < n; ++k)
      half_gap = std::min(half_gap, (to_seconds(v.obs_datetimes[k]) - to_seconds(v.obs_datetimes[k - 1])) / 2);
    // What the view, the label and the raw export show is frame k.
    const auto shows = [&](std::int64_t k, bool exact) {
      SCOPED_TRACE(k);
      const core::DateTime& d = v.obs_datetimes[static_cast<std::size_t>(k)];
      if (exact) {
        EXPECT_EQ(*v.current_dt, d);
        EXPECT_EQ(v.last_rendered_ts, to_seconds(d));
      } else {
        EXPECT_LT(std::abs(to_seconds(*v.current_dt) - to_seconds(d)), half_gap);
      }
      if (exact) {
        EXPECT_EQ(v.time_label->text().toStdString(), "Date: " + frame_name(v.obs_datetimes, n, k));
      } else {
        EXPECT_EQ(v.time_label->text().toStdString().rfind("Date: " + utils::frame_day(d), 0), 0u)
            << v.time_label->text().toStdString();
      }
      EXPECT_EQ(v.current_frame, k);
      const auto out = o.dir / fmt::format("frame{}.tif", k);
      o.ui->paths.push_back(out.string());
      v.save_current_frame_raw();
      v.wait_for_tasks();
      std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> ds(open_raster(out), [](GDALDataset* p) { GDALClose(p); });
      ASSERT_TRUE(ds);
      std::vector<float> got(static_cast<std::size_t>(v.H * v.W));
      ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, static_cast<int>(v.W), static_cast<int>(v.H), got.data(),
                                               static_cast<int>(v.W), static_cast<int>(v.H), GDT_Float32, 0, 0),
                CE_None);
      const core::NdArray<float> want = v.reader->reconstruct_window(k, 0, 0, v.H, v.W);
      for (std::int64_t i = 0; i < v.H * v.W; ++i) ASSERT_EQ(got[i], want.data()[i * v.C]) << i;
      std::filesystem::remove(out);
    };
    shows(0, true);
    for (std::int64_t k = 1; k < n; ++k) {
      const std::string said = test::captured_stdout([&] { v.step_time(1); });
      EXPECT_NE(said.find(fmt::format("Jump to Frame {}/{}: {}\n", k + 1, n,
                                      v.obs_datetimes[static_cast<std::size_t>(k)].isoformat(' '))),
                std::string::npos)
          << said;
      shows(k, true);
    }
    v.step_time(1);  // past the last: it stays
    shows(n - 1, true);
    for (std::int64_t k = n - 2; k >= 0; --k) {
      v.step_time(-1);
      shows(k, true);
    }
    // A click at each frame's place on the slider shows that frame.
    TimeSlider* s = v.time_slider;
    const double lo = s->lo(), hi = s->hi();
    for (std::int64_t k = 0; k < n; ++k) {
      const double at = (to_seconds(v.obs_datetimes[static_cast<std::size_t>(k)]) - lo) / (hi - lo);
      QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(static_cast<int>(std::lround(at * s->width())), s->height() / 2));
      shows(k, false);
    }
  }
}

TEST(ViewerWindow, ContainerWithoutTimestampsOpensOnOnePosition) {
  Opened o(std::vector<std::string>{});
  ASSERT_TRUE(o.v->is_loaded) << (o.ui->messages.empty() ? "" : o.ui->messages[0].text);
  EXPECT_TRUE(o.v->obs_datetimes.empty());
  EXPECT_EQ(o.v->time_slider->lo(), o.v->time_slider->hi());
  EXPECT_TRUE(o.v->main_canvas->has_image());
}

}  // namespace
}  // namespace qorv::viewer::interactive

namespace qorv::viewer::interactive {
namespace {

TEST(ViewerModule, GdalDataFromTheInstallationPrefix) {
  test::TempDir dir;
  auto make = [&](const std::filesystem::path& rel, bool as_dir) {
    std::filesystem::create_directories(dir / rel);
    if (as_dir) std::filesystem::create_directories(dir / rel / "gdalvrt.xsd");
    else std::ofstream(dir / rel / "gdalvrt.xsd") << "x";
  };
  const auto saved = core::env_text("GDAL_DATA");
  make("share/gdal", false);
  make("Library/share/gdal", true);  // a directory named like the file does not count
  core::set_env("GDAL_DATA", "");
  set_gdal_data_from_prefix(dir.path());
  EXPECT_EQ(core::env_text("GDAL_DATA"), (dir / "share" / "gdal").string());
  core::set_env("GDAL_DATA", "/nowhere");
  set_gdal_data_from_prefix(dir.path());
  EXPECT_EQ(core::env_text("GDAL_DATA"), "/nowhere");
  core::set_env("GDAL_DATA", saved);
}

}  // namespace
}  // namespace qorv::viewer::interactive

namespace qorv::viewer::interactive {
namespace {

// A grid container of `spec` opened in a shown viewer.
struct OpenedGrid {
  test::TempDir dir;
  std::shared_ptr<ScriptedUi> ui = std::make_shared<ScriptedUi>();
  std::unique_ptr<QORVInteractiveViewer> viewer;
  explicit OpenedGrid(const test::GridSpec& spec) {
    app();
    const auto path = test::write_grid_container(dir / "grid.qorv", spec);
    viewer = std::make_unique<QORVInteractiveViewer>(nullptr, "native_cpu", ui);
    viewer->root->resize(800, 600);
    viewer->root->show();
    viewer->load_model(path.string());
    viewer->wait_for_tasks();
  }
};

TEST(ViewerWindow, MultiChunkContainersOpenThroughTheBridge) {
  test::GridSpec spec;
  spec.T = 4, spec.H = 6, spec.W = 8, spec.t_cuts = {2}, spec.y_cuts = {3}, spec.x_cuts = {4};
  OpenedGrid o(spec);
  QORVInteractiveViewer& v = *o.viewer;
  const auto& ui = o.ui;
  const test::TempDir& dir = o.dir;
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  EXPECT_EQ(v.reader->chunk_count(), 8);
  EXPECT_EQ(v.W, 8);
  EXPECT_TRUE(v.main_canvas->has_image());
  // The interpolated grid of a pixel decodes through the bridge.
  v.res_var = "1";
  v.smooth_method = "Simple";
  v.popup_trend_window(4, 5);
  v.wait_for_tasks();
  ASSERT_NE(v.last_trend_window, nullptr) << (ui->messages.empty() ? "" : ui->messages.back().text);
  EXPECT_EQ(v.last_trend_window->windowTitle().toStdString(), "Interpolation (step=1.0d) @ (4, 5)");
  // A raw frame across the chunk seams.
  ui->paths.push_back(dir.str("frame.tif"));
  v.save_current_frame_raw();
  v.wait_for_tasks();
  EXPECT_EQ(ui->messages.back().title, "Success");
}

// Two chunks side by side, the second of which cannot be decoded.
test::GridSpec undecodable_second_chunk() {
  test::GridSpec spec;
  spec.T = 2, spec.H = 6, spec.W = 8, spec.x_cuts = {4};
  spec.tweak = [](testing_support::BlobParts& parts, std::size_t i) {
    if (i == 1) parts.weights.resize(3);
  };
  return spec;
}

// A frame one of whose chunks cannot be decoded is reported and written
// nowhere: no file appears, a file already at the chosen path stays, and
// the series stops before its first file.
TEST(ViewerWindow, RawExportsOfAnUndecodableFrameLeaveNoFile) {
  OpenedGrid o(undecodable_second_chunk());
  QORVInteractiveViewer& v = *o.viewer;
  const auto& ui = o.ui;
  const test::TempDir& dir = o.dir;
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  ui->paths.push_back(dir.str("frame.tif"));
  v.save_current_frame_raw();
  v.wait_for_tasks();
  EXPECT_EQ(ui->messages.back().title, "Export Error");
  EXPECT_FALSE(std::filesystem::exists(dir / "frame.tif"));
  std::ofstream(dir / "kept.tif") << "earlier export";
  ui->paths.push_back(dir.str("kept.tif"));
  v.save_current_frame_raw();
  v.wait_for_tasks();
  EXPECT_EQ(ui->messages.back().title, "Export Error");
  std::ifstream kept(dir / "kept.tif");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier export");
  std::filesystem::create_directories(dir / "series");
  ui->paths.push_back(dir.str("series"));
  v.save_time_series_raw();
  v.wait_for_tasks();
  EXPECT_EQ(ui->messages.back().title, "Export Error");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "series"));
}

// The viewer's exports make a missing folder and take it away again when
// the write fails, however the folder is spelled; through a link, what was
// made behind it goes and the link stays.
TEST(ViewerWindow, AFailedExportLeavesNothingHoweverTheFolderIsSpelled) {
  OpenedGrid o(undecodable_second_chunk());
  QORVInteractiveViewer& v = *o.viewer;
  const auto& ui = o.ui;
  const test::TempDir& dir = o.dir;
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  std::filesystem::create_directories(dir / "store");
  std::filesystem::create_symlink(dir / "store", dir / "link");
  std::filesystem::create_symlink(dir / "behind" / "made", dir / "dangling");
  const std::string d = dir.path().string();
  for (const std::string& folder : {d + "/newdir", d + "/newdir/", d + "/newdir//", d + "/./newdir/.",
                                    d + "/link/newdir/", d + "/dangling/"}) {
    for (const bool series : {false, true}) {
      SCOPED_TRACE(folder + (series ? " (series)" : " (frame)"));
      ui->paths.push_back(series ? folder : folder + "/frame.tif");
      if (series) {
        v.save_time_series_raw();
      } else {
        v.save_current_frame_raw();
      }
      v.wait_for_tasks();
      EXPECT_EQ(ui->messages.back().title, "Export Error");
      EXPECT_FALSE(std::filesystem::exists(dir / "newdir"));
      EXPECT_FALSE(std::filesystem::exists(dir / "behind"));
      EXPECT_TRUE(std::filesystem::is_empty(dir / "store"));
      EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
      EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
    }
  }
}

// A GeoTIFF's values band by band and its geotransform.
struct RasterValues {
  std::vector<float> values;
  std::array<double, 6> gt{};
  int width = 0, height = 0, bands = 0;
};

RasterValues read_raster(const std::filesystem::path& p) {
  RasterValues out;
  std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> ds(open_raster(p), [](GDALDataset* d) { GDALClose(d); });
  if (!ds) return out;
  out.width = ds->GetRasterXSize(), out.height = ds->GetRasterYSize(), out.bands = ds->GetRasterCount();
  ds->GetGeoTransform(out.gt.data());
  out.values.resize(static_cast<std::size_t>(out.width) * out.height * out.bands);
  const CPLErr read = ds->RasterIO(GF_Read, 0, 0, out.width, out.height, out.values.data(), out.width, out.height,
                                   GDT_Float32, out.bands, nullptr, 0, 0, 0, nullptr);
  if (read != CE_None) out.values.clear();
  return out;
}

void expect_same_raster(const std::filesystem::path& got, const std::filesystem::path& want) {
  const RasterValues a = read_raster(got), b = read_raster(want);
  ASSERT_FALSE(a.values.empty()) << got;
  ASSERT_EQ(a.values.size(), b.values.size()) << got;
  EXPECT_EQ(a.gt, b.gt) << got;
  for (std::size_t i = 0; i < a.values.size(); ++i)
    ASSERT_NEAR(a.values[i], b.values[i], 1e-5 * (1 + std::abs(b.values[i]))) << got << " value " << i;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A container without dates exports from the viewer as the program's export
// writes it: the frame shown (the first), named by its index, and every
// frame of the series.
TEST(ViewerWindow, UndatedContainersExportEveryFrameByIndex) {
  test::GridSpec spec;
  spec.T = 3, spec.H = 6, spec.W = 8, spec.t_cuts = {2}, spec.with_time = false;
  spec.edit_meta = [](format::Meta& m) {
    m.time = format::TimeInfo{};
    m.time->global_start = core::Json("2024-03-01T00:00:00");
    m.time->global_end = core::Json("2024-03-03T00:00:00");
  };
  OpenedGrid o(spec);
  QORVInteractiveViewer& v = *o.viewer;
  ASSERT_TRUE(v.is_loaded) << (o.ui->messages.empty() ? "" : o.ui->messages[0].text);
  ASSERT_TRUE(v.obs_datetimes.empty());
  dataset::QORVDataset(o.dir.str("grid.qorv"), "native_cpu").to_tifs(o.dir.str("program"), {.progress = false});
  const std::vector<std::string> program = names_in(o.dir / "program");
  ASSERT_EQ(program.size(), 3u);

  o.ui->paths.push_back(o.dir.str("frame.tif"));
  v.save_current_frame_raw();
  v.wait_for_tasks();
  EXPECT_EQ(o.ui->offered_names.back(), "Raw_0_Full.tif");
  ASSERT_EQ(o.ui->messages.back().title, "Success") << o.ui->messages.back().text;
  expect_same_raster(o.dir / "frame.tif", o.dir / "program" / program[0]);

  std::filesystem::create_directories(o.dir / "series");
  o.ui->paths.push_back(o.dir.str("series"));
  v.save_time_series_raw();
  v.wait_for_tasks();
  EXPECT_EQ(o.ui->messages.back().text, "Exported 3 files to:\n" + o.dir.str("series"));
  const std::vector<std::string> series = names_in(o.dir / "series");
  ASSERT_EQ(series, (std::vector<std::string>{"QORV_Raw_0_Full.tif", "QORV_Raw_1_Full.tif", "QORV_Raw_2_Full.tif"}));
  for (std::size_t k = 0; k < series.size(); ++k)
    expect_same_raster(o.dir / "series" / series[k], o.dir / "program" / program[k]);
}

}  // namespace
}  // namespace qorv::viewer::interactive

namespace qorv::viewer::interactive {
namespace {

// A container whose meta.json dates no frame (no time section, or one whose
// values and dates are null; its chunks keep the range they were trained
// on) opens, steps through its frames by index, draws each frame from that
// frame's values and exports the shown frame as the program's export writes
// it. The series plot, which places values at their dates, refuses clearly.
TEST(ViewerWindow, ContainersWithoutDatedFramesOpenAndShowEveryFrame) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> t_cuts;
    bool null_section;
  };
  for (const Case& c : {Case{"no time section, one chunk", {}, false},
                        Case{"null time values and dates, cut in time", {2}, true}}) {
    SCOPED_TRACE(c.name);
    app();
    test::GridSpec spec;
    spec.T = 3, spec.H = 6, spec.W = 8, spec.t_cuts = c.t_cuts, spec.with_time = false;
    if (c.null_section) spec.edit_meta = [](format::Meta& m) { m.time = format::TimeInfo{}; };
    test::TempDir dir;
    testing_support::copy_container_edited(test::write_grid_container(dir / "src.qorv", spec), dir / "grid.qorv",
                                           [](format::ChunkMeta& m) {
                                             m.train_time_range = format::TrainTimeRange{
                                                 "2024-03-01T00:00:00", "2024-03-03T00:00:00", 3};
                                           });
    auto ui = std::make_shared<ScriptedUi>();
    QORVInteractiveViewer v(nullptr, "native_cpu", ui);
    v.root->resize(800, 600);
    v.root->show();
    v.load_model(dir.str("grid.qorv"));
    v.wait_for_tasks();
    ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
    EXPECT_TRUE(ui->messages.empty()) << ui->messages[0].text;
    EXPECT_EQ(v.time_label->text().toStdString(), "Frame 0");
    EXPECT_EQ(v.time_slider->lo(), 0.0);
    EXPECT_EQ(v.time_slider->hi(), 2.0);
    ASSERT_TRUE(v.main_canvas->has_image());
    const QImage first = v.main_canvas->image();

    // The last frame is drawn from its own values, as the dataset reads them.
    v.step_time(1);
    v.step_time(1);
    EXPECT_EQ(v.time_label->text().toStdString(), "Frame 2");
    EXPECT_NE(v.main_canvas->image(), first);
    dataset::QORVDataset ds(dir.str("grid.qorv"), "native_cpu");
    for (std::int64_t k : {0, 2}) {
      RenderRequest rq{.frame = k, .display_mode = "RGB", .W = v.W, .H = v.H};
      StretchState stretch = v.stretch;
      ColorbarCache colorbars;
      const RenderResult drawn = render_view(*v.reader, rq, stretch, colorbars);
      const core::NdArray<float> want = ds.read(dataset::TimeValue{k});
      ASSERT_EQ(drawn.values.size(), want.size());
      for (std::int64_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(std::isfinite(drawn.values.data()[i])) << "frame " << k << " value " << i;
        ASSERT_NEAR(drawn.values.data()[i], want.data()[i], 1e-4 * (1 + std::abs(want.data()[i])))
            << "frame " << k << " value " << i;
      }
    }

    // The shown (last) frame exports as the program writes it.
    ds.to_tifs(dir.str("program"), {.progress = false});
    const std::vector<std::string> program = names_in(dir / "program");
    ASSERT_EQ(program.size(), 3u);
    ui->paths.push_back(dir.str("frame.tif"));
    v.save_current_frame_raw();
    v.wait_for_tasks();
    EXPECT_EQ(ui->offered_names.back(), "Raw_2_Full.tif");
    ASSERT_EQ(ui->messages.back().title, "Success") << ui->messages.back().text;
    expect_same_raster(dir / "frame.tif", dir / "program" / program[2]);

    v.popup_trend_window(2, 3);
    v.wait_for_tasks();
    EXPECT_EQ(v.last_trend_window, nullptr);
    EXPECT_EQ(ui->messages.back().text, "The frames of this container carry no dates: there is no time series to plot.");
  }
}

}  // namespace
}  // namespace qorv::viewer::interactive

namespace qorv::viewer::interactive {
namespace {

// A container whose first chunk fails its check sum still opens: the mode
// is told by a chunk that reads, and the frames of the sound chunk draw.
TEST(ViewerWindow, ContainerWithItsFirstChunkDamagedOpens) {
  app();
  test::GridSpec spec;
  spec.T = 4, spec.H = 6, spec.W = 8, spec.t_cuts = {2};
  test::TempDir dir;
  const std::string bytes = test::with_entry_byte_flipped(
      test::read_text(test::write_grid_container(dir / "src.qorv", spec)), "chunks/t0000_y0000_x0000.qorvc");
  ASSERT_FALSE(bytes.empty());
  std::ofstream(dir / "broken.qorv", std::ios::binary | std::ios::trunc) << bytes;
  auto ui = std::make_shared<ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  v.root->resize(800, 600);
  v.root->show();
  v.load_model(dir.str("broken.qorv"));
  v.wait_for_tasks();
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  EXPECT_EQ(v.mode_var(), "native_cpu");
  v.step_time(1);
  v.step_time(1);
  v.wait_for_tasks();
  EXPECT_TRUE(v.main_canvas->has_image());
}

}  // namespace
}  // namespace qorv::viewer::interactive

namespace qorv::viewer::interactive {
namespace {

// The view GeoTIFF and the GIF, saved through a link, keep the link and
// replace the file it names; the lock is that file's, so an export by the
// link's name is refused while a writer holds the target's, and the other
// way round.
TEST(ViewerWindow, ExportsThroughALinkKeepTheLinkAndShareItsTargetsLock) {
  app();
  test::TempDir dir;
  fixtures::write_fixture(dir / "cube.qorv", 24, 32);
  auto ui = std::make_shared<ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  v.root->resize(900, 700);
  v.root->show();
  v.load_model(dir.str("cube.qorv"));
  v.wait_for_tasks();
  ASSERT_TRUE(v.is_loaded);
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  struct Case {
    std::string name, error_title, error_lead, magic;
    std::function<void(const std::filesystem::path&)> save;
  };
  const std::vector<Case> cases = {
      {"view.tif", "Error", "Failed to save TIF:\n", "II",
       [&](const std::filesystem::path& out) {
         ui->paths.push_back(out.string());
         v.save_current_view_as_tif();
       }},
      {"anim.gif", "Export Error", "", "GIF8",
       [&](const std::filesystem::path& out) {
         v.export_gif_animation();
         v.last_dialog->findChild<QLineEdit*>("scale")->setText("1.0");
         ui->paths.push_back(out.string());
         v.last_dialog->findChild<QPushButton*>("export")->click();
         v.wait_for_tasks();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path target = root / "store" / c.name, link = root / ("link-" + c.name);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << "old";
    std::filesystem::create_symlink(target, link);
    for (const auto& [held, written] : {std::pair{target, link}, std::pair{link, target}}) {
      const core::WriterLock running = core::lock_output(held);
      ui->messages.clear();
      c.save(written);
      ASSERT_FALSE(ui->messages.empty());
      EXPECT_EQ(ui->messages.back().title, c.error_title);
      EXPECT_EQ(ui->messages.back().text,
                c.error_lead + written.string() + ": another run is writing it (it holds the lock " +
                    target.string() + ".lock); wait for it to end or choose another output");
    }
    EXPECT_EQ(test::read_text(target), "old");
    ui->messages.clear();
    c.save(link);
    for (const auto& m : ui->messages) EXPECT_NE(m.title, c.error_title) << m.text;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::read_text(target).rfind(c.magic, 0), 0u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want{"anim.gif", "view.tif"};
    if (c.name == "view.tif") want = {"view.tif"};
    EXPECT_EQ(names, want);
  }
}

}  // namespace
}  // namespace qorv::viewer::interactive
