// A run never exits 0 while a valid value decodes to no finite number: a
// fill near the float32 edge that no file declares, or a data scale that
// takes the values near it, is refused before training with what to change;
// where a run does exit 0, every valid value decodes finite and within the
// bound its band records. The same fills declared as no-data encode.
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/cli_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/auto_encode/qorv_config.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
namespace fs = std::filesystem;
using core::Json;
using test::CliRun;
using test::run_qorv;

namespace {

constexpr int kSide = 20, kSeriesLength = 6, kBandCount = 2;
constexpr float kFloatMax = std::numeric_limits<float>::max();

// Six 20 x 20 two-band float32 frames of smooth values around 300; band 0
// of one pixel in frame 2 holds `fill`, declared as no-data when `declared`.
// Returns the source values as a reader gives them (frame, then rows,
// columns and bands), NaN where a reader gives no data.
std::vector<std::vector<double>> write_fill_frames(const fs::path& in, double fill, bool declared) {
  constexpr int kPixels = kSide * kSide;
  std::vector<std::vector<double>> frames;
  for (int f = 0; f < kSeriesLength; ++f) {
    std::vector<double> v(static_cast<std::size_t>(kBandCount * kPixels));
    for (int b = 0; b < kBandCount; ++b) {
      for (int p = 0; p < kPixels; ++p) {
        v[static_cast<std::size_t>(b * kPixels + p)] =
            300.0 + 20.0 * std::sin(0.3 * (p % kSide) + 0.2 * (p / kSide) + 0.5 * f + b) + 0.125 * b;
      }
    }
    if (f == 2) v[37] = fill;
    test::write_tiff((in / fmt::format("f_D2020010{}_.tif", f + 1)).string(),
                     {.width = kSide, .height = kSide, .bands = kBandCount, .type = GDT_Float32, .values = v,
                      .nodata = declared ? std::optional<double>(fill) : std::nullopt});
    std::vector<double> read(v.size());
    for (int b = 0; b < kBandCount; ++b) {
      for (int p = 0; p < kPixels; ++p) {
        read[static_cast<std::size_t>(p * kBandCount + b)] = static_cast<float>(v[static_cast<std::size_t>(b * kPixels + p)]);
      }
    }
    // The fill; declared, it masks its pixel, the other band's value too.
    if (f == 2) read[37 * kBandCount] = std::nan("");
    if (f == 2 && declared) read[37 * kBandCount + 1] = std::nan("");
    frames.push_back(std::move(read));
  }
  return frames;
}

// Per band, the bound the container's one chunk records.
std::vector<double> chunk_bounds(const fs::path& container, int bands) {
  format::Container c = format::Container::open(container);
  EXPECT_EQ(c.manifest.chunks.size(), 1u);
  const auto sections = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(0).file));
  const Json t = sections.chunk_meta.to_dict()["residual_info"]["threshold"];
  std::vector<double> out;
  for (const auto& v : t.is_array() ? t : Json::array({t})) out.push_back(v.get<double>());
  if (out.size() == 1) out.assign(static_cast<std::size_t>(bands), out.front());
  return out;
}

// How many valid values of `frames` (as write_fill_frames gives them) do
// not decode finite and within their band's recorded bound.
std::int64_t values_off_bound(const fs::path& container, const std::vector<std::vector<double>>& frames,
                              int bands = kBandCount) {
  const std::vector<double> bound = chunk_bounds(container, bands);
  EXPECT_EQ(bound.size(), static_cast<std::size_t>(bands));
  for (const double b : bound) EXPECT_TRUE(std::isfinite(b)) << b;
  if (bound.size() != static_cast<std::size_t>(bands)) return -1;
  dataset::QORVDataset ds(container.string());
  std::int64_t off = 0, valid = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    core::NdArray<float> got;
    test::captured_stdout([&] { got = ds.read(static_cast<std::int64_t>(f)); });
    EXPECT_EQ(static_cast<std::size_t>(got.size()), frames[f].size());
    if (static_cast<std::size_t>(got.size()) != frames[f].size()) return -1;
    for (std::size_t i = 0; i < frames[f].size(); ++i) {
      const double want = frames[f][i];
      if (std::isnan(want)) continue;
      ++valid;
      const double err = std::fabs(static_cast<double>(got.data()[i]) - want);
      off += !(err <= bound[i % static_cast<std::size_t>(bands)]);
    }
  }
  EXPECT_GT(valid, 0);
  return off;
}

struct Fill {
  const char* what;
  double value;
  bool refused;  // before training, when no file declares it
};

const std::vector<Fill> kFarFills{
    {"the largest float", -static_cast<double>(kFloatMax), true},
    {"-3.4e38", -3.4e38, true},
    {"one ulp above the largest float", static_cast<double>(std::nextafter(-kFloatMax, 0.0f)), true},
    {"-3e38", -3e38, true},
    // Far, yet every value the field gives within a span of the range
    // decodes finite: trained, and every valid value within its bound.
    {"-1e37", -1e37, false},
};

// The real 20 x 20 crop planned by `qorv estimate`, with a quick model,
// residuals and `data_scale` set in the saved plan (`cfg`, as saved).
struct ScaledPlan {
  fs::path input, yaml, output;
  encoder::QORVConfig cfg;
};

ScaledPlan plan_scaled_crop(const test::TempDir& dir, double data_scale) {
  ScaledPlan p{dir / "crop", dir / "p.yaml", dir / "out" / "crop.qorv", {}};
  fs::copy(std::string(QORV_TEST_DATA) + "/cbers4_crop", p.input, fs::copy_options::recursive);
  const CliRun r = run_qorv(dir, fmt::format("estimate '{}' --save-config '{}'", p.input.string(), p.yaml.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  encoder::QORVConfig cfg = encoder::QORVConfig::from_yaml(p.yaml);
  cfg.params.update(core::loads(R"({"train_mode": "native_cpu", "decoder_hidden": 16, "n_hidden_layers": 1,
    "xy_hash_size": 10, "t_hash_size": 10, "epochs": 2, "early_stop": false})"));
  cfg.bake_preview = false;
  cfg.save_residuals = true;
  cfg.data_scale = data_scale;
  cfg.output_model = p.output.string();
  cfg.save_yaml(p.yaml);
  p.cfg = cfg;
  return p;
}

// The source's valid values (neither NaN nor its no-data value), scaled.
std::vector<std::vector<double>> scaled_source(const fs::path& input, double data_scale) {
  const auto src = encoder::open_source(input);
  std::vector<std::vector<double>> frames;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const core::NdArray<float> v = src->read_full(t);
    std::vector<double> f(static_cast<std::size_t>(v.size()));
    for (std::int64_t i = 0; i < v.size(); ++i) {
      const float x = v.data()[i];
      const bool missing = std::isnan(x) || (src->nodata && x == static_cast<float>(*src->nodata));
      f[static_cast<std::size_t>(i)] = missing ? std::nan("") : static_cast<double>(x * static_cast<float>(data_scale));
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

// A data scale that takes a band's values where their decode overflows is
// refused before training, and one that takes every value past single
// precision says so: each line names the setting with its value, by the
// name its entry knows it by ("data.data_scale" in a plan, "data_scale" to
// the tiled encoder), and what to change; the program's line has one lead,
// the plan. A smaller scale trains, every valid value within its bound.
TEST(FarFills, ADataScaleWhoseValuesCannotDecodeIsNamedWithItsValue) {
  // The values a scale takes past single precision, in the float32 product
  // the read takes (the few below 341 stay, masked with their pixel; 0 stays
  // 0 under every scale).
  const auto past = [](double scale) {
    std::int64_t n = 0;
    for (const auto& f : scaled_source(fs::path(QORV_TEST_DATA) / "cbers4_crop", scale)) {
      for (const double v : f) n += std::isinf(v);
    }
    return core::group_thousands(n);
  };
  const auto nothing_left = [&](double scale, const std::string& setting) {
    return fmt::format("nothing to encode: the input holds no valid value: {} {} scales {} values past single "
                       "precision (+-3.4e38), which values are scaled in; as missing values they and the no data "
                       "mask every pixel: give a smaller {}",
                       setting, core::repr(Json(scale)), past(scale), setting);
  };
  struct Case {
    double scale;
    // The line's texts, "{}" for the setting's name; empty: the run exits 0.
    std::vector<std::string> said;
    bool input_leads_library;  // the tiled encoder's message is led by its input
  };
  const std::vector<Case> cases{
      {1e39,
       {"{} 1e+39 scales every value past single precision (+-3.4e38), which values are scaled in: every value "
        "would be infinite; give a smaller {}"},
       false},
      {3.4e38, {}, true},
      {1e36, {}, true},
      {1e35,
       {"band 3's range [", "] (values scaled by {} 1e+35) is too wide to decode in single precision (+-3.4e38): ",
        "nothing is trained", "give a smaller {}, or declare such values as the files' no-data value"},
       false},
      {1e34, {}, false},
  };
  const auto said_for = [&](const Case& c, const std::string& setting) {
    std::vector<std::string> out;
    if (c.input_leads_library) out.push_back(nothing_left(c.scale, setting));
    for (const std::string& text : c.said) out.push_back(fmt::format(fmt::runtime(text), setting, setting));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    const bool refused = c.input_leads_library || !c.said.empty();
    test::TempDir dir;
    const ScaledPlan p = plan_scaled_crop(dir, c.scale);
    const CliRun r = run_qorv(dir, fmt::format("compress '{}'", p.yaml.string()));
    if (!refused) {
      ASSERT_EQ(r.status, 0) << r.err;
      const auto frames = scaled_source(p.input, c.scale);
      EXPECT_EQ(values_off_bound(p.output, frames, 4), 0);
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(test::line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: " + p.yaml.string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(p.input.string()), std::string::npos) << r.err;
    const std::vector<std::string> in_plan = said_for(c, "data.data_scale");
    if (c.input_leads_library) EXPECT_EQ(r.err, "error: " + p.yaml.string() + ": " + in_plan.front() + "\n");
    for (const auto& text : in_plan) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    EXPECT_EQ(r.out.find("Training Start"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(p.output));

    // The plan handed over in code names the setting as the plan does; the
    // tiled encoder, by its own option's name.
    std::string message;
    test::captured_stdout([&] { message = test::error_of<core::ValueError>([&] { encoder::compress(p.cfg); }); });
    for (const auto& text : in_plan) EXPECT_NE(message.find(text), std::string::npos) << text << "\n" << message;
    tiled::EncodeTiledOptions o;
    o.data_scale = c.scale;
    o.params_override = p.cfg.params;
    o.save_residuals = true;
    o.bake_preview = false;
    test::captured_stdout([&] {
      message = test::error_of<core::ValueError>([&] { tiled::encode_tiled(p.input, p.output, o); });
    });
    const std::vector<std::string> in_library = said_for(c, "data_scale");
    if (c.input_leads_library) EXPECT_EQ(message, p.input.string() + ": " + in_library.front());
    for (const auto& text : in_library) EXPECT_NE(message.find(text), std::string::npos) << text << "\n" << message;
    EXPECT_EQ(message.find("data.data_scale"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(p.output));
  }
}

TEST(FarFills, AnUndeclaredFillWhoseDecodeOverflowsIsRefusedBeforeTraining) {
  for (const Fill& fill : kFarFills) {
    SCOPED_TRACE(fill.what);
    test::TempDir dir;
    const fs::path in = dir / "in", out = dir / "out.qorv";
    const auto frames = write_fill_frames(in, fill.value, false);
    const CliRun r =
        run_qorv(dir, fmt::format("auto-encode '{}' '{}' --residuals --epochs 2", in.string(), out.string()));
    if (fill.refused) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(test::line_count(r.err), 1) << r.err;
      for (const char* said : {"band 0's range [", "] is too wide to decode in single precision (+-3.4e38)", "nothing is trained",
                               "declare such values as the files' no-data value, or give a valid range"}) {
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
      }
      EXPECT_EQ(r.out.find("Training Start"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(out));
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find("non-finite"), std::string::npos) << r.out;
      EXPECT_EQ(values_off_bound(out, frames), 0);
    }
  }
}

TEST(FarFills, AFillDeclaredAsNoDataEncodesWithinItsBound) {
  for (const Fill& fill : kFarFills) {
    SCOPED_TRACE(fill.what);
    test::TempDir dir;
    const fs::path in = dir / "in", out = dir / "out.qorv";
    const auto frames = write_fill_frames(in, fill.value, true);
    const CliRun r =
        run_qorv(dir, fmt::format("auto-encode '{}' '{}' --residuals --epochs 2", in.string(), out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const double b : chunk_bounds(out, kBandCount)) EXPECT_LE(b, 0.005 * (1 + 1e-4));
    EXPECT_EQ(values_off_bound(out, frames), 0);
  }
}

// In a plan of several chunks the program's one line, led by the plan,
// places the fill, names the chunk that stopped the run and the chunks it
// keeps staged; a run of the plan again takes those chunks up.
TEST(FarFills, AFillInOneChunkOfSeveralNamesTheChunkAndWhatIsKept) {
  test::TempDir dir;
  const fs::path in = dir / "in", yaml = dir / "p.yaml";
  write_fill_frames(in, -3e38, false);
  ASSERT_EQ(run_qorv(dir, fmt::format("estimate '{}' --save-config '{}'", in.string(), yaml.string())).status, 0);
  encoder::QORVConfig cfg = encoder::QORVConfig::from_yaml(yaml);
  cfg.params.update(core::loads(R"({"train_mode": "native_cpu", "decoder_hidden": 8, "n_hidden_layers": 1,
    "xy_hash_size": 8, "t_hash_size": 8, "epochs": 1, "early_stop": false})"));
  cfg.bake_preview = false;
  cfg.tiled_enabled = true;
  cfg.xy_tile_size = 10;
  cfg.output_model = (dir / "out.qorv").string();
  cfg.save_yaml(yaml);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const CliRun r = run_qorv(dir, fmt::format("compress '{}'", yaml.string()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(test::line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: " + yaml.string() + ": band 0's range [", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("the value -3e+38 of band 0 lies in frame 2 (2020-01-03T10:30:00), row 1, column 17; the "
                         "run stopped at chunk 2 of 4 [0, 0, 1] (frames 0 to 5, dated 2020-01-01T10:30:00 to "
                         "2020-01-06T10:30:00, rows 0 to 9, columns 10 to 19): it keeps the 1 trained chunk in the output's "
                         "staging folder, which a run again with the same settings takes up\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("skip existing") != std::string::npos, run == 1) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out.qorv"));
  }
}
