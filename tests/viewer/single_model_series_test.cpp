// The pixel series of a single-model reader placed in the viewer: the
// network's spatial input by normalisation mode, and the series evaluated
// through the network in one call per list of times, in physical units.
#include <gtest/gtest.h>

#include <cmath>

#include <QMainWindow>

#include "qorv/core/errors.hpp"
#include "qorv/reader/field_network.hpp"
#include "qorv/utils/time_axis.hpp"
#include "qorv/viewer/interactive/interaction/time_axis.hpp"
#include "qorv/viewer/interactive/series/pixel_series.hpp"
#include "qorv/viewer/interactive/source/reader_source.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/series_window.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

using core::Json;
using core::NdArray;

TEST(SingleModelSeries, SpatialInputByNormalisationMode) {
  const Json utm = Json::array({30, 0, 600000, 0, -30, 5000000});
  const Json degrees = Json::array({2, 0, -5, 0, -2, 5});  // pixel (2, 2) centred on lon 0, lat 0
  struct Case {
    std::string meta;
    Json transform;
    std::vector<float> expected;
  };
  const std::vector<Case> cases{
      {R"({"norm_mode": 3, "shape": [4, 4, 8, 2]})", Json(), {2.5f / 8, 2.5f / 4}},
      {R"({"shape": [4, 4, 8, 2], "local_planar_params": {"lon_min": 600000, "lon_span": 960,
          "lat_min": 4999280, "lat_span": 600}})",
       utm,
       {75.0f / 960, 1.0f}},  // 4999925 lies above the box's top: clamped
      // Without local parameters mode 1 is read as the global sphere, as
      // the reader decodes it.
      {R"({"norm_mode": 1})", degrees, {1.0f, 0.5f, 0.5f}},
      {R"({"norm_mode": 1, "local_xyz_params": {"x_min": 0, "x_span": 2, "y_min": -1, "y_span": 2,
          "z_min": -1, "z_span": 4}})",
       degrees,
       {0.5f, 0.5f, 0.25f}},
      {R"({"norm_mode": 0})", degrees, {1.0f, 0.5f, 0.5f}}};
  for (const auto& c : cases) {
    const auto v = single_model_spatial_vec(core::loads(c.meta), c.transform, 2, 2);
    ASSERT_EQ(v.size(), c.expected.size()) << c.meta;
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.expected[i], 1e-6) << c.meta << " " << i;
  }
  EXPECT_EQ(test::error_of<core::RuntimeError>(
                [] { single_model_spatial_vec(core::loads(R"({"norm_mode": 2})"), Json(), 0, 0); }),
            "GeoTransform is required for tcnn norm_mode 0, 1, or 2");
  EXPECT_EQ(test::error_of<core::RuntimeError>([&] { single_model_spatial_vec(core::loads(R"({"norm_mode": 2})"), utm, 0, 0); }),
            "local_planar_params are required for norm_mode=2");
}

// Answers each row with its (spatial..., t) inputs, one per band.
class EchoNetwork : public reader::FieldNetwork {
 public:
  explicit EchoNetwork(std::int64_t n_out) : n_out_(n_out) {}
  void load_weights_from_flat_buffer(const NdArray<float>&) override {}
  NdArray<float> forward(const NdArray<float>& coords) override {
    ++calls;
    NdArray<float> out({coords.shape(0), n_out_});
    for (std::int64_t i = 0; i < coords.shape(0); ++i)
      for (std::int64_t k = 0; k < n_out_; ++k) out(i, k) = coords(i, std::min<std::int64_t>(k, coords.shape(1) - 1));
    return out;
  }
  static inline int calls = 0;

 private:
  std::int64_t n_out_;
};

TEST(SingleModelSeries, NetworkReaderPlacedInTheViewer) {
  fixtures::app();
  test::TempDir dir;
  const auto path = fixtures::write_fixture(dir / "one.qorv", 24, 32,
                                           {"2024-01-01T00:00:00", "2024-03-01T00:00:00", "2024-03-01T12:00:00",
                                            "2024-06-01T00:00:00"},
                                           {}, core::loads("[[0, 1], [0, 10], [0, 10000]]"));
  auto ui = std::make_shared<fixtures::ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  v.root->resize(800, 600);
  v.load_model(path.string());
  v.wait_for_tasks();
  ASSERT_TRUE(v.is_loaded) << (ui->messages.empty() ? "" : ui->messages[0].text);
  reader::ReaderOptions options;
  options.network_factory = [](const Json& cfg, const std::string&) {
    return std::make_unique<EchoNetwork>(core::to_int(cfg["n_bands"]));
  };
  v.reader = std::make_unique<ReaderSource>(path, "tcnn_cuda", options);
  ASSERT_FALSE(v.reader->is_composite());

  // One network call per list; rows follow the times, repeats included.
  EchoNetwork::calls = 0;
  const NdArray<float> q = v._query_pixel_series({0.25f, 0.5f}, {0.5, 0.1, 0.5});
  EXPECT_EQ(EchoNetwork::calls, 1);
  ASSERT_EQ(q.shape(), (core::Shape{3, 3}));
  const float expected[3][3] = {{0.25f, 5.0f, 5000.0f}, {0.25f, 5.0f, 1000.0f}, {0.25f, 5.0f, 5000.0f}};
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(q(i, b), expected[i][b], 1e-3) << i << " " << b;
  v.meta["use_log"] = true;
  EXPECT_NEAR(v._query_pixel_series({1.0f, 0.0f}, {0.0})(0, 0), std::expm1(1.0), 1e-5);
  v.meta["use_log"] = false;

  // The plotted series: observations and a 30-day grid, both from the network.
  v.res_var = "30";
  v.popup_trend_window(3, 5);
  v.wait_for_tasks();
  ASSERT_NE(v.last_trend_data, nullptr) << (ui->messages.empty() ? "" : ui->messages.back().text);
  const TrendData& d = *v.last_trend_data;
  const auto start = _stored_iso("2024-01-01"), end = _stored_iso("2024-06-01");
  ASSERT_EQ(d.vals_obs.shape(), (core::Shape{4, 3}));
  for (std::int64_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(d.vals_obs(i, 0), 5.5 / 32, 1e-6);
    EXPECT_NEAR(d.vals_obs(i, 1), 3.5 / 24 * 10, 1e-5);
    EXPECT_NEAR(d.vals_obs(i, 2), utils::normalize_time(d.obs_dates[i], start, end) * 10000, 0.5);
  }
  ASSERT_TRUE(d.vals_dense);
  ASSERT_EQ(d.vals_dense->shape(0), static_cast<std::int64_t>(d.dense_dates.size()));
  EXPECT_EQ(d.dense_dates.size(), 7u);  // every 30 days from 1 January, then 1 June
  for (std::size_t i = 0; i < d.dense_dates.size(); ++i)
    EXPECT_NEAR((*d.vals_dense)(static_cast<std::int64_t>(i), 2),
                utils::normalize_time(d.dense_dates[i], start, end) * 10000, 0.5);

  // A step too fine for the grid's cap is widened; the window says by how much.
  v.res_var = "0.01";
  v.popup_trend_window(3, 5);
  v.wait_for_tasks();
  ASSERT_NE(v.last_trend_data, nullptr);
  EXPECT_EQ(v.last_trend_data->step_days, 0.077);  // 152 days over 2000 dates
  EXPECT_EQ(v.last_trend_window->windowTitle().toStdString(), "Interpolation (step=0.077d) @ (3, 5)");

  // A native single-chunk reader has no network to ask.
  v.reader = std::make_unique<ReaderSource>(path, "native_cpu");
  EXPECT_THROW(v._query_pixel_series({0.5f, 0.5f}, {0.0}), core::RuntimeError);
}

}  // namespace
}  // namespace qorv::viewer::interactive
