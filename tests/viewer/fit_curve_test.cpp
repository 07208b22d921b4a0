// The fitted curve of the series plot: every grid date is evaluated at its
// own time, also across a container cut in time, where each date goes to
// the segment that holds it; and a long grid fetches each chunk's reader a
// bounded number of times however small the reader cache is.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/reader/engine_binding.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/series_window.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "support/test_helpers.hpp"
#include "viewer/bridge_fixtures.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

using core::NdArray;

// The built-in engine, counting the decoders it makes: one per chunk
// reader loaded, so one per load of a chunk's weights.
class CountingEngine final : public engine::Module {
 public:
  mutable std::int64_t decoders = 0;
  const engine::Module& inner = *reader::default_engine();
  bool has_class(std::string_view name) const override { return inner.has_class(name); }
  std::unique_ptr<engine::Trainer> new_trainer(std::string_view name, const std::string& config) const override {
    return inner.new_trainer(name, config);
  }
  std::unique_ptr<engine::Decoder> new_decoder(std::string_view name, const std::string& config) const override {
    ++decoders;
    return inner.new_decoder(name, config);
  }
};

bool same_row(const NdArray<float>& a, std::int64_t i, const NdArray<float>& b, std::int64_t j) {
  for (std::int64_t c = 0; c < a.shape(1); ++c)
    if (a(i, c) != b(j, c)) return false;
  return true;
}

// Eight frames 16 days apart, encoded in two time segments of four.
TEST(FitCurve, GridDatesOfATimeCutContainerInterpolateLikeTheDataset) {
  test::TempDir tmp;
  tiled::EncodeTiledOptions options = fixtures::quick_tiled_options(0, "native_cpu");
  options.save_residuals = false;
  options.t_tile_size = 4;
  const auto path = tiled::encode_tiled(std::filesystem::path(QORV_TEST_DATA) / "cbers4_crop", tmp / "two.qorv", options);
  dataset::QORVDataset ds(path.string(), "native_cpu");
  ASSERT_EQ(ds.manifest().chunks.size(), 2u);
  ASSERT_EQ(ds.n_timestamps(), 8);

  fixtures::app();
  auto ui = std::make_shared<fixtures::ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  v.load_model(path.string());
  v.wait_for_tasks();
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  const std::int64_t row = v.H / 2, col = v.W / 2;
  v.res_var = "4";
  v.popup_trend_window(row, col);
  v.wait_for_tasks();
  ASSERT_NE(v.last_trend_data, nullptr) << (ui->messages.empty() ? "" : ui->messages.back().text);
  const TrendData& d = *v.last_trend_data;
  ASSERT_TRUE(d.vals_dense);
  const NdArray<float>& fit = *d.vals_dense;
  ASSERT_EQ(fit.shape(0), static_cast<std::int64_t>(d.dense_dates.size()));

  std::int64_t between = 0;
  for (std::size_t i = 0; i < d.dense_dates.size(); ++i) {
    const core::DateTime& date = d.dense_dates[i];
    // Half way between two segments no observation is nearest: either
    // segment's end serves the date, and the dataset may take the other.
    if (date.local == d.obs_dates[3].local + (d.obs_dates[4].local - d.obs_dates[3].local) / 2) continue;
    const NdArray<float> expected = ds.interpolate(dataset::TimeValue(date), {.rowcol = std::vector<double>{
                                                                                  static_cast<double>(row),
                                                                                  static_cast<double>(col)}});
    ASSERT_EQ(expected.size(), fit.shape(1));
    for (std::int64_t b = 0; b < fit.shape(1); ++b)
      EXPECT_NEAR(fit(static_cast<std::int64_t>(i), b), expected[b], 1e-4f * (1 + std::abs(expected[b])))
          << date.isoformat() << " band " << b;
    // A date strictly between two observations of one segment is neither.
    for (std::size_t j = 0; j + 1 < d.obs_dates.size(); ++j) {
      if (j == 3 || !(d.obs_dates[j].local < date.local && date.local < d.obs_dates[j + 1].local)) continue;
      ++between;
      EXPECT_FALSE(same_row(fit, static_cast<std::int64_t>(i), d.vals_obs, static_cast<std::int64_t>(j)))
          << date.isoformat();
      EXPECT_FALSE(same_row(fit, static_cast<std::int64_t>(i), d.vals_obs, static_cast<std::int64_t>(j + 1)))
          << date.isoformat();
    }
  }
  EXPECT_GE(between, 12);  // three dates in each of the six gaps inside a segment
}

// A pixel at the crossing of four chunks with spatial and temporal halos:
// every time blends up to eight chunks, which a cache of two would reload
// date after date if the dates were served one by one.
TEST(FitCurve, ManyDatesLoadEachChunkOnceWithASmallCache) {
  test::TempDir tmp;
  const auto path = test::write_grid_container(tmp / "grid.qorv", test::halo_grid());
  CountingEngine counting;
  dataset::QORVDataset ds(path.string(), "native_cpu",
                          dataset::DatasetOptions{.max_cached_readers = 2, .engine = &counting});
  MultiChunkReaderShim shim(ds);
  const auto [start, end] = ds._ensure_global_time_bounds();
  std::vector<double> times;
  std::vector<std::int64_t> frames;
  for (int k = 0; k < 2000; ++k) {
    times.push_back(k / 1999.0);
    frames.push_back(ds._tnorm_to_frame_index(times.back()));
  }
  const NdArray<float> values = shim.pixel_values_at_times(3, 4, times, frames);
  EXPECT_LE(counting.decoders, 8);
  ASSERT_EQ(values.shape(), (core::Shape{2000, 2}));
  for (int k = 0; k < 2000; k += 111) {
    const NdArray<float> expected =
        ds.interpolate(dataset::TimeValue(times[static_cast<std::size_t>(k)]), {.rowcol = std::vector<double>{3, 4}});
    for (std::int64_t b = 0; b < 2; ++b) EXPECT_NEAR(values(k, b), expected[b], 1e-4f * (1 + std::abs(expected[b])));
  }
  // A pixel outside the raster has no chunk to ask.
  const std::int64_t before = counting.decoders;
  const NdArray<float> outside = shim.pixel_values_at_times(6, 0, {0.5}, {1});
  EXPECT_TRUE(std::isnan(outside(0, 0)));
  EXPECT_EQ(counting.decoders, before);
}

}  // namespace
}  // namespace qorv::viewer::interactive
