// The parts of the chunk contract readers and compressors share beyond the
// record checks: model settings read in single precision, what a storage
// mode can hold, and weights that are numbers.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qorv/core/bytes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/format/document_checks.hpp"
#include "support/test_helpers.hpp"

namespace qorv::format {
namespace {

using core::Json;

Json config_with(const char* key, Json value) {
  Json c{{"xy_n_levels", 3}, {"xy_features_per_level", 2}, {"t_n_levels", 2}, {"t_features_per_level", 2},
         {"spatial_scale", 0.1}, {"disable_temporal", false}};
  c[key] = std::move(value);
  return c;
}

TEST(ChunkContract, SpatialScaleIsReadInSinglePrecision) {
  const std::string range = "; give a value from 1.1754944e-38 to 3.4028235e+38";
  const std::string single = " in single precision, the width the engines read it at" + range;
  struct Case {
    Json value;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases{
      {0.05, std::nullopt},
      {1e30, std::nullopt},  // large but a float32: decoded by the engines
      {std::numeric_limits<float>::min(), std::nullopt},
      {std::numeric_limits<float>::max(), std::nullopt},
      {1e-300, "model_config.spatial_scale 1e-300 is 0" + single},
      {1e39, "model_config.spatial_scale 1e+39 is infinite" + single},
      {1e-40, "model_config.spatial_scale 1e-40 is subnormal (1e-40)" + single},
      {0.0, "model_config.spatial_scale is not a finite positive number: 0.0"},
      {-2.0, "model_config.spatial_scale is not a finite positive number: -2.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_config_problem(config_with("spatial_scale", c.value)), c.problem) << c.value.dump();
  }
  EXPECT_EQ(model_config_problem(Json::object()), std::nullopt);
}

// One rule for every scale applied to values, whatever entry it comes
// from: a finite number above 0 that single precision, which values are
// scaled in, neither turns every value into 0 nor into infinity.
TEST(ChunkContract, AScaleAppliedToValuesIsOneRule) {
  const std::string below = " is below the smallest single-precision number (1.4e-45), which values are scaled in: "
                            "every value would be 0";
  const std::string past = " scales every value past single precision (+-3.4e38), which values are scaled in: every "
                           "value would be infinite";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double scale;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases{
      {0.0, "s 0.0 is not a finite number above 0"},
      {-0.1, "s -0.1 is not a finite number above 0"},
      {std::numeric_limits<double>::quiet_NaN(), "s NaN is not a finite number above 0"},
      {inf, "s Infinity is not a finite number above 0"},
      {-inf, "s -Infinity is not a finite number above 0"},
      {1e-50, "s 1e-50" + below},
      {1e-46, "s 1e-46" + below},
      {1e39, "s 1e+39" + past},
      {std::numeric_limits<float>::denorm_min(), std::nullopt},
      {1e-4, std::nullopt},
      {1.0, std::nullopt},
      {std::numeric_limits<float>::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_scale_problem("s", c.scale), c.problem) << c.scale;
    EXPECT_EQ(value_scale_fault(c.scale).has_value(), c.problem.has_value()) << c.scale;
  }
  // A band's stored scale factor is held to it, and so is what a writer is
  // about to store.
  EXPECT_EQ(data_scales_problem(std::vector<double>{0.0001, 1e-50}),
            "meta.json bands[1].scale_factor 1e-50" + below + ", but it is the physical value of one stored data number");
  EXPECT_EQ(data_scales_problem(std::vector<double>{0.0001, 2.0}), std::nullopt);
}

// A scale so coarse that a band's whole range comes back as one stored
// number is refused whatever the offset: the slack a band of one value is
// given is its own rounding and the rounding of adding the offset in single
// precision, never a share of the offset large enough to let any range
// collapse onto it.
TEST(ChunkContract, ARangeThatCollapsesOntoOneStoredNumberIsRefusedWhateverTheOffset) {
  struct Case {
    double lo, hi, scale, offset;
    std::string dtype;
    bool refused;
  };
  const std::vector<Case> cases{
      {0.0048, 0.325, 1000.0, 0.0, "int16", true},
      {0.0048, 0.325, 1000.0, 30000.0, "int16", true},  // comes back as -30, which reads 0
      {0.0048, 0.325, 1000.0, -30000.0, "int16", true},
      {0.0048, 0.325, 1e-4, 30000.0, "int16", false},  // stored numbers apart (past int16: the export says so)
      // A band of one value that comes back as it, within its float16
      // reading (30000 for 30000.5) or the float32 sum that added a large
      // offset to it (0.3018 for 0.3 = -299997 * 0.1 + 30000).
      {30000.5, 30000.5, 0.1, 30000.0, "int16", false},
      {30000.0, 30000.0, 1.0, 29999.5, "int16", false},
      {0.3018, 0.3018, 0.1, 30000.0, "int32", false},
      {0.31, 0.31, 0.1, 30000.0, "int32", true},  // 0.01 off what -299997 reads: no rounding of either
  };
  for (const Case& c : cases) {
    const auto problem = band_values_problem("r", "b", c.lo, c.hi, c.scale, c.offset, c.dtype);
    EXPECT_EQ(problem.has_value(), c.refused) << c.lo << " " << c.hi << " " << c.scale << " " << c.offset << ": "
                                              << problem.value_or("");
  }
}

// Every size and count of a model is a whole number: the native engine
// truncates a fraction while the network sizes its grid from it, so the
// two decoders would read different models. Whole numbers written as reals
// pass; other kinds are left to the engines.
TEST(ChunkContract, SizesAndCountsAreWholeNumbers) {
  const std::string whole = " is not a whole number, but it is a size or count the decoders read as one";
  struct Case {
    const char* key;
    Json value;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases{
      {"t_base_resolution", 16.4, "model_config.t_base_resolution 16.4" + whole},
      {"t_base_resolution", 16.5, "model_config.t_base_resolution 16.5" + whole},
      {"t_base_resolution", 16.9, "model_config.t_base_resolution 16.9" + whole},
      {"t_base_resolution", 16.0000016, "model_config.t_base_resolution 16.0000016" + whole},
      {"xy_base_resolution", 64.5, "model_config.xy_base_resolution 64.5" + whole},
      {"xy_hash_size", 14.5, "model_config.xy_hash_size 14.5" + whole},
      {"t_n_levels", 2.25, "model_config.t_n_levels 2.25" + whole},
      {"xy_features_per_level", 1.5, "model_config.xy_features_per_level 1.5" + whole},
      {"decoder_hidden", 63.9, "model_config.decoder_hidden 63.9" + whole},
      {"n_hidden_layers", 1.5, "model_config.n_hidden_layers 1.5" + whole},
      {"n_bands", 2.5, "model_config.n_bands 2.5" + whole},
      {"spatial_dims", 2.5, "model_config.spatial_dims 2.5" + whole},
      {"code_base_resolution", 8.5, "model_config.code_base_resolution 8.5" + whole},
      {"t_base_resolution", std::numeric_limits<double>::quiet_NaN(), "model_config.t_base_resolution NaN" + whole},
      {"t_base_resolution", 16.0, std::nullopt},
      {"t_base_resolution", 16, std::nullopt},
      {"t_base_resolution", "16", std::nullopt},  // a text: the engines read it or say why
      {"xy_per_level_scale", 1.5, std::nullopt},    // a real by nature
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_config_problem(config_with(c.key, c.value)), c.problem) << c.key << " " << c.value.dump();
  }

  const std::string counts = " is not a whole number, but it counts ";
  EXPECT_EQ(quantization_counts_problem(Json{{"sizes", {64, 12.5}}, {"decoder_size", 10}}),
            "quantization_info.sizes[1] 12.5" + counts + "the values of a stored grid");
  EXPECT_EQ(quantization_counts_problem(Json{{"sizes", {64, 12}}, {"decoder_size", 10.5}}),
            "quantization_info.decoder_size 10.5" + counts + "the decoder's stored values");
  EXPECT_EQ(quantization_counts_problem(Json{{"sizes", {64.0, 12}}, {"decoder_size", 10}}), std::nullopt);
  EXPECT_EQ(quantization_counts_problem(Json{{"mode", "float16"}}), std::nullopt);
}

// A value range is held when the decode stays finite for every field output
// within a span of [0, 1]: the real ranges and far but finite fills pass;
// the float32 fills near -3.4e38, their twins, and ranges whose decode a
// field's overshoot takes past the largest float do not.
TEST(ChunkContract, AValueRangeIsHeldWhereItsDecodeStaysFinite) {
  const double fmax = std::numeric_limits<float>::max();
  struct Case {
    double lo, hi;
    bool held;
  };
  const std::vector<Case> cases{
      {0.0, 1.0, true},
      {522.0, 4106.0, true},
      {-1e37, 300.0, true},
      {0.0, 1.7e38, true},  // 2 x span 3.4e38, within the largest float
      {-8e37, 8e37, true},
      {5e37, 1.5e38, true},
      {-fmax, -fmax, true},  // one value: every output decodes to it
      {-fmax, 300.0, false},
      {-3.4e38, 300.0, false},
      {static_cast<double>(std::nextafter(-std::numeric_limits<float>::max(), 0.0f)), 300.0, false},
      {-3e38, 300.0, false},
      {0.0, 1.71e38, false},
      {2e38, 3e38, false},  // a span past its top reaches 4e38
      {1.067e38, 2.379e38, false},
      {-fmax, fmax, false},
      {0.0, 1e39, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(within_single_precision(c.lo, c.hi), c.held) << c.lo << ", " << c.hi;
  }
}

TEST(ChunkContract, IntegerStorageNeedsGridsWithWeights) {
  const std::string int8 = ", and the int8_per_tensor_f16dec weights section scales every grid by its largest weight";
  struct Case {
    Json config;
    std::string mode;
    std::optional<std::string> problem;
  };
  Json no_temporal = config_with("t_n_levels", 0);
  no_temporal["disable_temporal"] = true;
  const std::vector<Case> cases{
      {config_with("xy_n_levels", 3), "int8_per_tensor_f16dec", std::nullopt},
      {config_with("xy_n_levels", 0), "int8_per_tensor_f16dec",
       "model_config.xy_n_levels is 0: the spatial grid has no weights" + int8},
      {config_with("xy_features_per_level", 0), "int16_per_tensor_f16dec",
       "model_config.xy_features_per_level is 0: the spatial grid has no weights, and the int16_per_tensor_f16dec "
       "weights section scales every grid by its largest weight"},
      {config_with("t_n_levels", 0), "int8_per_tensor_f16dec",
       "model_config.t_n_levels is 0: the temporal grid has no weights" + int8},
      // No temporal grid is asked for, and float16 stores an empty grid.
      {no_temporal, "int8_per_tensor_f16dec", std::nullopt},
      {config_with("xy_n_levels", 0), "float16", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(model_storage_problem(c.config, c.mode), c.problem) << c.config.dump();
}

core::Bytes payload(std::initializer_list<std::uint8_t> ints, std::initializer_list<std::uint16_t> halves) {
  core::Bytes raw(ints);
  for (std::uint16_t h : halves) core::store_le(raw, h);
  return raw;
}

TEST(ChunkContract, StoredFloat16WeightsAreNumbers) {
  const Json f16dec{{"mode", "int8_per_tensor_f16dec"}, {"decoder_size", 2}};
  const std::uint16_t one = core::f16_bits(1.0f);
  // The integer bytes hold the infinity's bit pattern: only the float16 part counts.
  EXPECT_NO_THROW(check_chunk_weights(payload({0x00, 0x7C}, {one, one}), f16dec));
  EXPECT_EQ(test::error_of<core::ValueError>([&] { check_chunk_weights(payload({1, 2}, {one, 0xFC00}), f16dec); }),
            "weights section: decoder value 1 is infinite (float16 bits 0xfc00)");
  EXPECT_EQ(test::error_of<core::ValueError>(
                [&] { check_chunk_weights(payload({}, {one, one, 0x7E00}), Json{{"mode", "float16"}}); }),
            "weights section: float16 weight value 2 is NaN (float16 bits 0x7e00)");
  // No mode reads as float16; an integer mode holds no float16 values.
  EXPECT_THROW(check_chunk_weights(payload({}, {0x7C00}), Json::object()), core::ValueError);
  EXPECT_NO_THROW(check_chunk_weights(payload({}, {0x7C00}), Json{{"mode", "int16"}, {"scale", 1.0}}));
}

}  // namespace
}  // namespace qorv::format
