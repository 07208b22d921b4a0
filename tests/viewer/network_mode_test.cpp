// A container written by the GPU compressor, opened in the viewer in the
// network mode: it draws through the bridge's network decoding, keeps its
// pixel grids, and a picked pixel's series is the dataset's own.
#include <gtest/gtest.h>

#ifdef QORV_HAVE_TORCH

#include <cmath>

#include <QMainWindow>
#include <QTest>

#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#include "qorv/reader/field_network.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/image_canvas.hpp"
#include "qorv/viewer/interactive/widgets/series_window.hpp"
#include "qorv/viewer/interactive/widgets/time_slider.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

// A 12 x 20 strip of the demo series in two chunks side by side, trained
// by the GPU compressor on LibTorch's CPU device with residuals. Training
// takes its fixed step budget per chunk whatever the size, so two chunks
// are the fewest that still have a seam.
std::filesystem::path gpu_container(const test::TempDir& dir) {
  const tiled::EncodeTiledOptions options = fixtures::quick_tiled_options(12, "tcnn_cuda");
  std::filesystem::path out;
  ::testing::internal::CaptureStdout();
  out = tiled::encode_tiled(std::filesystem::path(QORV_TEST_DATA) / "cbers4_strip", dir / "gpu.qorv",
                            options);
  ::testing::internal::GetCapturedStdout();
  return out;
}

TEST(NetworkMode, GpuCompressorContainerDrawsAndPlots) {
  encoder::gpugrid::register_torch_field_network();
  encoder::gpugrid::register_gpugrid_compressor();
  test::TempDir dir;
  const auto path = gpu_container(dir);
  fixtures::app();
  auto ui = std::make_shared<fixtures::ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "tcnn_cuda", ui);
  v.root->resize(900, 700);
  v.root->show();
  v.load_model(path.string());
  v.wait_for_tasks();
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  EXPECT_EQ(v.mode_var(), "tcnn_cuda");
  EXPECT_EQ(v.reader->chunk_count(), 2);
  EXPECT_TRUE(v.main_canvas->has_image());
  // The network mode keeps the full pixel grids; the bridge caches no
  // coordinates of its own.
  ASSERT_TRUE(v.full_flat_rows);
  EXPECT_EQ(v.full_flat_rows->size(), v.H * v.W);
  EXPECT_FALSE(v.cached_spatial_coords);
  // Frames differ over time: a drag to the end draws another picture.
  const auto first = v.cached_pil_img->pixels;
  const int y = v.time_slider->height() / 2;
  QTest::mousePress(v.time_slider, Qt::LeftButton, {}, QPoint(0, y));
  QTest::mouseMove(v.time_slider, QPoint(v.time_slider->width(), y));
  QTest::mouseRelease(v.time_slider, Qt::LeftButton, {}, QPoint(v.time_slider->width(), y));
  EXPECT_NE(v.cached_pil_img->pixels, first);

  // The pixels on either side of the seam between the chunks, picked on
  // the canvas in time-series mode.
  v.toggle_ts_mode();
  dataset::QORVDataset ds(path.string(), "tcnn_cuda");
  const std::int64_t row = 7;
  for (const std::int64_t col : {11, 12}) {
    SCOPED_TRACE(col);
    v.last_trend_data.reset();
    const int cx = v.fit.offset_x + static_cast<int>((static_cast<double>(col) + 0.5) * v.fit.scale);
    const int cy = v.fit.offset_y + static_cast<int>((static_cast<double>(row) + 0.5) * v.fit.scale);
    QTest::mouseClick(v.main_canvas, Qt::LeftButton, {}, QPoint(cx, cy));
    v.wait_for_tasks();
    ASSERT_NE(v.last_trend_data, nullptr) << (ui->messages.empty() ? "" : ui->messages.back().text);
    const TrendData& d = *v.last_trend_data;
    ASSERT_EQ(d.row, row);
    ASSERT_EQ(d.col, col);
    core::NdArray<float> expected;
    ::testing::internal::CaptureStdout();
    expected = ds.series({.rowcol = std::vector<double>{static_cast<double>(row), static_cast<double>(col)}});
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(d.vals_obs.shape(), expected.shape());
    std::int64_t compared = 0;
    for (std::int64_t i = 0; i < expected.size(); ++i) {
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(d.vals_obs[i])) << i;
        continue;
      }
      EXPECT_NEAR(d.vals_obs[i], expected[i], 1e-5) << i;
      ++compared;
    }
    EXPECT_GT(compared, 0);
  }
  reader::register_field_network(nullptr);
}

}  // namespace
}  // namespace qorv::viewer::interactive

#endif
