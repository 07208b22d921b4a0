// Reading model configurations: keys, bounds and the padded decoder layout.
#include "qorv/engine/model_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/engine_test_util.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "qorv/engine/cpu_trainer.hpp"

namespace qorv::engine {
namespace {

using testing::SmallNet;

TEST(ModelConfig, PaddedDecoderLayout) {
  // Decoder of 36 inputs, width 32, one hidden layer, 3 outputs: blocks
  // 32 x 48 and 16 x 32, 2048 values.
  SmallNet net;
  net.xy_levels = 12;
  net.xy_features = 2;
  net.t_levels = 6;
  net.t_features = 2;
  net.bands = 3;
  net.hidden = 32;
  net.layers = 1;
  const NetworkLayout L = make_network_layout(parse_model_config(net.json()));
  EXPECT_EQ(L.decoder_in_dim, 36);
  EXPECT_EQ(L.padded_in_dim, 48);
  ASSERT_EQ(L.layers.size(), 2u);
  EXPECT_EQ(L.layers[0].rows * L.layers[0].cols, 32 * 48);
  EXPECT_EQ(L.layers[1].rows, 16);
  EXPECT_EQ(L.layers[1].cols, 32);
  EXPECT_EQ(L.decoder_params, 2048);
  // Weight from hidden unit 31 to output 2 is value 1631 of the decoder.
  EXPECT_EQ(L.layers[1].offset - L.decoder_offset + 2 * 32 + 31, 1631);
  EXPECT_EQ(L.weight_count, L.decoder_offset + 2048);

  // 48 inputs, width 64, two hidden layers, 16 outputs: 8192 values.
  net.xy_levels = 16;
  net.t_levels = 8;
  net.bands = 4;
  net.bh = 2;
  net.bw = 2;
  net.hidden = 64;
  net.layers = 2;
  const NetworkLayout M = make_network_layout(parse_model_config(net.json()));
  EXPECT_EQ(M.output_dim, 16);
  EXPECT_EQ(M.decoder_params, 8192);
  EXPECT_EQ(M.spatial_offset, 0);
  EXPECT_EQ(M.temporal_offset, M.spatial.total_params);
}

TEST(ModelConfig, SingleLayerAndTemporalSwitch) {
  SmallNet net;
  net.layers = 0;
  net.hidden = 16;
  net.bands = 4;
  const NetworkLayout L = make_network_layout(parse_model_config(net.json()));
  ASSERT_EQ(L.layers.size(), 1u);
  EXPECT_EQ(L.layers[0].rows, 16);
  EXPECT_EQ(L.layers[0].out, 4);
  net.bands = 17;  // more outputs than the lone layer's block holds
  EXPECT_THROW(make_network_layout(parse_model_config(net.json())), core::ValueError);

  SmallNet flat;
  flat.disable_temporal = true;
  core::Json j = flat.json();
  j.erase("t_n_levels");  // temporal keys are not read at all
  const NetworkLayout D = make_network_layout(parse_model_config(j));
  EXPECT_EQ(D.temporal.total_params, 0);
  EXPECT_EQ(D.decoder_in_dim, flat.xy_levels * flat.xy_features);
}

// The spatial_scale bound where the temporal grid's positions overflow:
// at it a point at x = y = 1 decodes finite values, one float32 step past
// it NaN. Without a level scale above 1 every finite scale is below it.
TEST(ModelConfig, LargestFiniteSpatialScale) {
  SmallNet net;  // finest 3-D level scale: 3 * 1.6^2 - 1 in float32
  const NetworkLayout L = make_network_layout(parse_model_config(net.json()));
  const float s = L.temporal.levels.back().scale;
  const float bound = largest_finite_spatial_scale(L);
  EXPECT_TRUE(std::isfinite(bound * s));
  EXPECT_FALSE(std::isfinite(std::nextafter(bound, 3e38f) * s));
  EXPECT_GT(bound, 3.4e38f / s * 0.9999f);
  EXPECT_EQ(largest_finite_spatial_scale(net.json()), bound);  // read from the keys alike

  const std::vector<float> corner = {1.0f, 1.0f, 0.5f};
  net.layers = 0;  // a ReLU would turn the NaN features into zeros
  for (const float scale : {bound, std::nextafter(bound, 3e38f)}) {
    net.spatial_scale = scale;
    CpuTrainer trainer(net.text());
    trainer.initialize_weights(3);
    CpuDecoder decoder(net.text());
    decoder.load_weights(trainer.weights());
    const auto out = decoder.forward(corner);
    EXPECT_EQ(std::isfinite(out[0]), scale == bound) << scale;
  }

  net.spatial_scale = 1.0;
  net.t_base = 1;
  net.t_scale = 1.0;  // every 3-D level of resolution 1, scale 0
  EXPECT_EQ(largest_finite_spatial_scale(make_network_layout(parse_model_config(net.json()))),
            std::numeric_limits<float>::max());
  net.disable_temporal = true;
  EXPECT_EQ(largest_finite_spatial_scale(make_network_layout(parse_model_config(net.json()))),
            std::numeric_limits<float>::max());
  EXPECT_EQ(largest_finite_spatial_scale(net.json()), std::nullopt);
}

TEST(ModelConfig, RejectsOutOfBoundsValues) {
  struct Case {
    const char* key;
    core::Json value;
  };
  const Case cases[] = {{"xy_hash_size", 40},        {"xy_hash_size", -1},         {"xy_n_levels", 100},
                        {"t_features_per_level", 0}, {"decoder_hidden", 0},        {"decoder_hidden", 1 << 20},
                        {"n_hidden_layers", -1},     {"xy_per_level_scale", 0.0},  {"xy_per_level_scale", 1e9},
                        {"n_bands", 0},              {"block_size", {0, 2}},       {"block_size", 3},
                        {"xy_base_resolution", 0},   {"spatial_scale", "nan"},     {"xy_per_level_scale", 16.0}};
  for (const Case& c : cases) {
    core::Json j = SmallNet{}.json();
    j[c.key] = c.value;
    if (std::string(c.key) == "xy_per_level_scale" && c.value == 16.0) {
      j["xy_base_resolution"] = 1 << 20;  // resolutions beyond the bound
      j["xy_n_levels"] = 8;
    }
    EXPECT_THROW(make_network_layout(parse_model_config(j)), core::ValueError) << c.key << " " << core::dumps(c.value);
  }
  core::Json missing = SmallNet{}.json();
  missing.erase("decoder_hidden");
  EXPECT_THROW(parse_model_config(missing), core::KeyError);
  // Too many weights in total.
  core::Json huge = SmallNet{}.json();
  huge["xy_hash_size"] = 26;
  huge["xy_features_per_level"] = 16;
  huge["xy_n_levels"] = 32;
  huge["xy_base_resolution"] = 4096;
  EXPECT_THROW(make_network_layout(parse_model_config(huge)), core::ValueError);
  // Truncating conversions as elsewhere: 16.9 counts as 16.
  core::Json frac = SmallNet{}.json();
  frac["xy_base_resolution"] = 16.9;
  EXPECT_EQ(parse_model_config(frac).xy.base_resolution, 16);
}

}  // namespace
}  // namespace qorv::engine
