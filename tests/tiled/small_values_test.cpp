// Values half precision would flush to zero (3e-9, as read or as a data
// scale of 1e-8 makes them) train from single precision where the chunks
// train in half: the band line shows their range, the quality line the
// error of the decoded values against the source, and with corrections
// every decoded value meets the recorded bound.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr int kSmallEdge = 8, kSmallFrames = 3;

// A small_ripple from 3e-9 to 5.65e-9 (times `unit`) over a few frames.
std::vector<std::vector<double>> small_ripple(double unit) {
  std::vector<std::vector<double>> frames;
  for (int f = 0; f < kSmallFrames; ++f) {
    std::vector<double> v(kSmallEdge * kSmallEdge);
    for (int i = 0; i < kSmallEdge * kSmallEdge; ++i) v[i] = (3.0 + 2.65 * ((i * 7 + f * 5) % 23) / 22.0) * unit;
    frames.push_back(std::move(v));
  }
  return frames;
}

// The bound chunk 0 records for band 0.
double first_recorded_bound(const fs::path& container) {
  format::Container c = format::Container::open(container);
  const auto sections = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(0).file));
  const Json t = sections.chunk_meta.to_dict()["residual_info"]["threshold"];
  return t.is_array() ? t.at(0).get<double>() : t.get<double>();
}

class SmallValues : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override { core::ProgressBar::set_global_enabled(true); }
  test::TempDir dir;
};

TEST_F(SmallValues, TrainFromSinglePrecisionAndReportTheirTrueQuality) {
  struct Case {
    const char* name;
    double unit;        // the values as read are 3 .. 5.65 of it
    double data_scale;  // which takes them to 3e-9 .. 5.65e-9
    const char* mode;
    const char* dtype;
    bool residuals;
  };
  const Case cases[] = {
      {"3e-9-auto", 1e-9, 1.0, "native_wgpu", "auto", false},
      {"3e-9-auto-corrected", 1e-9, 1.0, "native_wgpu", "auto", true},
      {"scale-1e-8-auto", 0.1, 1e-8, "native_wgpu", "auto", false},
      {"scale-1e-8-auto-corrected", 0.1, 1e-8, "native_wgpu", "auto", true},
      {"3e-9-float16", 1e-9, 1.0, "native_cpu", "float16", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir.path() / c.name;
    const auto frames = small_ripple(c.unit);
    for (int f = 0; f < kSmallFrames; ++f) {
      test::write_tiff((in / fmt::format("s_D2020010{}_.tif", f + 1)).string(),
                       {.width = kSmallEdge, .height = kSmallEdge, .values = frames[f]});
    }
    EncodeTiledOptions o;
    o.bake_preview = false;
    o.params_override = core::loads(fmt::format(R"({{"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
      "train_mode": "{}", "train_dtype": "{}", "batch_size": 256, "early_stop": false}})",
                                                c.mode, c.dtype));
    o.save_residuals = c.residuals;
    o.residual_threshold = 0.0;
    o.data_scale = c.data_scale;
    const fs::path out = dir.path() / fmt::format("{}.qorv", c.name);
    const std::string log = test::captured_stdout([&] { encode_tiled(in, out, o); });
    EXPECT_NE(log.find("Using Float16 Resident Target Mode"), std::string::npos) << log;
    EXPECT_NE(log.find("    Band 0: Range [3e-09, 5.65e-09]"), std::string::npos) << log;

    // The source as the run scales it, in float32 as it is read.
    const auto source = [&](int f, int i) {
      return static_cast<double>(static_cast<float>(static_cast<float>(frames[f][static_cast<std::size_t>(i)]) *
                                                    static_cast<float>(c.data_scale)));
    };
    dataset::QORVDataset ds(out.string(), "native_cpu");
    double sse = 0.0, worst = 0.0, smallest = 1.0;
    for (int f = 0; f < kSmallFrames; ++f) {
      const core::NdArray<float> got = ds.read(dataset::TimeValue(f));
      ASSERT_EQ(got.size(), kSmallEdge * kSmallEdge);
      for (int i = 0; i < kSmallEdge * kSmallEdge; ++i) {
        const double err = static_cast<double>(got[i]) - source(f, i);
        sse += err * err;
        worst = std::max(worst, std::fabs(err));
        smallest = std::min(smallest, static_cast<double>(got[i]));
      }
    }
    const double rmse = std::sqrt(sse / (kSmallFrames * kSmallEdge * kSmallEdge));
    EXPECT_GT(smallest, 1e-9);  // nothing decodes as 0
    EXPECT_GT(rmse, 0.0);

    // The quality line: the decoded values' error, which is not 0.
    const std::optional<Json> metrics = ds.metrics();
    ASSERT_TRUE(metrics);
    const double reported = metrics->at("bands").at(0).at("rmse").get<double>();
    EXPECT_NEAR(reported, rmse, 0.02 * rmse);
    const std::string line = fmt::format("[encode_tiled]   quality B1: RMSE={:.4g} PSNR=", reported);
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("PSNR=inf"), std::string::npos) << log;
    EXPECT_EQ(log.find("RMSE=0.0000"), std::string::npos) << log;

    if (c.residuals) {
      const double bound = first_recorded_bound(out);
      EXPECT_LE(worst, bound) << log;
    }
  }
}

// A float64 band whose values lie below single precision's normal range
// (1e-300, or 1e-40, which float32 keeps with a few bits) would decode as
// zeros: the run is refused naming the band, before it trains, and writes
// nothing.
TEST_F(SmallValues, BandsBelowSinglePrecisionAreRefusedNamingTheBand) {
  for (const double unit : {1e-300, 1e-40}) {
    SCOPED_TRACE(unit);
    const fs::path in = dir.path() / fmt::format("tiny{}", unit);
    const auto frames = small_ripple(unit / 3.0);  // 1 to 1.88 units
    for (int f = 0; f < kSmallFrames; ++f) {
      test::write_tiff((in / fmt::format("s_D2020010{}_.tif", f + 1)).string(),
                       {.width = kSmallEdge, .height = kSmallEdge, .type = GDT_Float64, .values = frames[f]});
    }
    double largest = 0.0;
    for (const auto& frame : frames) largest = std::max(largest, *std::max_element(frame.begin(), frame.end()));
    EncodeTiledOptions o;
    o.bake_preview = false;
    o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 1,
      "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
    const fs::path out = dir.path() / "tiny.qorv";
    std::string message;
    test::captured_stdout([&] { message = test::error_of<core::ValueError>([&] { encode_tiled(in, out, o); }); });
    EXPECT_EQ(message, fmt::format("band B1: every valid value lies below single precision's normal range "
                                   "(+-1.2e-38; the largest is {}), in which the container decodes them: they would "
                                   "all come back as 0; store the band in larger units",
                                   core::float_text(largest)));
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace qorv::tiled
