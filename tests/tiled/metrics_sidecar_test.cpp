// The "metrics.json" sidecar folded from chunk blobs.
#include <cmath>

#include <gtest/gtest.h>

#include "qorv/tiled/metrics_sidecar.hpp"
#include "support/chunk_fixtures.hpp"

namespace qorv::tiled {
namespace {

using core::Json;

// Builds a chunk blob with one [low, high] range pair, 0 to 1 unless the test gives another.
// `extras` is taken by value because a key is added to it before it is stored.
core::Bytes blob(Json extras, Json range = Json::array({Json::array({0.0, 1.0})})) {
  testing_support::BlobParts parts;
  parts.model_config = testing_support::tiny_model_config(1);
  parts.weights = testing_support::tiny_weights(parts.model_config);
  parts.train_data_range = std::move(range);
  extras["norm_mode"] = 3;
  parts.extras = std::move(extras);
  return testing_support::make_chunk_blob(parts);
}

// The count sits on the record and not in its band. A band can carry an n_valid of its own, which
// the last test uses.
Json record(double rmse, double mae, double max, int n, const char* source = "sampled") {
  return Json{{"unit", "physical"},
              {"source", source},
              {"n_valid", n},
              {"bands", Json::array({Json{{"rmse", rmse}, {"mae", mae}, {"max", max}}})}};
}

TEST(MetricsSidecar, CountWeightedAcrossChunksWithAPeakValidForAll) {
  format::NamedEntries payload;
  payload.emplace_back("a", blob(Json{{"quality_metrics", record(0.1, 0.08, 0.5, 100)}}));
  // Three bytes are no chunk blob, and the next entry has no metrics. Both must be passed over
  // without spoiling the totals of "a" and "b".
  payload.emplace_back("bad", core::Bytes{1, 2, 3});
  payload.emplace_back("none", blob(Json::object()));
  // The second chunk's range is wider: its peak bounds the PSNR.
  payload.emplace_back("b", blob(Json{{"quality_metrics", record(0.2, 0.15, 0.9, 300, "last")},
                                      {"quality_metrics_pre_residual", record(0.4, 0.3, 1.5, 300)}},
                                 Json::array({Json::array({0.0, 2.0})})));
  const auto side = aggregate_metrics_sidecar(payload, {"r\u00e9flectance"});
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(side[0].first, "metrics.json");
  const std::string text(side[0].second.begin(), side[0].second.end());
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);
  EXPECT_EQ(text.substr(0, 24), "{\n  \"unit\": \"physical\",\n");
  const Json doc = core::loads(text);
  const Json& b = doc["bands"][0];
  EXPECT_EQ(b["band"], "r\u00e9flectance");
  // Squared errors are averaged by count: (100 * 0.01 + 300 * 0.04) / 400 = 13/400. The plain mean
  // error is (8 + 45) / 400 = 0.1325.
  EXPECT_NEAR(b["rmse"].get<double>(), std::sqrt(13.0 / 400.0), 1e-12);
  EXPECT_NEAR(b["mae"].get<double>(), 0.1325, 1e-12);
  EXPECT_EQ(b["max"], 0.9);
  EXPECT_EQ(b["n_valid"], 400);
  EXPECT_NEAR(b["psnr"].get<double>(), 20 * std::log10(2.0 / std::sqrt(13.0 / 400.0)), 1e-9);
  EXPECT_EQ(doc["source"], "last");
  // Just chunk "b" has a record from before the residuals, so its 300 values are the whole count
  // there.
  EXPECT_EQ(doc["pre_residual"]["bands"][0]["n_valid"], 300);
  EXPECT_FALSE(doc["pre_residual"].contains("unit"));
}

// A log-trained chunk's range is in log(1 + x) units; its errors are in the
// source's, and so is the peak: e^8.5172 - 1 = 5000, not 8.5.
TEST(MetricsSidecar, TheLogTrainedPeakIsInTheSourcesUnits) {
  const double top = std::log1p(5000.0);
  for (const bool log : {true, false}) {
    SCOPED_TRACE(log);
    format::NamedEntries payload;
    payload.emplace_back("a", blob(Json{{"use_log", log}, {"quality_metrics", record(0.5, 0.4, 2.0, 100)}},
                                   Json::array({Json::array({0.0, top})})));
    const auto agg = aggregate_metrics_key(payload, {}, "quality_metrics");
    ASSERT_TRUE(agg);
    // With use_log the peak is 5000, and 5000 / 0.5 gives 80 dB. Without it the same range is
    // taken as it stands, about 8.517, and gives about 24.6 dB.
    EXPECT_NEAR((*agg)["bands"][0]["psnr"].get<double>(), 20 * std::log10((log ? 5000.0 : top) / 0.5), 1e-9);
  }
}

TEST(MetricsSidecar, IgnoredEntriesAndEmptyResults) {
  Json nan_rmse = record(NAN, 0.5, 9.0, 10);
  Json own_zero = record(0.3, 0.2, 0.4, 10);
  // The band's own count of 0 takes precedence over the 10 on the record, so this entry adds
  // nothing to the averages.
  own_zero["bands"][0]["n_valid"] = 0;
  format::NamedEntries payload;
  payload.emplace_back("x", blob(Json{{"quality_metrics", nan_rmse}}));
  payload.emplace_back("y", blob(Json{{"quality_metrics", own_zero}}));
  const auto agg = aggregate_metrics_key(payload, {}, "quality_metrics");
  ASSERT_TRUE(agg);
  const Json& b = (*agg)["bands"][0];
  // No band names were passed in, so the first band gets the default name B1.
  EXPECT_EQ(b["band"], "B1");
  EXPECT_EQ(b["n_valid"], 0);
  // Entries that count nothing still report their largest error.
  EXPECT_EQ(b["max"], 9.0);
  // With no counted values there is no mean error to set against a peak, so the key is left out.
  EXPECT_FALSE(b.contains("psnr"));

  format::NamedEntries none;
  // A null record counts as no record. With nothing to report the result is empty, so no
  // metrics.json is made, and the same goes for an empty payload.
  none.emplace_back("z", blob(Json{{"quality_metrics", nullptr}}));
  EXPECT_TRUE(aggregate_metrics_sidecar(none, {"a"}).empty());
  EXPECT_TRUE(aggregate_metrics_sidecar({}, {"a"}).empty());
}

}  // namespace
}  // namespace qorv::tiled
