// The bound a container records is the one its decoded values meet, where
// float32 rounding is all that is left: every value corrected at threshold
// 0, and integers near 2e9, whose float32 steps are 128 wide.
#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr int kEdge = 12, kSeriesFrames = 3;

// A few smooth frames of integers around `base`, with a ripple of `amp`
// data numbers and odd last digits, so few values fall on a float32 step.
std::vector<std::vector<double>> integer_series(double base, double amp) {
  std::vector<std::vector<double>> frames;
  for (int f = 0; f < kSeriesFrames; ++f) {
    std::vector<double> v(kEdge * kEdge);
    for (int i = 0; i < kEdge * kEdge; ++i) {
      const double wave = std::sin(0.4 * (i % kEdge) + 0.3 * (i / kEdge) + 0.7 * f);
      v[i] = base + std::round(amp * wave) + (i * 37 + f * 11) % 97;
    }
    frames.push_back(std::move(v));
  }
  return frames;
}

std::vector<double> recorded_bounds(const fs::path& container) {
  format::Container c = format::Container::open(container);
  const auto sections = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(0).file));
  std::vector<double> out;
  const Json t = sections.chunk_meta.to_dict()["residual_info"]["threshold"];
  if (t.is_array()) {
    for (const auto& v : t) out.push_back(v.get<double>());
  } else {
    out.push_back(t.get<double>());
  }
  return out;
}

class RecordedBound : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override { core::ProgressBar::set_global_enabled(true); }
  test::TempDir dir;
};

TEST_F(RecordedBound, EveryDecodedValueMeetsTheRecordedBound) {
  struct Case {
    const char* name;
    GDALDataType type;
    double base, amp, threshold;
    double scale = 1.0;  // the load's scale factor
  };
  const Case cases[] = {
      {"int16-at-0", GDT_Int16, 1200.0, 900.0, 0.0},
      {"int32-near-2e9", GDT_Int32, 2.0e9, 4.0e6, 0.005},
      {"int32-wide", GDT_Int32, 1.5e9, 5.0e8, 0.005},
      {"int16-wide-at-0", GDT_Int16, 0.0, 30000.0, 0.0},
      {"int16-reflectance-at-0", GDT_Int16, 1200.0, 900.0, 0.0, 1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir.path() / c.name;
    const auto frames = integer_series(c.base, c.amp);
    for (int f = 0; f < kSeriesFrames; ++f) {
      test::write_tiff((in / fmt::format("s_D2020010{}_.tif", f + 1)).string(),
                       {.width = kEdge, .height = kEdge, .type = c.type, .values = frames[f]});
    }
    EncodeTiledOptions o;
    o.bake_preview = false;
    o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
      "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
    o.save_residuals = true;
    o.residual_threshold = c.threshold;
    o.data_scale = c.scale;
    const fs::path out = dir.path() / fmt::format("{}.qorv", c.name);
    const std::string log = test::captured_stdout([&] { encode_tiled(in, out, o); });
    const double bound = recorded_bounds(out).at(0);
    EXPECT_GE(bound, c.threshold);

    dataset::QORVDataset ds(out.string(), "native_cpu");
    std::int64_t over = 0;
    double worst = 0;
    for (int f = 0; f < kSeriesFrames; ++f) {
      const core::NdArray<float> got = ds.read(dataset::TimeValue(f));
      ASSERT_EQ(got.size(), kEdge * kEdge);
      for (int i = 0; i < kEdge * kEdge; ++i) {
        const double err = std::fabs(static_cast<double>(got[i]) - frames[f][i] * c.scale);
        worst = std::max(worst, err);
        over += !(err <= bound);
      }
    }
    EXPECT_EQ(over, 0) << "largest error " << worst << " above the recorded " << bound << "\n" << log;
  }
}

}  // namespace
}  // namespace qorv::tiled
