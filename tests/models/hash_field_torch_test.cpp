// HashField on the GPU hash-grid layer: its function and flat weights agree
// with the LibTorch twin, its flat vector round-trips, its configuration
// record and sub-modules follow the constructor's rules, and the layer's
// factories refuse configurations they cannot build.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "qorv/core/assertion_error.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/models/HashField.hpp"
#include "qorv/models/HashFieldModule.hpp"
#include "qorv/models/HashFieldTorch.hpp"
#include "qorv/models/fused/encoding.hpp"
#include "qorv/models/fused/network.hpp"
#include "support/test_helpers.hpp"

namespace qorv::models {
namespace {

// The feature widths matter to the tests below. The spatial grid gives 4 * 2 = 8 features and the
// temporal grid 3 * 2 = 6. In latent mode the code grid (4 * 2) and the 1-D time grid (2 * 4) both
// give 8, because the constructor demands equal widths. The mode "disabled" sets a switch and
// leaves temporal_mode at its default; other strings are passed on unchecked.
HashFieldSettings small_settings(const std::string& mode, std::array<int, 2> block) {
  HashFieldSettings s;
  s.n_output_dims = 3;
  s.xy_hash_size = 10;
  s.xy_base_resolution = 4;
  s.xy_n_levels = 4;
  s.xy_per_level_scale = 1.7;
  s.xy_features_per_level = 2;
  s.t_hash_size = 9;
  s.t_base_resolution = 3;
  s.t_n_levels = 3;
  s.t_per_level_scale = 1.6;
  s.t_features_per_level = 2;
  s.spatial_scale = 0.5;
  s.decoder_hidden = 32;
  s.n_hidden_layers = 2;
  s.block_size = block;
  if (mode == "disabled") {
    s.disable_temporal = true;
  } else {
    s.temporal_mode = mode;
  }
  // These stay unset in the other modes. In latent mode a missing code_n_levels makes the
  // constructor throw a TypeError.
  if (mode == "latent") {
    s.code_hash_size = 9;
    s.code_base_resolution = 5;
    s.code_n_levels = 4;
    s.code_per_level_scale = 1.5;
    s.code_features_per_level = 2;
    s.t1d_hash_size = 8;
    s.t1d_base_resolution = 2;
    s.t1d_n_levels = 2;
    s.t1d_per_level_scale = 2.0;
    s.t1d_features_per_level = 4;
  }
  return s;
}

// The seed fixes the sequence, so a failing comparison can be repeated with the same numbers.
std::vector<float> uniform(std::size_t n, std::uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Sums the exported components and takes the decoder's values off. The result is the grids' share
// only while the decoder is the one component that is not a grid.
std::size_t grid_values(HashFieldImpl& m) {
  std::size_t n = 0;
  for (const torch::Tensor& t : m.export_weight_components().first) n += static_cast<std::size_t>(t.numel());
  return n - static_cast<std::size_t>(m.decoder->n_params());
}

// Grid values large enough to matter, the network's own decoder weights.
std::vector<float> field_weights(HashField& net, std::uint32_t seed) {
  // The flat vector holds the grids first, so overwriting its front replaces them and keeps the
  // decoder values as initialised. The field itself does not change until the caller loads the
  // result.
  std::vector<float> w = net.params();
  const auto grid = uniform(grid_values(net.module()), seed, -1.0f, 1.0f);
  std::copy(grid.begin(), grid.end(), w.begin());
  return w;
}

// A size mismatch is reported by a non-fatal check, so the loop still has to stop at the shorter
// vector.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, double(std::fabs(a[i] - b[i])));
  return d;
}

TEST(HashField, AgreesWithTheTwinOnTheSameFlatWeights) {
  // This LibTorch setting is process-wide and stays in force after the test ends.
  torch::set_num_threads(1);
  std::uint32_t seed = 3;
  for (const std::string mode : {"hash3d", "latent", "disabled"}) {
    // The block multiplies the decoder's output: with three bands, 1x1 gives 3 values a point and
    // 2x3 gives 18, so the second case returns 3000 * 18 = 54000 values.
    for (const std::array<int, 2> block : {std::array<int, 2>{1, 1}, std::array<int, 2>{2, 3}}) {
      const HashFieldSettings s = small_settings(mode, block);
      HashField field(s);
      HashFieldTorch twin(s);
      std::vector<float> w = field_weights(field, seed++);
      // Loading prints a success line; capturing it keeps it out of the test log.
      test::captured_stdout([&] { field.load_weights_from_flat_buffer(w); });
      twin.load_weights_from_flat_buffer(w);
      const auto x = uniform(3 * 3000, seed++, 0.0f, 1.0f);
      const auto a = field.forward(x);
      EXPECT_EQ(a.size(), 3000u * 3 * block[0] * block[1]);
      const double d = max_abs_diff(a, twin.forward(x));
      EXPECT_LE(d, 1e-5) << mode << " " << block[0] << "x" << block[1];
      std::printf("[agreement] %s block %dx%d: max |diff| = %.3g\n", mode.c_str(), block[0], block[1], d);
    }
  }
}

TEST(HashField, DeformationAgreesWithTheTwinAndSparesTheReferenceTime) {
  HashFieldSettings s = small_settings("hash3d", {1, 1});
  s.enable_deformation = true;
  s.ref_t_for_deformation = 0.0;
  HashField field(s);
  HashFieldTorch twin(s);
  // Larger deformation weights, so the offsets move the spatial lookup.
  std::vector<float> all = field.params();
  // The branch takes the last 101376 grid values and 2048 network values of params(), so flat is
  // both where it starts and the length of the part that precedes it.
  const std::size_t flat = all.size() - 101376 - 2048;
  const auto deform_grid = uniform(101376, 11, -1.0f, 1.0f);
  std::copy(deform_grid.begin(), deform_grid.end(), all.begin() + static_cast<long>(flat));
  {
    // LibTorch throws on in-place writes to leaf parameters that require gradients unless
    // recording is off. The branch is written through its sub-modules because
    // load_weights_from_flat_buffer leaves it alone.
    torch::NoGradGuard ng;
    HashFieldImpl& m = field.module();
    m.enc_deform->params().copy_(torch::tensor(deform_grid));
    m.net_deform->params.mul_(50.0);
  }
  // Read again after the writes, since the twin must receive the scaled network weights and the
  // earlier vector does not hold them.
  all = field.params();
  // The twin reads the deformation branch first, HashField's `params` last.
  std::vector<float> twin_order(all.begin() + static_cast<long>(flat), all.end());
  // The twin's order is now deformation grid, deformation network, spatial grid, temporal grid,
  // decoder.
  twin_order.insert(twin_order.end(), all.begin(), all.begin() + static_cast<long>(flat));
  twin.load_weights_from_flat_buffer(twin_order);

  auto x = uniform(3 * 500, 12, 0.0f, 1.0f);
  // A row is (x, y, t), so indices 2, 5 and 8 are the times of rows 0, 1 and 2. The cut-off around
  // the reference time lies between 0.5e-6 and 2e-6.
  x[2] = 0.0f;     // at the reference time
  x[5] = 2e-6f;    // outside it
  x[8] = 0.5e-6f;  // inside it
  std::vector<float> offsets, twin_offsets;
  const auto a = field.forward(x, 3, &offsets);
  const auto b = twin.forward(x, 3, &twin_offsets);
  EXPECT_LE(max_abs_diff(a, b), 1e-5);
  EXPECT_LE(max_abs_diff(offsets, twin_offsets), 1e-7);
  // There are two offsets a row, 500 * 2 in all, and row r starts at 2 * r: index 2 belongs to row
  // 1, index 4 to row 2 and index 6 to row 3, whose time is an ordinary random one. The check is
  // fatal because the lines after it index the vector.
  ASSERT_EQ(offsets.size(), 1000u);
  EXPECT_EQ(offsets[0], 0.0f);
  EXPECT_EQ(offsets[1], 0.0f);
  EXPECT_NE(offsets[2], 0.0f);
  EXPECT_EQ(offsets[4], 0.0f);
  EXPECT_NE(offsets[6], 0.0f);

  // Four columns (x, y, z, t) give what (x, y, t) gives; z is not read.
  std::vector<float> x4;
  for (std::size_t r = 0; r < 500; ++r) x4.insert(x4.end(), {x[3 * r], x[3 * r + 1], 0.7f, x[3 * r + 2]});
  // The comparison is exact, so the extra column may not change even the last bit of an output.
  EXPECT_EQ(field.forward(x4, 4), a);
}

TEST(HashField, FlatVectorRoundTripsAndShortBuffersFail) {
  HashFieldSettings s = small_settings("latent", {2, 2});
  HashField a(s), b(s);
  const std::vector<float> w = a.params();
  std::string out = test::captured_stdout([&] { b.load_weights_from_flat_buffer(w); });
  EXPECT_EQ(out, "Weights loaded successfully. Total params: " + std::to_string(w.size()) + "\n");
  // Equality here shows that the loader reads values in the same order in which params() writes
  // them.
  EXPECT_EQ(b.params(), w);
  auto [parts, names] = b.export_weight_components();
  EXPECT_EQ(names, (std::vector<std::string>{"spatial", "code", "time", "decoder"}));

  // A longer buffer: the tail is ignored and the count taken is printed.
  std::vector<float> longer = w;
  longer.resize(w.size() + 5, 9.0f);
  out = test::captured_stdout([&] { b.load_weights_from_flat_buffer(longer); });
  EXPECT_EQ(out, "Weights loaded successfully. Total params: " + std::to_string(w.size()) + "\n");

  // One value short: the decoder does not fit, the grids before it are in.
  std::vector<float> shorter(w.size() - 1, 0.25f);
  HashField c(s);
  const std::string msg = test::error_of<core::RuntimeError>([&] { c.load_weights_from_flat_buffer(shorter); });
  // The needed count is cumulative, up to and including the component that does not fit. Here that
  // is the decoder, the last one, so it equals the full size; for the empty buffer below it is the
  // spatial grid alone.
  EXPECT_EQ(msg, "Buffer too small: need " + std::to_string(w.size()) + ", got " + std::to_string(shorter.size()));
  // A failed load is not rolled back: components read before the error keep their new values, so a
  // caller that catches it holds a partly loaded field.
  EXPECT_EQ(c.params()[0], 0.25f);
  const std::int64_t spatial = c.module().enc_spatial->n_params();
  EXPECT_EQ(test::error_of<core::RuntimeError>([&] { c.load_weights_from_flat_buffer({}); }),
            "Buffer too small: need " + std::to_string(spatial) + ", got 0");

  // With deformation, `params` appends the branch; loading leaves it alone.
  s.enable_deformation = true;
  HashField d(s), e(s);
  const std::vector<float> dw = d.params();
  EXPECT_EQ(dw.size(), w.size() + 101376 + 2048);
  const std::vector<float> e_before = e.params();
  test::captured_stdout([&] { e.load_weights_from_flat_buffer(dw); });
  const std::vector<float> e_after = e.params();
  // The front of e must equal what was loaded and the tail must equal e's own earlier values,
  // which shows that the last 101376 + 2048 entries of dw were not read into the branch.
  EXPECT_TRUE(std::equal(e_after.begin(), e_after.begin() + static_cast<long>(w.size()), dw.begin()));
  EXPECT_TRUE(std::equal(e_after.begin() + static_cast<long>(w.size()), e_after.end(),
                         e_before.begin() + static_cast<long>(w.size())));
}

TEST(HashField, ConfigurationRecordAndSubModules) {
  HashFieldSettings s = small_settings("latent", {2, 3});
  s.n_output_dims = 4;
  HashField latent(s);
  // The string pins key order and number format as well as values: resolutions print as floats
  // (4.0), counts as integers. block_pixels is 2 * 3 = 6 and decoder_output_dim is 4 * 6 = 24.
  EXPECT_EQ(core::dumps(latent.config_params()),
            "{\"n_output_dims\": 4, \"n_bands\": 4, \"block_size\": [2, 3], \"block_pixels\": 6, "
            "\"decoder_output_dim\": 24, \"xy_hash_size\": 10, \"xy_base_resolution\": 4.0, \"xy_n_levels\": 4, "
            "\"xy_per_level_scale\": 1.7, \"xy_features_per_level\": 2, \"t_hash_size\": 9, "
            "\"t_base_resolution\": 3.0, \"t_n_levels\": 3, \"t_per_level_scale\": 1.6, \"t_features_per_level\": 2, "
            "\"spatial_scale\": 0.5, \"decoder_hidden\": 32, \"n_hidden_layers\": 2, \"spatial_dims\": 2, "
            "\"disable_temporal\": false, \"temporal_mode\": \"latent\", \"code_hash_size\": 9, "
            "\"code_base_resolution\": 5.0, \"code_n_levels\": 4, \"code_per_level_scale\": 1.5, "
            "\"code_features_per_level\": 2, \"t1d_hash_size\": 8, \"t1d_base_resolution\": 2.0, "
            "\"t1d_n_levels\": 2, \"t1d_per_level_scale\": 2.0, \"t1d_features_per_level\": 4}");
  // The code and time grids give 8 features each but together add only 8 to the decoder input,
  // which is why their widths must match.
  EXPECT_EQ(latent.decoder_in_dim(), 8 + 8);
  EXPECT_EQ(latent.decoder_output_dim(), 24);

  struct Case {
    std::string mode;
    bool disable, deform;
    std::size_t keys;
    std::vector<std::string> children;
    int decoder_in;
  };
  // An unknown mode such as "foo" builds the same modules as hash3d, and disabling time wins over
  // latent. The records here have 21 keys because the ten code_ and t1d_ keys of the latent record
  // are absent, and deformation adds none.
  const std::vector<Case> cases = {
      {"hash3d", false, false, 21, {"enc_spatial", "enc_phenology", "decoder"}, 8 + 6},
      {"foo", false, false, 21, {"enc_spatial", "enc_phenology", "decoder"}, 8 + 6},
      {"latent", true, false, 21, {"enc_spatial", "decoder"}, 8},
      {"hash3d", false, true, 21, {"enc_deform", "net_deform", "enc_spatial", "enc_phenology", "decoder"}, 8 + 6},
  };
  for (const Case& k : cases) {
    HashFieldSettings c = small_settings(k.mode == "latent" ? "latent" : "hash3d", {1, 1});
    c.temporal_mode = k.mode;
    c.disable_temporal = k.disable;
    c.enable_deformation = k.deform;
    // The value is recorded in the configuration, yet the spatial grid still takes two inputs.
    c.spatial_dims = 3;
    HashField f(c);
    HashFieldImpl& m = f.module();
    EXPECT_EQ(f.config_params().size(), k.keys) << k.mode;
    EXPECT_EQ(f.config_params()["temporal_mode"], k.mode);
    EXPECT_EQ(f.config_params()["spatial_dims"], 3);
    EXPECT_EQ(m.enc_spatial->n_input_dims(), 2);
    std::vector<std::string> children;
    // named_children() lists sub-modules in registration order, so the expected lists pin that
    // order too, with the deformation branch first.
    for (const auto& item : m.named_children()) children.push_back(item.key());
    EXPECT_EQ(children, k.children) << k.mode;
    EXPECT_EQ(f.decoder_in_dim(), k.decoder_in) << k.mode;
    EXPECT_EQ(m.deformation_spatial_scale.has_value(), k.deform);
    if (k.deform) {
      EXPECT_EQ(*m.deformation_spatial_scale, 0.1);
      EXPECT_EQ(m.enc_deform->n_params(), 101376);
      EXPECT_EQ(m.enc_deform->n_output_dims(), 8);
      EXPECT_EQ(m.net_deform->n_params(), 2048);
    }
    // Only what registered sub-modules hold is trainable.
    std::int64_t n = 0;
    // An optimiser works on parameters(), while saving works on params(); equal lengths show that
    // neither holds values the other lacks.
    for (const auto& p : m.parameters()) n += p.numel();
    EXPECT_EQ(n, m.params().numel());
  }

  // The code grid gives 8 * 2 = 16 features and the time grid 4 * 2 = 8, the two numbers in the
  // message.
  HashFieldSettings unequal = small_settings("latent", {1, 1});
  unequal.code_n_levels = 8;
  unequal.code_features_per_level = 2;
  unequal.t1d_n_levels = 4;
  unequal.t1d_features_per_level = 2;
  EXPECT_EQ(test::error_of<core::AssertionError>([&] { HashField{unequal}; }),
            "latent mode: enc_code and enc_time must have equal output dims (16 vs 8)");
  HashFieldSettings missing = small_settings("latent", {1, 1});
  missing.code_n_levels.reset();
  EXPECT_THROW(HashField{missing}, core::TypeError);
}

TEST(HashFieldLayer, FactoriesRefuseWhatTheyCannotBuild) {
  // A valid base configuration: two levels of two features give 4 outputs. The bad cases below
  // each change one key of it, so a throw can be put down to that key.
  const core::Json grid = core::loads(
      "{\"otype\": \"HashGrid\", \"n_levels\": 2, \"n_features_per_level\": 2, \"log2_hashmap_size\": 8, "
      "\"base_resolution\": 4, \"per_level_scale\": 2.0}");
  EXPECT_EQ(fused::create_encoding(3, grid)->n_output_dims(), 4);
  struct Case {
    const char* key;
    core::Json value;
  };
  const std::vector<Case> bad_grids = {{"otype", "Frequency"},   {"n_levels", 33},        {"log2_hashmap_size", 40},
                                       {"base_resolution", 0},   {"per_level_scale", 0}, {"n_features_per_level", 0},
                                       {"n_levels", "two"},      {"per_level_scale", nullptr}};
  for (const Case& k : bad_grids) {
    core::Json c = grid;
    c[k.key] = k.value;
    EXPECT_ANY_THROW(fused::create_encoding(2, c)) << k.key;
  }
  core::Json far = grid;
  // Resolution grows as base_resolution * per_level_scale^level, so the last level would reach 4 *
  // 16^31 = 2^126, far past a 64-bit integer.
  far["n_levels"] = 32;
  far["per_level_scale"] = 16.0;
  EXPECT_THROW(fused::create_encoding(2, far), core::ValueError);
  // The input count is limited as well: 3 is accepted above and 8 is refused.
  EXPECT_THROW(fused::create_encoding(8, grid), core::ValueError);

  const core::Json mlp = core::loads(
      "{\"otype\": \"FullyFusedMLP\", \"activation\": \"ReLU\", \"output_activation\": \"None\", "
      "\"n_neurons\": 16, \"n_hidden_layers\": 0}");
  // A lone layer: one n_neurons x pad16(inputs) block; more outputs than
  // neurons do not fit it.
  EXPECT_EQ(fused::create_network(20, 5, mlp)->n_params(), 16 * 32);
  EXPECT_THROW(fused::create_network(20, 17, mlp), core::ValueError);
  for (const Case& k : std::vector<Case>{{"otype", "CutlassMLP"}, {"activation", "Tanh"}, {"n_neurons", 0},
                                         {"n_hidden_layers", 17}}) {
    core::Json c = mlp;
    c[k.key] = k.value;
    EXPECT_ANY_THROW(fused::create_network(8, 2, c)) << k.key;
  }
}

}  // namespace
}  // namespace qorv::models
