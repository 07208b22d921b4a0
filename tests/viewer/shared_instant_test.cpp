// Frames stored at one instant (two granules of one acquisition) and frames
// past the last time value are each a frame of their own in the window:
// stepping, the slider's keys, wheel and clicks, the label, the raw export
// and the GIF reach and write each by its position, through input events
// on the widgets.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <gdal_priv.h>
#include <gif_lib.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include "qorv/dataset/dataset.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/time_slider.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

namespace fs = std::filesystem;
using fixtures::app;
using fixtures::ScriptedUi;

constexpr std::int64_t kShared = 5;  // frames 5 and 6: 2017-11-17 10:30 UTC

// The real 20 x 20 series with a second file for 2017-11-17 whose left half
// is no-data, a second granule of that acquisition: nine frames, frame 6
// the half granule. Encoded once per test program, small and short.
const fs::path& shared_instant_container() {
  static test::TempDir dir;
  static const fs::path container = [] {
    const fs::path tifs = dir / "tifs";
    fs::create_directories(tifs);
    for (const auto& e : fs::directory_iterator(fs::path(QORV_TEST_DATA) / "cbers4_crop"))
      fs::copy_file(e.path(), tifs / e.path().filename());
    const fs::path half = tifs / "cbers4_D20171117_2.tif";
    fs::copy_file(tifs / "cbers4_D20171117_.tif", half);
    GDALAllRegister();
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(half.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    EXPECT_TRUE(ds);
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    std::vector<double> left(static_cast<std::size_t>(w / 2) * static_cast<std::size_t>(h), -9999.0);
    for (int b = 1; b <= ds->GetRasterCount(); ++b) {
      EXPECT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, w / 2, h, left.data(), w / 2, h, GDT_Float64, 0, 0,
                                               nullptr),
                CE_None);
    }
    ds.reset();
    return tiled::encode_tiled(tifs, dir / "shared.qorv", fixtures::quick_tiled_options(32, "native_cpu"));
  }();
  return container;
}

QPushButton* button(QMainWindow* w, const char* text) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

QAction* file_action(QMainWindow* w, const char* text) {
  for (QAction* top : w->menuBar()->actions()) {
    if (top->text() != "File") continue;
    for (QAction* a : top->menu()->actions())
      if (a->text() == text) return a;
  }
  return nullptr;
}

struct Window {
  test::TempDir out;
  std::shared_ptr<ScriptedUi> ui = std::make_shared<ScriptedUi>();
  std::unique_ptr<QORVInteractiveViewer> v;
  explicit Window(const fs::path& container) {
    app();
    v = std::make_unique<QORVInteractiveViewer>(nullptr, "native_cpu", ui);
    v->root->resize(900, 700);
    v->root->show();
    v->load_model(container.string());
    v->wait_for_tasks();
  }
  std::string label() const { return v->time_label->text().toStdString(); }
};

// Band 1 of a written GeoTIFF, row-major.
std::vector<float> band_one(const fs::path& file) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER));
  if (!ds) return {};
  const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  if (ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0, nullptr) != CE_None) return {};
  return v;
}

// The decoded RGB pixels of each image of a GIF.
std::vector<std::vector<unsigned char>> gif_images(const fs::path& file) {
  int err = 0;
  GifFileType* gif = DGifOpenFileName(file.c_str(), &err);
  if (gif == nullptr) return {};
  std::vector<std::vector<unsigned char>> out;
  if (DGifSlurp(gif) == GIF_OK) {
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& im = gif->SavedImages[i];
      const ColorMapObject* cmap = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
      std::vector<unsigned char> rgb;
      for (int p = 0; p < im.ImageDesc.Width * im.ImageDesc.Height; ++p) {
        const GifColorType c = cmap->Colors[im.RasterBits[p]];
        rgb.insert(rgb.end(), {c.Red, c.Green, c.Blue});
      }
      out.push_back(std::move(rgb));
    }
  }
  DGifCloseFile(gif, &err);
  return out;
}

// A wheel notch forwards (positive) or backwards over the slider.
void wheel(TimeSlider* s, int notches) {
  const QPointF at(s->width() / 2.0, s->height() / 2.0);
  QWheelEvent e(at, s->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(s, &e);
}

TEST(SharedInstant, EveryFrameIsSteppedSlidLabelledAndExported) {
  Window w(shared_instant_container());
  auto& v = *w.v;
  ASSERT_TRUE(v.is_loaded) << (w.ui->messages.empty() ? "" : w.ui->messages[0].text);
  ASSERT_EQ(v.obs_datetimes.size(), 9u);
  ASSERT_EQ(v.obs_datetimes[kShared], v.obs_datetimes[kShared + 1]);
  const std::int64_t n = 9;
  // Each frame's raw export, the one the dataset reads at that position.
  dataset::QORVDataset ds(shared_instant_container().string(), "native_cpu");
  const auto exports_frame = [&](std::int64_t k) {
    SCOPED_TRACE(k);
    const fs::path out = w.out / fmt::format("frame{}.tif", k);
    w.ui->paths.push_back(out.string());
    file_action(v.root, "Export Current Frame (Raw Data)...")->trigger();
    v.wait_for_tasks();
    ASSERT_EQ(w.ui->messages.back().title, "Success") << w.ui->messages.back().text;
    const std::vector<float> got = band_one(out);
    const core::NdArray<float> want = ds.read(dataset::TimeValue{k});
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), v.H * v.W);
    for (std::int64_t i = 0; i < v.H * v.W; ++i) {
      const float x = want.data()[i * v.C];
      ASSERT_TRUE(std::isnan(x) ? std::isnan(got[i]) : got[i] == x) << i;
    }
    // The half granule's left half is missing; the full one's is not.
    const float left = got[static_cast<std::size_t>(v.H / 2 * v.W + 2)];
    EXPECT_EQ(std::isnan(left), k == kShared + 1);
  };
  const auto shows = [&](std::int64_t k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(v.current_frame, k);
    EXPECT_EQ(w.label(), "Date: " + frame_name(v.obs_datetimes, n, k));
  };
  // "Next Obs >" walks every frame, the two of one instant each a step.
  QPushButton* next = button(v.root, "Next Obs >");
  QPushButton* prev = button(v.root, "< Prev Obs");
  ASSERT_TRUE(next && prev);
  shows(0);
  for (std::int64_t k = 1; k < n; ++k) {
    QTest::mouseClick(next, Qt::LeftButton);
    shows(k);
  }
  EXPECT_EQ(frame_name(v.obs_datetimes, n, kShared), "2017-11-17 10:30:00 UTC (frame 5)");
  for (std::int64_t k = n - 2; k >= kShared; --k) {
    QTest::mouseClick(prev, Qt::LeftButton);
    shows(k);
  }
  exports_frame(kShared);
  QTest::mouseClick(next, Qt::LeftButton);
  shows(kShared + 1);
  EXPECT_EQ(w.ui->offered_names.back(), "Raw_20171117_5_Full.tif");
  exports_frame(kShared + 1);
  EXPECT_EQ(w.ui->offered_names.back(), "Raw_20171117_6_Full.tif");

  // The slider: a click at the instant shows its first frame, the arrow
  // keys and the wheel step to the other and back, Home and End to the ends.
  TimeSlider* s = v.time_slider;
  const double at = (to_seconds(v.obs_datetimes[kShared]) - s->lo()) / (s->hi() - s->lo());
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(static_cast<int>(std::lround(at * s->width())), s->height() / 2));
  EXPECT_EQ(v.current_frame, kShared);
  QTest::keyClick(s, Qt::Key_Right);
  shows(kShared + 1);
  QTest::keyClick(s, Qt::Key_Left);
  shows(kShared);
  wheel(s, 1);
  shows(kShared + 1);
  wheel(s, -2);
  shows(kShared - 1);
  QTest::keyClick(s, Qt::Key_End);
  shows(n - 1);
  QTest::keyClick(s, Qt::Key_Home);
  shows(0);

  // A GIF over frames 4 to 7 draws four frames, the two granules apart.
  file_action(v.root, "Export GIF Animation...")->trigger();
  auto* start = v.last_dialog->findChild<QComboBox*>("start");
  auto* end = v.last_dialog->findChild<QComboBox*>("end");
  ASSERT_EQ(start->count(), n);
  EXPECT_EQ(start->itemText(kShared).toStdString(), "2017-11-17 10:30:00 UTC (frame 5)");
  EXPECT_EQ(start->itemText(kShared + 1).toStdString(), "2017-11-17 10:30:00 UTC (frame 6)");
  start->setCurrentIndex(4);
  end->setCurrentIndex(7);
  v.last_dialog->findChild<QLineEdit*>("scale")->setText("1.0");
  w.ui->paths.push_back(w.out.str("four.gif"));
  QTest::mouseClick(v.last_dialog->findChild<QPushButton*>("export"), Qt::LeftButton);
  v.wait_for_tasks();
  ASSERT_EQ(w.ui->messages.back().title, "Success") << w.ui->messages.back().text;
  EXPECT_EQ(w.ui->offered_names.back(), "QORV_RGB_2017-11-01_2017-12-03.gif");
  const auto images = gif_images(w.out / "four.gif");
  ASSERT_EQ(images.size(), 4u);
  EXPECT_NE(images[1], images[2]);  // frames 5 and 6
}

// A container edited to hold fewer time values than frames: the slider
// runs over frame positions, so the frames past the last time value are
// stepped and slid to, labelled by their position and exported as the
// dataset reads them.
TEST(SharedInstant, FramesPastTheLastTimeValueAreReached) {
  test::TempDir dir;
  const fs::path cut = dir / "cut.qorv";
  testing_support::copy_container_edited(shared_instant_container(), cut, [](format::ChunkMeta&) {}, [](format::Meta& m) {
    m.time->values->resize(7);
  });
  Window w(cut);
  auto& v = *w.v;
  ASSERT_TRUE(v.is_loaded) << (w.ui->messages.empty() ? "" : w.ui->messages[0].text);
  ASSERT_EQ(v.obs_datetimes.size(), 7u);
  TimeSlider* s = v.time_slider;
  EXPECT_EQ(s->lo(), 0.0);
  EXPECT_EQ(s->hi(), 8.0);
  EXPECT_EQ(w.label(), "Date: 2017-08-29");
  QTest::keyClick(s, Qt::Key_End);
  EXPECT_EQ(v.current_frame, 8);
  EXPECT_EQ(w.label(), "Frame 8");
  QTest::mouseClick(button(v.root, "< Prev Obs"), Qt::LeftButton);
  EXPECT_EQ(w.label(), "Frame 7");
  QTest::mouseClick(button(v.root, "< Prev Obs"), Qt::LeftButton);
  EXPECT_EQ(w.label(), "Date: 2017-11-17 10:30:00 UTC (frame 6)");
  // A click at the right end slides to the last frame.
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(s->width() - 1, s->height() / 2));
  EXPECT_EQ(v.current_frame, 8);
  w.ui->paths.push_back(w.out.str("last.tif"));
  file_action(v.root, "Export Current Frame (Raw Data)...")->trigger();
  v.wait_for_tasks();
  ASSERT_EQ(w.ui->messages.back().title, "Success") << w.ui->messages.back().text;
  EXPECT_EQ(w.ui->offered_names.back(), "Raw_8_Full.tif");
  dataset::QORVDataset ds(cut.string(), "native_cpu");
  const core::NdArray<float> want = ds.read(dataset::TimeValue{std::int64_t{8}});
  const std::vector<float> got = band_one(w.out / "last.tif");
  ASSERT_EQ(static_cast<std::int64_t>(got.size()), v.H * v.W);
  for (std::int64_t i = 0; i < v.H * v.W; ++i) {
    const float x = want.data()[i * v.C];
    ASSERT_TRUE(std::isnan(x) ? std::isnan(got[i]) : got[i] == x) << i;
  }
  // The GIF lists the frames past the dates too.
  file_action(v.root, "Export GIF Animation...")->trigger();
  auto* end = v.last_dialog->findChild<QComboBox*>("end");
  ASSERT_EQ(end->count(), 9);
  EXPECT_EQ(end->itemText(8).toStdString(), "Frame 8");
  v.last_dialog->close();
}

}  // namespace
}  // namespace qorv::viewer::interactive
