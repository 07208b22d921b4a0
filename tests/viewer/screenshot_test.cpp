// A look at the real window: encodes the demo series into a multi-chunk
// container with the tiled encoder, opens it, picks its centre pixel in
// time-series mode, all through input events on the widgets, and saves the
// main window and the series plot as PNG files into
// QORV_VIEWER_SCREENSHOT_DIR. A container of the GPU compressor named by
// QORV_VIEWER_NETWORK_CONTAINER is opened in the network mode and drawn the
// same way. scripts/viewer-screenshot.sh runs both under Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QMainWindow>
#include <QComboBox>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include "qorv/core/json.hpp"
#include "qorv/reader/field_network.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"
#include "qorv/viewer/interactive/widgets/time_slider.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

#ifdef QORV_HAVE_TORCH
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#endif

namespace qorv::viewer::interactive {
namespace {

void settle() {
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(10);
  }
}

// Steps the toolbar's stretch selector with the arrow keys to `mode`.
void pick_stretch_by_keys(QORVInteractiveViewer& v, const QString& mode) {
  const int wanted = v._stretch_combo->findText(mode);
  while (v._stretch_combo->currentIndex() < wanted) QTest::keyClick(v._stretch_combo, Qt::Key_Down);
  while (v._stretch_combo->currentIndex() > wanted) QTest::keyClick(v._stretch_combo, Qt::Key_Up);
}

// Drags the time slider's handle from the start to `fraction` of its width.
void drag_slider_to_fraction(TimeSlider* s, double fraction) {
  const int y = s->height() / 2;
  const int end = static_cast<int>(s->width() * fraction);
  QTest::mousePress(s, Qt::LeftButton, {}, QPoint(0, y));
  for (int x = 0; x <= end; x += 8) QTest::mouseMove(s, QPoint(x, y));
  QTest::mouseRelease(s, Qt::LeftButton, {}, QPoint(end, y));
}

// The demo series encoded by the tiled encoder into `dir`: 50 x 50 pixels,
// four chunks.
std::filesystem::path encode_demo(const test::TempDir& dir) {
  const tiled::EncodeTiledOptions options = fixtures::quick_tiled_options(32, "native_cpu");
  return tiled::encode_tiled(std::filesystem::path(QORV_SOURCE_DIR) / "data/demo/cbers4_awfi_24",
                             dir / "cbers4.qorv", options);
}

// Shows `v` at 1280 x 860 and loads `container`; empty when it loaded, else
// the first message the viewer showed.
std::string show_and_load(QORVInteractiveViewer& v, const fixtures::ScriptedUi& ui, const std::string& container) {
  v.root->resize(1280, 860);
  v.root->show();
  settle();
  v.load_model(container);
  v.wait_for_tasks();
  if (v.is_loaded) return "";
  return ui.messages.empty() ? "not loaded" : ui.messages.front().text;
}

TEST(Screenshot, MainWindowAndSeriesPlot) {
  const char* out = std::getenv("QORV_VIEWER_SCREENSHOT_DIR");
  if (!out) GTEST_SKIP() << "set QORV_VIEWER_SCREENSHOT_DIR";
  test::TempDir tmp;
  const auto container = encode_demo(tmp);
  fixtures::app();
  auto ui = std::make_shared<fixtures::ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  ASSERT_EQ(show_and_load(v, *ui, container.string()), "");
  // Everything below is what a user does, as input events on the widgets.
  pick_stretch_by_keys(v, "Linear 2%");
  EXPECT_EQ(v.stretch.mode, "Linear 2%");
  drag_slider_to_fraction(v.time_slider, 1.0 / 3.0);
  EXPECT_GT(v.last_rendered_ts, v.time_slider->lo());
  settle();
  // Time-series settings typed into their dialog: an 8-day grid, smoothed.
  v.show_timeseries_settings_dialog();
  auto* res = v.last_dialog->findChild<QLineEdit*>("res");
  res->selectAll();
  QTest::keyClicks(res, "8");
  auto* smooth = v.last_dialog->findChild<QComboBox*>("smooth");
  while (smooth->currentText() != "Savitzky-Golay") QTest::keyClick(smooth, Qt::Key_Down);
  EXPECT_EQ(v.smooth_method, "Savitzky-Golay");
  v.last_dialog->close();
  // Series mode from the toolbar, then a click on the image's centre.
  QTest::mouseClick(v.ts_btn, Qt::LeftButton);
  EXPECT_TRUE(v.ts_mode);
  QTest::mouseClick(v.main_canvas, Qt::LeftButton, {},
                    QPoint(v.fit.offset_x + v.fit.draw_w / 2, v.fit.offset_y + v.fit.draw_h / 2));
  v.wait_for_tasks();
  ASSERT_NE(v.last_trend_window, nullptr);
  settle();
  const std::filesystem::path dir(out);
  EXPECT_TRUE(v.root->grab().save(QString::fromStdString((dir / "viewer-main.png").string())));
  EXPECT_TRUE(v.last_trend_window->grab().save(QString::fromStdString((dir / "viewer-series.png").string())));
}

// The NDVI view of the 50 x 50 demo frame with its colour bar, and the Time
// Series, GIF and Model Info dialogs, saved as colourbar_50.png,
// timeseries_dialog.png, gif_dialog.png and model_info.png.
TEST(Screenshot, SmallFrameColourBarAndDialogs) {
  const char* out = std::getenv("QORV_VIEWER_SCREENSHOT_DIR");
  if (!out) GTEST_SKIP() << "set QORV_VIEWER_SCREENSHOT_DIR";
  test::TempDir tmp;
  const auto container = encode_demo(tmp);
  fixtures::app();
  auto ui = std::make_shared<fixtures::ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  ASSERT_EQ(show_and_load(v, *ui, container.string()), "");
  // The toolbar's display selector stepped down to NDVI by key.
  v._disp_combo->setFocus();
  QTest::keyClick(v._disp_combo, Qt::Key_Down);
  settle();
  ASSERT_EQ(v.display_mode, "NDVI");
  const std::filesystem::path dir(out);
  const auto save = [&](QWidget* w, const char* name) {
    settle();
    EXPECT_TRUE(w->grab().save(QString::fromStdString((dir / name).string()))) << name;
  };
  save(v.root, "colourbar_50.png");
  v.show_timeseries_settings_dialog();
  save(v.last_dialog, "timeseries_dialog.png");
  v.last_dialog->close();
  v.export_gif_animation();
  save(v.last_dialog, "gif_dialog.png");
  v.last_dialog->close();
  v.show_model_info_dialog();
  save(v.last_dialog, "model_info.png");
  v.last_dialog->close();
}

// The GPU compressor's container drawn through its network: the stretch
// and a slider drag as above, then the main window saved as
// viewer-network.png.
TEST(Screenshot, NetworkModeContainer) {
  const char* out = std::getenv("QORV_VIEWER_SCREENSHOT_DIR");
  const char* container = std::getenv("QORV_VIEWER_NETWORK_CONTAINER");
  if (!out || !container || !*container) {
    GTEST_SKIP() << "set QORV_VIEWER_SCREENSHOT_DIR and QORV_VIEWER_NETWORK_CONTAINER";
  }
#ifndef QORV_HAVE_TORCH
  GTEST_SKIP() << "the network mode needs LibTorch";
#else
  encoder::gpugrid::register_torch_field_network();
  fixtures::app();
  auto ui = std::make_shared<fixtures::ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "tcnn_cuda", ui);
  ASSERT_EQ(show_and_load(v, *ui, container), "");
  EXPECT_EQ(v.mode_var(), "tcnn_cuda");
  ASSERT_TRUE(v.full_flat_rows);
  pick_stretch_by_keys(v, "Linear 2%");
  drag_slider_to_fraction(v.time_slider, 0.5);
  EXPECT_GT(v.last_rendered_ts, v.time_slider->lo());
  settle();
  EXPECT_TRUE(v.root->grab().save(
      QString::fromStdString((std::filesystem::path(out) / "viewer-network.png").string())));
  reader::register_field_network(nullptr);
#endif
}

}  // namespace
}  // namespace qorv::viewer::interactive
