// Every valid value of a real series comes back, within the bound the
// container records: saturated and negative reflectance through the planned
// configuration, thresholds below half a data step, integer exports in the
// source's own units.
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/encoder/sources/open_source.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;
using core::Json;

// 4 real Landsat frames of 12 x 12 pixels, int16 reflectance x 10000,
// nodata -9999: one frame saturated (16000) over most of the crop, one with
// negative reflectance and gap stripes.
fs::path landsat_crop() { return fs::path(QORV_TEST_DATA) / "landsat_crop"; }
// One uint8 frame of 12 x 12 pixels, two bands, no nodata.
fs::path uint8_crop() { return fs::path(QORV_TEST_DATA) / "l7_crop"; }

// The planner's configuration for `input` with a small, quick model.
encoder::QORVConfig planned(const fs::path& input, const fs::path& output, const Json& threshold) {
  encoder::QORVConfig cfg;
  test::captured_stdout([&] { cfg = encoder::estimate_config(input, output); });
  cfg.params.update(core::loads(R"({
    "xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 4, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 10, "t_base_resolution": 2, "t_n_levels": 2,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "decoder_hidden": 16, "n_hidden_layers": 1,
    "epochs": 2, "train_mode": "native_cpu", "early_stop": false})"));
  cfg.batch_size = 256;
  cfg.save_residuals = true;
  cfg.residual_threshold = threshold;
  cfg.bake_preview = false;
  return cfg;
}

struct RoundTrip {
  std::int64_t valid = 0, lost = 0, over = 0;
  double worst = 0;
};

// Reads every frame back through the dataset and compares it with the
// source: a value is valid unless its pixel holds the declared nodata in
// every band.
RoundTrip compare(const fs::path& container, const fs::path& input, double scale, double bound) {
  dataset::QORVDataset ds(container.string(), "native_cpu");
  auto src = encoder::open_source(input);
  RoundTrip r;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const core::NdArray<float> want = src->read_window(t, 0, src->H, 0, src->W);
    const core::NdArray<float> got = ds.read(dataset::TimeValue(t));
    for (std::int64_t p = 0; p < src->H * src->W; ++p) {
      bool fill = src->nodata.has_value();
      for (std::int64_t c = 0; c < src->C; ++c) fill = fill && want[p * src->C + c] == *src->nodata;
      if (fill) continue;
      for (std::int64_t c = 0; c < src->C; ++c) {
        ++r.valid;
        const float v = got[p * src->C + c];
        if (std::isnan(v)) {
          ++r.lost;
          continue;
        }
        const double err = std::fabs(static_cast<double>(v) - static_cast<double>(want[p * src->C + c]) * scale);
        r.worst = std::max(r.worst, err);
        if (err > bound * (1 + 1e-5)) ++r.over;
      }
    }
  }
  return r;
}

Json recorded_threshold(const fs::path& container) {
  format::Container c = format::Container::open(container);
  const auto sections = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(0).file));
  return sections.chunk_meta.to_dict()["residual_info"]["threshold"];
}

class ValidValues : public ::testing::Test {
 protected:
  void SetUp() override { core::ProgressBar::set_global_enabled(false); }
  void TearDown() override { core::ProgressBar::set_global_enabled(true); }
  test::TempDir dir;
};

TEST_F(ValidValues, SaturatedAndNegativeReflectanceSurviveThePlannedRoundTrip) {
  const fs::path out = dir.path() / "landsat.qorv";
  const encoder::QORVConfig cfg = planned(landsat_crop(), out, 0.005);
  EXPECT_TRUE(cfg.input_valid_range.is_null());
  const std::string log = test::captured_stdout([&] { encoder::compress(cfg); });
  EXPECT_EQ(log.find("screened out"), std::string::npos) << log;
  const RoundTrip r = compare(out, landsat_crop(), 1e-4, 0.005);
  EXPECT_GT(r.valid, 1500);
  EXPECT_EQ(r.lost, 0);
  EXPECT_EQ(r.over, 0) << "largest error " << r.worst;
}

TEST_F(ValidValues, ARangeTheUserSetIsCountedAndSaid) {
  const fs::path out = dir.path() / "ranged.qorv";
  encoder::QORVConfig cfg = planned(landsat_crop(), out, 0.005);
  cfg.input_valid_range = Json::array({0.0, 1.0});
  const std::string log = test::captured_stdout([&] { encoder::compress(cfg); });
  // Frame 1 is saturated (1.6) in every band over most of the crop; frame 4
  // holds negative red reflectance.
  EXPECT_NE(log.find("valid range [0.0, 1.0] screened out "), std::string::npos) << log;
  format::Container c = format::Container::open(out);
  const Json record = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(0).file))
                          .chunk_meta.to_dict()["quality_metrics"];
  std::int64_t counted = 0;
  for (const auto& band : record["bands"]) counted += band.at("n_screened").get<std::int64_t>();
  EXPECT_GT(counted, 100);
  // The log counts the pixels the range dropped and, per band, the values
  // out of range, as the chunk's record does.
  EXPECT_NE(log.find(fmt::format(" pixels (values out of range: B1 {}",
                                 record["bands"][0]["n_screened"].get<std::int64_t>())),
            std::string::npos)
      << log;
}

TEST_F(ValidValues, ThresholdsBelowHalfADataStepHold) {
  struct Case {
    fs::path input;
    double scale, threshold;
  };
  // uint8 steps are 1/255 (half: 0.00196); int16 reflectance steps 0.0001.
  for (const Case& c : {Case{uint8_crop(), 1.0 / 255.0, 0.0019}, Case{landsat_crop(), 1e-4, 0.00004}}) {
    const fs::path out = dir.path() / (c.input.filename().string() + ".qorv");
    const encoder::QORVConfig cfg = planned(c.input, out, c.threshold);
    const std::string log = test::captured_stdout([&] { encoder::compress(cfg); });
    EXPECT_NE(log.find("Residual corrections of band 0 in steps of "), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot hold the residual threshold"), std::string::npos) << log;
    const RoundTrip r = compare(out, c.input, c.scale, c.threshold);
    EXPECT_EQ(r.lost, 0) << c.input;
    EXPECT_EQ(r.over, 0) << c.input << " largest error " << r.worst;
    // The recorded threshold is the one asked for, and met.
    for (const auto& t : recorded_threshold(out)) EXPECT_EQ(t.get<double>(), c.threshold);
  }
}

TEST_F(ValidValues, HalfPrecisionTrainingHoldsTheBoundOfTheValuesAsRead) {
  // Half precision rounds 0.7091 to 0.70898 and the saturated 1.6 to 1.5996:
  // corrections and the residual selection must measure the values as read.
  for (const double threshold : {0.005, 0.000025}) {
    const fs::path out = dir.path() / fmt::format("half-{}.qorv", threshold);
    encoder::QORVConfig cfg = planned(landsat_crop(), out, threshold);
    cfg.params["train_dtype"] = "float16";
    test::captured_stdout([&] { encoder::compress(cfg); });
    const RoundTrip r = compare(out, landsat_crop(), 1e-4, threshold);
    EXPECT_EQ(r.lost, 0) << threshold;
    EXPECT_EQ(r.over, 0) << threshold << " largest error " << r.worst;
  }
}

// A source that declares no fill and uses its type's far end (saturated
// 255s, a valid -32768), encoded within a quarter of a data step: its
// integer export, of every frame (to_tifs) or of one (to_tif), declares no
// nodata, says nothing, and writes every value as the source stored it.
TEST_F(ValidValues, AnIntegerExportKeepsTheFarEndOfTheType) {
  struct Case {
    const char* dtype;
    GDALDataType type;
    double scale;
    double low, high;  // the source's values lie from low to high
  };
  const Case cases[] = {
      {"uint8", GDT_Byte, 1.0 / 255.0, 0.0, 255.0},
      {"uint16", GDT_UInt16, 1e-4, 65400.0, 65535.0},
      {"int16", GDT_Int16, 1e-4, -32768.0, -32650.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    const fs::path input = dir.path() / c.dtype;
    std::vector<std::vector<double>> frames(2);
    for (std::size_t t = 0; t < frames.size(); ++t) {
      for (int p = 0; p < 144; ++p) {
        // Every third cell at the far end of the type, the others spread.
        const double far = c.type == GDT_Int16 ? c.low : c.high;
        frames[t].push_back(p % 3 == 0 ? far : c.low + std::fmod(p * 7.0 + t * 13.0, c.high - c.low + 1));
      }
      test::write_tiff((input / fmt::format("s_D2020010{}_.tif", t + 1)).string(),
                       {.width = 12, .height = 12, .type = c.type, .values = frames[t], .epsg = 32613});
    }
    const fs::path out = dir.path() / fmt::format("{}.qorv", c.dtype);
    const encoder::QORVConfig cfg = planned(input, out, 0.25 * c.scale);
    test::captured_stdout([&] { encoder::compress(cfg); });
    dataset::QORVDataset ds(out.string(), "native_cpu");
    const fs::path tifs = dir.path() / fmt::format("{}-tifs", c.dtype);
    const std::string said = test::captured_stdout([&] {
      ds.to_tifs(tifs.string(), {.out_dtype = c.dtype, .progress = false});
      ds.to_tif((dir.path() / fmt::format("{}-one.tif", c.dtype)).string(), std::int64_t{1}, c.dtype);
    });
    EXPECT_EQ(said.find("Warning"), std::string::npos) << said;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(tifs)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    files.push_back(dir.path() / fmt::format("{}-one.tif", c.dtype));
    ASSERT_EQ(files.size(), 3u);
    for (std::size_t k = 0; k < files.size(); ++k) {
      std::unique_ptr<GDALDataset> f(GDALDataset::Open(files[k].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
      ASSERT_TRUE(f);
      int has = 0;
      f->GetRasterBand(1)->GetNoDataValue(&has);
      EXPECT_FALSE(has) << files[k];
      std::vector<double> got(144);
      ASSERT_EQ(f->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 12, 12, got.data(), 12, 12, GDT_Float64, 0, 0), CE_None);
      EXPECT_EQ(got, frames[k == 2 ? 1 : k]) << files[k];
    }
  }
}

TEST_F(ValidValues, AnInt16ExportEqualsTheSourceNumbers) {
  const fs::path out = dir.path() / "dn.qorv";
  // Within a quarter of a data step every value rounds back to its own DN.
  const encoder::QORVConfig cfg = planned(landsat_crop(), out, 0.000025);
  test::captured_stdout([&] { encoder::compress(cfg); });
  dataset::QORVDataset ds(out.string(), "native_cpu");
  const fs::path tifs = dir.path() / "tifs";
  ds.to_tifs(tifs.string(), {.out_dtype = "int16", .progress = false});
  auto src = encoder::open_source(landsat_crop());
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(tifs)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(static_cast<std::int64_t>(files.size()), src->T);
  std::int64_t differ = 0;
  for (std::int64_t t = 0; t < src->T; ++t) {
    std::unique_ptr<GDALDataset> f(GDALDataset::Open(files[t].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(f);
    const core::NdArray<float> want = src->read_window(t, 0, src->H, 0, src->W);
    for (int b = 0; b < f->GetRasterCount(); ++b) {
      EXPECT_EQ(f->GetRasterBand(b + 1)->GetRasterDataType(), GDT_Int16);
      std::vector<std::int16_t> got(static_cast<std::size_t>(src->H * src->W));
      ASSERT_EQ(f->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, static_cast<int>(src->W), static_cast<int>(src->H),
                                                  got.data(), static_cast<int>(src->W), static_cast<int>(src->H),
                                                  GDT_Int16, 0, 0),
                CE_None);
      // Nodata pixels come back as the source's nodata value.
      for (std::int64_t p = 0; p < src->H * src->W; ++p) differ += got[p] != want[p * src->C + b];
    }
  }
  EXPECT_EQ(differ, 0);
}

// A few values far above the rest: the stored corrections cannot reach the
// asked threshold, so the run says which band, how many values and why, and
// the recorded bound is one every decoded value meets, rounding included.
// A float64 value beyond single precision is a missing value, said too.
TEST_F(ValidValues, FarValuesRaiseTheBoundWithALineAndKeepIt) {
  constexpr int kSide = 16, kFrames = 3;
  const fs::path in = dir.path() / "far";
  for (int f = 0; f < kFrames; ++f) {
    std::vector<double> v(kSide * kSide);
    for (int i = 0; i < kSide * kSide; ++i) {
      v[i] = i % 20 == f ? 1e5 : 0.3 + 0.02 * (i % kSide) + 0.01 * (i / kSide) + 0.05 * f;  // 5% at 1e5
    }
    if (f == 1) v[7] = 1e300;
    test::write_tiff((in / fmt::format("far_D2020010{}_.tif", f + 1)).string(),
                     {.width = kSide, .height = kSide, .type = GDT_Float64, .values = v});
  }
  EncodeTiledOptions o;
  o.bake_preview = false;
  o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 2,
    "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
  o.save_residuals = true;
  o.residual_threshold = 0.005;
  o.data_scale = 1.0;
  const fs::path out = dir.path() / "far.qorv";
  const std::string log = test::captured_stdout([&] { encode_tiled(in, out, o); });
  EXPECT_NE(log.find("[encode_tiled]   band B1: 1 value infinite or beyond single precision"), std::string::npos)
      << log;
  const Json recorded = recorded_threshold(out);
  ASSERT_TRUE(recorded.is_array()) << recorded;
  const double bound = recorded[0].get<double>();
  EXPECT_GT(bound, 0.005);
  // The line names the band, the count, the cause and both bounds.
  EXPECT_NE(log.find("cannot hold the residual threshold: band B1: "), std::string::npos) << log;
  EXPECT_NE(log.find(" values off by up to "), std::string::npos) << log;
  EXPECT_NE(log.find(" stored in int16 steps of up to "), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("the asked residual threshold 0.005 is raised to {}", core::float_text(bound))),
            std::string::npos)
      << log;

  dataset::QORVDataset ds(out.string(), "native_cpu");
  auto src = encoder::open_source(in);
  std::int64_t checked = 0, over = 0, far = 0;
  double worst = 0;
  for (std::int64_t t = 0; t < kFrames; ++t) {
    const core::NdArray<float> want = src->read_window(t, 0, kSide, 0, kSide);
    const core::NdArray<float> got = ds.read(dataset::TimeValue(t));
    for (std::int64_t i = 0; i < want.size(); ++i) {
      if (std::isinf(want[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
        continue;
      }
      ++checked;
      far += want[i] == 1e5f;
      const double err = std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i]));
      worst = std::max(worst, err);
      if (!(err <= bound)) ++over;
    }
  }
  EXPECT_EQ(checked, kFrames * kSide * kSide - 1);
  EXPECT_GT(far, 30);
  EXPECT_EQ(over, 0) << "largest error " << worst << " above the recorded " << bound;
}

// The values of `input` a valid range screens out, by the chunk reader's
// rule: every value of a pixel (not a fill pixel) one of whose bands,
// scaled in single precision, lies outside [lo, hi].
std::int64_t screened_values(const fs::path& input, float scale, std::pair<double, double> range) {
  auto src = encoder::open_source(input);
  const auto lo = static_cast<float>(range.first), hi = static_cast<float>(range.second);
  std::int64_t n = 0;
  for (std::int64_t t = 0; t < src->T; ++t) {
    const core::NdArray<float> v = src->read_window(t, 0, src->H, 0, src->W);
    for (std::int64_t p = 0; p < src->H * src->W; ++p) {
      bool fill = true, out = false;
      for (std::int64_t c = 0; c < src->C; ++c) {
        const float x = v[p * src->C + c];
        fill = fill && x == *src->nodata;
        out = out || x * scale < lo || x * scale > hi;
      }
      if (!fill && out) n += src->C;
    }
  }
  return n;
}

// Settings the chunk readers and writers give a meaning to encode as they
// read them, through the configuration file and through encode_tiled: a
// range with an open side screens only what lies beyond its finite bound,
// and a mask word of the user's own stores one mask frame per time step,
// said in one line. Every other valid value keeps the bound.
TEST_F(ValidValues, OpenRangesAndOwnMaskWordsEncodeAsTheReadersTakeThem) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::optional<std::pair<double, double>> range;
    std::string mask_mode;
  };
  const std::vector<Case> cases{{"no negative value", std::pair{0.0, inf}, "dynamic"},
                                {"nothing above 0.5", std::pair{-inf, 0.5}, "dynamic"},
                                {"a mask word of its own", std::nullopt, "Dynamic"}};
  for (const bool through_yaml : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, through_yaml ? " (configuration file)" : " (encode_tiled)"));
      const fs::path out = dir.path() / fmt::format("{}-{}.qorv", c.what, through_yaml);
      encoder::QORVConfig cfg = planned(landsat_crop(), out, 0.005);
      if (c.range) cfg.input_valid_range = Json::array({c.range->first, c.range->second});
      cfg.mask_mode = c.mask_mode;
      std::string log;
      if (through_yaml) {
        cfg.save_yaml(dir.path() / "plan.yaml");
        log = test::captured_stdout([&] { encoder::compress(dir.path() / "plan.yaml"); });
      } else {
        EncodeTiledOptions o;
        o.params_override = encoder::compress_arguments(cfg).params_override;
        o.save_residuals = true;
        o.residual_threshold = 0.005;
        o.bake_preview = false;
        o.valid_range = c.range;
        o.mask_mode = c.mask_mode;
        log = test::captured_stdout([&] { encode_tiled(landsat_crop(), out, o); });
      }
      const RoundTrip r = compare(out, landsat_crop(), 1e-4, 0.005);
      EXPECT_EQ(r.lost, c.range ? screened_values(landsat_crop(), 1e-4f, *c.range) : 0);
      EXPECT_GT(r.valid - r.lost, 500);
      EXPECT_EQ(r.over, 0) << "largest error " << r.worst;
      const std::string note =
          "[encode_tiled] mask_mode 'Dynamic' is none of no, static, dynamic, dynamic-xor: each frame keeps its own "
          "mask, as with dynamic\n";
      EXPECT_EQ(log.find(note) != std::string::npos, c.mask_mode == "Dynamic") << log;
      // The mask section holds one frame per time step (type 1).
      format::Container container = format::Container::open(out);
      const auto sections = format::read_chunk_bytes(container.read_chunk(container.manifest.chunks.at(0).file));
      ASSERT_GE(sections.mask_bytes.size(), 5u);
      EXPECT_EQ(sections.mask_bytes[0], 1);
      EXPECT_EQ(sections.mask_bytes[1], 4);  // frames, little-endian
    }
  }
}

}  // namespace
}  // namespace qorv::tiled
