// The dataset's information report and its quality metrics.
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/zstd_frames.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/dataset/quality_metrics.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

using test::GridSpec;
using test::TempDir;

// Splits at newlines and keeps what follows the last one: "a\nb" gives two lines, and a text
// ending in a newline gives an extra empty line. The exact line counts in the tests depend on
// this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1) {
    out.push_back(text.substr(start, pos - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The weights of the fixtures' model for `bands` bands, as the report
// prints the count.
std::string tiny_weights(std::int64_t bands) {
  // The count is worked out from the model's layout, so a change to the fixture's tiny model does
  // not need new numbers in the expected lines.
  const auto layout =
      engine::make_network_layout(engine::parse_model_config(testing_support::tiny_model_config(bands)));
  return core::group_thousands(layout.weight_count);
}

// Fills nearly every optional field and compares the report line by line, so the order of the
// lines is tested along with their text.
TEST(InfoReport, DescribesTheWholeContainer) {
  TempDir tmp;
  GridSpec spec{.T = 6, .H = 4, .W = 8, .C = 2, .x_cuts = {2, 4, 6}, .overlap = 1};
  spec.edit_meta = [](format::Meta& m) {
    m.crs = core::Json("EPSG:4326");
    m.bands[0].description = core::Json("Red band");
    m.bands[0].unit = core::Json("reflectance");
    m.bands[0].scale_factor = 0.0001;
    m.bands[0].valid_range = std::vector<core::Json>{0, 10000};
    m.bands[0].fill_value = core::Json(-9999);
    m.sensors = std::vector<format::SensorInfo>{{.id = 1, .name = "L30", .bands = {"red"}},
                                                {.id = 2, .name = "S30", .bands = {"red", "nir"}}};
    // One sensor id per frame: two of 1, three of 2 and one of 7. No sensor is declared with id 7,
    // so the report falls back to the number: "2 L30, 3 S30, 1 7".
    m.time->sensor_id = std::vector<std::int64_t>{1, 2, 1, 7, 2, 2};
  };
  // The grid is rebuilt with x before y because the report keeps the order of insertion. An axis
  // is printed with a size when it has one, as x does; y is flagged like x but has no size and is
  // reported as irregular.
  spec.edit_manifest = [](format::Manifest& man) {
    man.chunk_grid = {};
    man.chunk_grid.set("time", {1, false, std::nullopt});
    man.chunk_grid.set("x", {4, true, 2});
    man.chunk_grid.set("y", {1, true, std::nullopt});
    // Seven missing chunks exceed the five the report lists, so the line must give the full count
    // and end in an ellipsis.
    for (int i = 0; i < 7; ++i) man.missing.push_back({.id = {0, 3, i}});
  };
  // Given in reverse alphabetical order, to show that the report sorts the names.
  spec.sidecars = {{"overview.tif", core::Bytes{1, 2}}, {"metrics.json", core::Bytes{'{', '}'}}};
  QORVDataset ds(test::write_grid_container(tmp / "r.qorv", spec).string(), "native_cpu");
  const std::string text = ds.info();
  EXPECT_NE(text.back(), '\n');
  const auto lines = lines_of(text);
  // The world bounds follow from the fixture's transform: right edge 100 + 8 * 10 = 180, bottom
  // edge 500 - 4 * 10 = 460. The file size depends on how the data compresses, so that line is
  // compared with itself here and checked by its prefix and suffix below.
  const std::vector<std::string> head{
      "QORV Container: " + ds.path(),
      lines[1],  // the file size
      "  format:        qorv v0.9",
      "  shape:         T=6  H=4  W=8  C=2    (axes: time, y, x, band)",
      "  dtype:         float32",
      "  CRS:           EPSG:4326",
      "  transform:     a=10 b=0 c=100",
      "                 d=0 e=-10 f=500",
      "  bounds (world): [100.0000, 460.0000, 180.0000, 500.0000]",
      "  resolution:    x=10  y=10",
      "  time:          6 frames (2024-03-01T10:30:00 \u2192 2024-03-06T10:30:00)",
      "                 calendar=gregorian",
      "                 first/last obs: 2024-03-01T10:30:00  ...  2024-03-06T10:30:00",
      "                 sensors: 2 L30, 3 S30, 1 7",
      "  bands (2):",
      "    [red]  Red band  (unit=reflectance, physical = raw \u00d7 0.0001 + 0.0, valid_range=[0, 10000], fill=-9999)",
      "    [nir]",
  };
  // An assertion, not an expectation: the checks below index up to seven lines past the head and
  // would read out of range in a shorter report.
  ASSERT_GE(lines.size(), head.size() + 7);
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << i;
  EXPECT_TRUE(lines[1].starts_with("  file size:     0.0") && lines[1].ends_with(" MB")) << lines[1];
  const std::size_t k = head.size();
  EXPECT_TRUE(lines[k].starts_with("  chunks:        4  (0.0")) << lines[k];
  EXPECT_EQ(lines[k + 1], "  chunk_grid:    time=1 (irregular), x=4\u00d72px, y=1 (irregular)");
  EXPECT_EQ(lines[k + 2], "  overlap:       xy=1px  t=0frames  (feather-blended seams)");
  EXPECT_EQ(lines[k + 3], "  quantization:  float16  (" + tiny_weights(2) + " params / chunk)");
  EXPECT_EQ(lines[k + 4], "  model_config:  xy_hash=8 t_hash=8 decoder_hidden=16 block_size=[1, 1]");
  EXPECT_EQ(lines[k + 5], "  missing:       7 chunks ([0, 3, 0], [0, 3, 1], [0, 3, 2], [0, 3, 3], [0, 3, 4]\u2026)");
  EXPECT_EQ(lines[k + 6], "  sidecars:      metrics.json, overview.tif");
  // Pins the total, so an unexpected extra line at the end fails too.
  EXPECT_EQ(lines.size(), k + 7);
}

TEST(InfoReport, BareContainerAndUnreadableFirstChunk) {
  TempDir tmp;
  GridSpec spec{.T = 2, .H = 2, .W = 2, .with_transform = false, .with_time = false};
  // 81 characters is one more than the 80 the report quotes, the shortest value that gets cut.
  spec.edit_meta = [](format::Meta& m) { m.crs = core::Json(std::string(81, 'W')); };
  spec.edit_manifest = [](format::Manifest& man) { man.chunk_grid = {}; };
  const auto path = test::write_grid_container(tmp / "b.qorv", spec);
  // Such a CRS is refused at open; the report, which says what a refused
  // file holds, opens past it.
  QORVDataset ds(path.string(), "native_cpu", {.check_fields = false});
  const auto lines = lines_of(ds.info());
  EXPECT_EQ(lines[5], "  CRS:           " + std::string(80, 'W') + "... (81 bytes)");
  EXPECT_EQ(lines[6], "  bands (2):");
  EXPECT_TRUE(lines[9].starts_with("  chunks:        1  ("));
  EXPECT_EQ(lines[10], "  quantization:  float16  (" + tiny_weights(2) + " params / chunk)");
  // The twelve lines are nine up to the last band, then chunks, quantization and model config.
  // Transform, time, chunk grid, overlap, missing chunks and sidecars leave no line when the
  // container has none.
  EXPECT_EQ(lines.size(), 12u);
}

// The count of weights a chunk stores, for every storage a run can choose:
// the model's weight count, which is what the chunk's weights section holds
// (its bytes over the width of one stored value, plus the float16 decoder).
TEST(InfoReport, CountsTheStoredWeightsForEveryQuantisation) {
  TempDir tmp;
  // A process-wide switch, turned back on at the end of the test for those that run after it.
  core::ProgressBar::set_global_enabled(false);
  // The setting is not simply a bit width: 3 selects float16 storage, while 8 and 16 select
  // integer weights with a float16 decoder.
  for (const auto& [bit, mode] : std::vector<std::pair<std::int64_t, std::string>>{
           {3, "float16"}, {8, "int8_per_tensor_f16dec"}, {16, "int16_per_tensor_f16dec"}}) {
    SCOPED_TRACE(mode);
    const std::filesystem::path file = tmp / fmt::format("q{}.qorv", bit);
    tiled::EncodeTiledOptions o;
    o.bake_preview = false;
    o.quantization_bit = bit;
    // One epoch of a small network is enough, since the test looks at how many weights are stored
    // and not at how well they fit.
    o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 1,
      "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
    test::captured_stdout([&] { tiled::encode_tiled(std::filesystem::path(QORV_TEST_DATA) / "landsat_crop", file, o); });
    QORVDataset ds(file.string(), "native_cpu");
    // The expected count comes from the configuration stored in the chunk itself, not from the
    // options above, so it matches what was really encoded.
    const auto sections = format::read_chunk_bytes(ds.container().read_chunk(ds.manifest().chunks.front().file));
    const auto layout = engine::make_network_layout(engine::parse_model_config(sections.chunk_meta.model_config));
    // In this mode each stored weight takes two bytes, so 1000 weights must declare 2000 bytes of
    // uncompressed content. The mixed storages have no single width and are checked through the
    // report line alone.
    if (mode == "float16") {
      const auto payload = core::declared_content_size(sections.weights_bytes);
      ASSERT_TRUE(payload);
      EXPECT_EQ(static_cast<std::int64_t>(*payload), layout.weight_count * 2);
    }
    std::string info;
    test::captured_stdout([&] { info = ds.info(); });
    const std::string line =
        "  quantization:  " + mode + "  (" + core::group_thousands(layout.weight_count) + " params / chunk)";
    // The newline in the search makes the line end right after the count, so trailing text would
    // fail.
    EXPECT_NE(info.find(line + "\n"), std::string::npos) << info;
  }
  core::ProgressBar::set_global_enabled(true);
}

// Every line quotes what the file holds through the prefix rule of the
// error lines: a long axis name does not make a line of its length.
TEST(InfoReport, QuotesLongValuesByTheirPrefix) {
  TempDir tmp;
  GridSpec spec{.T = 2, .H = 2, .W = 2};
  spec.edit_meta = [](format::Meta& m) { m.axes[3] = std::string(5000, 'a'); };
  QORVDataset ds(test::write_grid_container(tmp / "long.qorv", spec).string(), "native_cpu");
  const auto lines = lines_of(ds.info());
  // The prefix rule covers the joined axis list, not the one name: "time, y, x, " takes 12 bytes,
  // leaving 68 of the 80 for the long name, and the full length is 12 + 5000 = 5012.
  EXPECT_EQ(lines[3], "  shape:         T=2  H=2  W=2  C=1    (axes: time, y, x, " + std::string(68, 'a') +
                          "... (5012 bytes))");
  for (const std::string& line : lines) EXPECT_LE(line.size(), 200u) << line;
}

// A record for a single band. The count of valid values sits on the record and not on the band, so
// the band has to inherit it.
core::Json record(const char* source, std::int64_t n, double rmse, double mae, double max) {
  return core::Json::object({{"unit", "physical"},
                             {"source", source},
                             {"n_valid", n},
                             {"bands", core::Json::array({core::Json::object({{"rmse", rmse}, {"mae", mae}, {"max", max}})})}});
}

// Four chunks of one band: two with plain figures, one with a non-finite error and one with an
// empty record. Together they cover what is summed, what only raises the maximum and what is
// skipped.
TEST(QualityMetrics, AggregatesLikeTheSidecarWeightedByCounts) {
  TempDir tmp;
  GridSpec spec{.T = 2, .H = 2, .W = 8, .C = 1, .x_cuts = {2, 4, 6}, .band_names = {"red"}};
  spec.tweak = [](testing_support::BlobParts& p, std::size_t i) {
    // The PSNR peak is the largest range bound of any contributing chunk,
    // not the first chunk's (the sidecar takes the same).
    p.train_data_range = core::Json::array({core::Json::array({0.0, i == 1 ? 10000.0 : 5.0})});
    if (i == 0) p.extras["quality_metrics"] = record("a", 100, 1.0, 0.5, 3.0);
    if (i == 1) p.extras["quality_metrics"] = record("b", 300, 2.0, 1.5, 2.5);
    // A non-finite figure adds nothing to the sums and counts; its largest
    // error still counts.
    if (i == 2) p.extras["quality_metrics"] = record("c", 50, std::nan(""), 9.0, 99.0);
    // An empty record does not count as contributing, which is why the source below is that of
    // chunk 2 and not of this last one.
    if (i == 3) p.extras["quality_metrics"] = core::Json::object();
  };
  QORVDataset ds(test::write_grid_container(tmp / "m.qorv", spec).string(), "native_cpu");
  const auto m = ds.metrics();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["unit"], "physical");
  EXPECT_EQ((*m)["source"], "c");  // the last contributing chunk's
  const auto& band = (*m)["bands"][0];
  EXPECT_EQ(band["band"], "red");
  // Squared errors are averaged by count, not the errors themselves: (100 * 1 + 300 * 4) / 400 =
  // 3.25. The mean absolute error is (100 * 0.5 + 300 * 1.5) / 400 = 1.25.
  EXPECT_NEAR(band["rmse"].get<double>(), std::sqrt(3.25), 1e-12);
  EXPECT_DOUBLE_EQ(band["mae"].get<double>(), 1.25);
  EXPECT_DOUBLE_EQ(band["max"].get<double>(), 99.0);
  EXPECT_EQ(band["n_valid"], 400);
  // 20 * log10(10000 / sqrt(3.25)) is about 74.881. The first chunk's peak of 5 would give a far
  // lower figure.
  EXPECT_NEAR(band["psnr"].get<double>(), 74.881, 1e-3);
  EXPECT_FALSE(m->contains("pre_residual"));

  // Per-band counts replace the record's; unnamed bands are B<n>; the
  // pre-residual figures come beside.
  format::ChunkMeta a, b;
  // The first band's own count of 0 overrides the record's 10, so its errors add nothing and the
  // result is that of `b` alone, 3.0 over 30 values. Its maximum of 1.0 still beats the 0.5 of
  // `b`. The second band has no count and takes the 10.
  a.extras["quality_metrics"] = core::loads(R"({"source": "s", "n_valid": 10, "bands": [
      {"rmse": 1.0, "mae": 1.0, "max": 1.0, "n_valid": 0}, {"rmse": 2.0, "mae": 2.0, "max": 2.0}]})");
  a.extras["quality_metrics_pre_residual"] = record("p", 10, 4.0, 4.0, 4.0);
  b.extras["quality_metrics"] = core::loads(R"({"n_valid": 30, "bands": [{"rmse": 3.0, "mae": 3.0, "max": 0.5}]})");
  const auto doc = quality_metrics_document({a, b}, {"only"});
  ASSERT_TRUE(doc);
  // The source is null because `b`, the last contributor, names none. One band name is given for
  // two bands, so the second becomes B2.
  EXPECT_EQ(core::dumps(*doc),
            R"({"unit": "physical", "source": null, "bands": [{"band": "only", "rmse": 3.0, "mae": 3.0, "max": 1.0, )"
            R"("n_valid": 30}, {"band": "B2", "rmse": 2.0, "mae": 2.0, "max": 2.0, "n_valid": 10}], )"
            R"("pre_residual": {"source": "p", "bands": [{"band": "only", "rmse": 4.0, "mae": 4.0, "max": 4.0, "n_valid": 10}]}})");
  // No record in any chunk gives no document at all, not one with empty bands.
  EXPECT_FALSE(quality_metrics_document({format::ChunkMeta{}}, {}));
}

// The stored text has no band figures to compute from, so getting it back unchanged, key order
// included, shows that it is passed on and not rebuilt. Without the sidecar, and with no records
// in the chunks, there are no metrics.
TEST(QualityMetrics, StoredSidecarIsReturnedAsStored) {
  TempDir tmp;
  const std::string doc = R"({"unit": "physical", "source": "x", "bands": [], "pre_residual": {"source": "y", "bands": []}})";
  GridSpec spec{.T = 1, .H = 2, .W = 2};
  spec.sidecars = {{"metrics.json", core::Bytes(doc.begin(), doc.end())}};
  QORVDataset ds(test::write_grid_container(tmp / "s.qorv", spec).string(), "native_cpu");
  EXPECT_EQ(core::dumps(*ds.metrics()), doc);
  QORVDataset none(test::write_grid_container(tmp / "n.qorv", GridSpec{.T = 1, .H = 2, .W = 2}).string(), "native_cpu");
  EXPECT_FALSE(none.metrics());
}

}  // namespace
}  // namespace qorv::dataset
