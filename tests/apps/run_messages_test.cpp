// What `qorv compress` says about a run, as a user reads it on its streams:
// a training run that stops early ends its progress with where it stopped,
// a data scale that takes every value beyond single precision is said as
// such, a line about the planned input is led by the plan alone, and the
// valid values a band's no-data value masks with their pixel
// are counted once for the run.
#include <cmath>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using test::CliRun;
using test::run_qorv;

namespace {

constexpr int kEdge = 8, kFrames = 4, kBands = 2;
constexpr double kNodata = -3000.0;

// An int16 series of smooth values around 1500; band 0 of every 5th pixel
// holds the no-data value.
fs::path write_series(const test::TempDir& dir) {
  const fs::path in = dir / "series";
  for (int f = 0; f < kFrames; ++f) {
    std::vector<double> v(static_cast<std::size_t>(kBands * kEdge * kEdge));
    for (int b = 0; b < kBands; ++b) {
      for (int p = 0; p < kEdge * kEdge; ++p) {
        const double smooth = 1500.0 + 400.0 * std::sin(0.5 * (p % kEdge) + 0.3 * (p / kEdge) + 0.6 * f + b);
        v[static_cast<std::size_t>(b * kEdge * kEdge + p)] = b == 0 && p % 5 == 0 ? kNodata : std::round(smooth);
      }
    }
    test::write_tiff((in / fmt::format("s_D2020010{}_.tif", f + 1)).string(),
                     {.width = kEdge, .height = kEdge, .bands = kBands, .type = GDT_Int16, .values = v,
                      .nodata = kNodata});
  }
  return in;
}

// The planner's configuration of `in` with a small, quick model; `edit`
// changes it before it is saved as `plan.yaml`.
fs::path plan(const test::TempDir& dir, const fs::path& in, const std::function<void(encoder::QORVConfig&)>& edit) {
  const fs::path yaml = dir / "plan.yaml";
  const CliRun r = run_qorv(dir, fmt::format("auto-encode '{}' '{}' --dry-run --mode native_cpu --save-config '{}'",
                                             in.string(), (dir / "out.qorv").string(), yaml.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  encoder::QORVConfig cfg = encoder::QORVConfig::from_yaml(yaml);
  cfg.params.update(core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "xy_hash_size": 10,
    "t_hash_size": 10, "epochs": 2, "early_stop": false})"));
  cfg.bake_preview = false;
  edit(cfg);
  cfg.save_yaml(yaml);
  return yaml;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// Early stopping that never sees an improvement after the first epoch ends
// the run at the second: the training bar's last line in the log says so and
// at which step, in place of a percentage that reads like a run cut short.
TEST(RunMessages, AnEarlyStopEndsTheProgressWithTheStepItStoppedAt) {
  test::TempDir dir;
  const fs::path in = write_series(dir);
  const fs::path yaml = plan(dir, in, [](encoder::QORVConfig& cfg) {
    cfg.params.update(core::loads(R"({"epochs": 40, "early_stop": true, "early_stop_patience": 1,
      "early_stop_warmup_epochs": 1, "early_stop_min_delta_rel": 0.9})"));
  });
  const CliRun r = run_qorv(dir, fmt::format("compress '{}'", yaml.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string last;
  for (const std::string& line : lines_of(r.raw_err)) {
    if (line.rfind("Training native_", 0) == 0) last = line;
  }
  static const std::regex early(R"(Training native_cpu: stopped early at step (\d+) of (\d+) \((\d+)%\) after \d+ s, .*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(last, m, early)) << r.raw_err;
  EXPECT_LT(std::stoll(m[1]), std::stoll(m[2]));
  EXPECT_EQ(std::stoll(m[3]), std::stoll(m[1]) * 100 / std::stoll(m[2]));
}

// A data scale below the single-precision limit can still take every value
// beyond it: the run says that, not that the input holds no data.
TEST(RunMessages, ScaledBeyondSinglePrecisionIsSaid) {
  test::TempDir dir;
  const fs::path in = write_series(dir);
  const int nodata = kFrames * ((kEdge * kEdge + 4) / 5);  // band 0 of every 5th pixel, every frame
  const int overflowing = kFrames * kEdge * kEdge * kBands - nodata;

  const fs::path yaml = plan(dir, in, [](encoder::QORVConfig& cfg) { cfg.data_scale = 1e36; });
  CliRun r = run_qorv(dir, fmt::format("compress '{}'", yaml.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("error: {}: nothing to encode: the input holds no valid value: data.data_scale 1e+36 "
                               "scales {} values past single precision (+-3.4e38), which values are scaled in; as "
                               "missing values they and the no data mask every pixel: give a smaller "
                               "data.data_scale\n",
                               yaml.string(), overflowing));
}

// A line the run leads with its input is led by the plan instead, which
// names that input: one lead, whatever stopped the run.
TEST(RunMessages, ALineAboutThePlannedInputHasThePlanAsItsOneLead) {
  struct Case {
    const char* what;
    std::function<void(encoder::QORVConfig&)> edit;
    std::string said;  // right after "error: <plan>: "
  };
  const std::vector<Case> cases{
      {"a valid range that screens out every pixel",
       [](encoder::QORVConfig& cfg) { cfg.input_valid_range = core::Json::array({5.0, 6.0}); },
       "nothing to encode: the valid range [5.0, 6.0] screened out every pixel: the data span ["},
      {"a data scale that takes every value past single precision",
       [](encoder::QORVConfig& cfg) { cfg.data_scale = 3.4e38; },
       "nothing to encode: the input holds no valid value: data.data_scale 3.4e+38 scales "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path in = write_series(dir);
    const fs::path yaml = plan(dir, in, c.edit);
    const CliRun r = run_qorv(dir, fmt::format("compress '{}'", yaml.string()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(test::line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: " + yaml.string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(in.string()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.said), ("error: " + yaml.string() + ": ").size()) << r.err;
  }
}

// The valid values a band's no-data value masks with their pixel are said
// once for the run, summed over chunks whose halos overlap, on the output
// a user reads.
TEST(RunMessages, ValidValuesMaskedWithTheirPixelAreSaidOnce) {
  test::TempDir dir;
  const fs::path in = write_series(dir);
  const int masked = kFrames * ((kEdge * kEdge + 4) / 5);  // band 1 of every 5th pixel, every frame
  const fs::path yaml = plan(dir, in, [](encoder::QORVConfig& cfg) {
    cfg.data_scale = 1.0;
    cfg.tiled_enabled = true;
    cfg.xy_tile_size = 3;
    cfg.tile_overlap = 1;
  });
  const CliRun r = run_qorv(dir, fmt::format("compress '{}'", yaml.string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[encode_tiled] chunk 9 of 9 "), std::string::npos) << r.out;
  int said = 0;
  for (const std::string& l : lines_of(r.out)) said += l.find("masked with their pixel") != std::string::npos;
  EXPECT_EQ(said, 1) << r.out;
  EXPECT_NE(r.out.find(fmt::format("\n[encode_tiled]   {} valid values masked with their pixel (another band holds "
                                   "its no-data value there)\n",
                                   masked)),
            std::string::npos)
      << r.out;
}
