// Model configuration and trainer creation: the record, the printed lines,
// the fallback report and the refusals.
#include <string>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "support/emulated_gpu.hpp"
#include "qorv/engine/gpu_engines.hpp"
#include "encoder/fit_fixtures.hpp"

namespace qorv::encoder {
namespace {

// No cube is loaded in these tests, so the band count that a loader would normally record is set
// by hand; building a model without it throws a KeyError.
std::unique_ptr<QORVCompressor> compressor(const char* mode) {
  std::unique_ptr<QORVCompressor> c;
  test::captured_stdout([&] { c = std::make_unique<QORVCompressor>(CompressorOptions{.train_mode = mode}); });
  c->meta_info.set_n_bands(2);
  return c;
}

TEST(BuildModel, RecordAndLines) {
  auto c = compressor("native_cpu");
  c->meta_info.set_norm_mode(3);
  ModelOptions o = test::tiny_model_options();
  // The printed line shows the value as given, 1, while the record stores it as true. In the same
  // way the 0 below is recorded as 0.0.
  o.disable_temporal = 1;
  o.ref_t_for_deformation = 0;
  // Block sizes are cut to whole numbers and entries after the second are ignored, so this becomes
  // [2, 1].
  o.block_size = {2.9, 1, 5};
  // Neither this option nor t1d_n_levels has a key of its own in the record expected below.
  o.code_hash_size = 99;
  o.t1d_n_levels = 3;
  std::shared_ptr<NativeTrainer> trainer;
  const std::string out = test::captured_stdout([&] { trainer = c->build_qorv_model(o); });
  EXPECT_EQ(out,
            "Building QORV Model (Quality: xy=12, t=12, disable_temporal=1)...\n"
            "Detected Spatial Dims: 2 (based on norm_mode=3)\n"
            "Native trainer ready: native_cpu (CPU, portable f32)\n");
  ASSERT_TRUE(trainer);
  // The returned pointer and the compressor's member are the same trainer, so training through one
  // changes the other.
  EXPECT_EQ(c->model, trainer);
  EXPECT_FALSE(c->native_fallback_reason);
  ASSERT_TRUE(c->config);
  // Comparing the dumped text fixes the order of the keys and the number formats as well as the
  // values.
  EXPECT_EQ(core::dumps(*c->config),
            "{\"type\": \"HashField\", \"train_mode\": \"native_cpu\", \"n_bands\": 2, \"xy_hash_size\": 12, "
            "\"xy_base_resolution\": 4, \"xy_n_levels\": 4, \"xy_per_level_scale\": 1.6, \"xy_features_per_level\": 2, "
            "\"t_hash_size\": 12, \"t_base_resolution\": 2, \"t_n_levels\": 3, \"t_per_level_scale\": 1.6, "
            "\"t_features_per_level\": 2, \"spatial_scale\": 1.0, \"decoder_hidden\": 16, \"n_hidden_layers\": 1, "
            "\"spatial_dims\": 2, \"enable_deformation\": false, \"ref_t_for_deformation\": 0.0, "
            "\"disable_temporal\": true, \"block_size\": [2, 1], \"temporal_mode\": \"hash3d\"}");
  EXPECT_EQ(trainer->output_dim(), 4);  // 2 x 1 block of 2 bands

  // Seed 42 every time: two builds start from the same weights.
  auto again = compressor("native_cpu");
  again->meta_info.set_norm_mode(3);
  test::captured_stdout([&] { again->build_qorv_model(o); });
  const auto w1 = c->model->weights(), w2 = again->model->weights();
  ASSERT_EQ(w1.size(), w2.size());
  // The weights must match exactly, not within a tolerance, for builds to be repeatable.
  EXPECT_TRUE(std::equal(w1.begin(), w1.end(), w2.begin()));

  // The model's forward is every later step's evaluation entry.
  core::NdArray<float> coords({1, 3}, 0.5f);
  EXPECT_EQ(c->model_forward(coords).shape(), (core::Shape{1, 4}));
  // Once set, the override answers in place of the model: the 7.0 below can only come from this
  // function.
  c->forward_override = [](const core::NdArray<float>&) { return core::NdArray<float>({1, 4}, 7.0f); };
  EXPECT_EQ(c->model_forward(coords)[0], 7.0f);
}

TEST(BuildModel, NormModeRules) {
  struct Case {
    // The mode is kept as Json because its written form shows in the output: 3 and 3.0 are both
    // accepted but print differently.
    core::Json mode;
    const char* dims_line;
    bool ok;
  };
  const Case cases[] = {
      {nullptr, "Detected Spatial Dims: 2 (based on norm_mode=3)\n", true},
      {3.0, "Detected Spatial Dims: 2 (based on norm_mode=3.0)\n", true},
      {2, "Detected Spatial Dims: 2 (based on norm_mode=2)\n", false},
      {1, "Detected Spatial Dims: 3 (based on norm_mode=1)\n", false},
  };
  for (const auto& k : cases) {
    auto c = compressor("native_cpu");
    // The null case leaves the key unset, which exercises the default of 3.
    if (!k.mode.is_null()) c->meta_info.set(meta_keys::norm_mode, k.mode);
    const std::string out = test::captured_stdout([&] {
      try {
        c->build_qorv_model(test::tiny_model_options());
        EXPECT_TRUE(k.ok);
      } catch (const core::ValueError& e) {
        EXPECT_FALSE(k.ok);
        EXPECT_STREQ(e.what(), "native training integration currently requires cords_norm_mode=3");
        // A refused build leaves no record and no model, although the line about spatial dims has
        // already been printed by then.
        EXPECT_FALSE(c->config);
        EXPECT_FALSE(c->model);
      }
    });
    EXPECT_NE(out.find(k.dims_line), std::string::npos) << out;
  }
  auto no_bands = compressor("native_cpu");
  // An empty record removes the band count that the helper had set, and the build cannot work out
  // its output width without it.
  no_bands->meta_info = MetaInfo();
  EXPECT_THROW(test::captured_stdout([&] { no_bands->build_qorv_model(test::tiny_model_options()); }), core::KeyError);
  ModelOptions missing = test::tiny_model_options();
  // The option can hold null, so a missing value is found when the model is built and not when the
  // options are filled in.
  missing.decoder_hidden = nullptr;
  auto incomplete = compressor("native_cpu");
  EXPECT_THROW(test::captured_stdout([&] { incomplete->build_qorv_model(missing); }), core::TypeError);
}

TEST(BuildModel, GpuFallbackAndReadyLines) {
  // This machine has no WGPU engine: the CPU trainer takes over and says so.
  auto c = compressor("native_wgpu");
  const std::string out = test::captured_stdout([&] { c->build_qorv_model(test::tiny_model_options()); });
  ASSERT_TRUE(c->native_fallback_reason);
  EXPECT_EQ(c->model->device(), "cpu");
  // The record keeps the mode that was asked for; the device actually used shows in the trainer
  // and in native_fallback_reason.
  EXPECT_EQ((*c->config)["train_mode"], "native_wgpu");
  EXPECT_EQ(out.substr(out.find("Native trainer ready")),
            "Native trainer ready: native_cpu (CPU, portable f32)\n"
            "Native WGPU unavailable; using CPU fallback: " +
                *c->native_fallback_reason + "\n");

  // Declared before the compressors that borrow it by raw pointer, so it is destroyed after them.
  engine::EmulatedGpuModule gpu({.adapter_name = "A", .cooperative_matrix = true, .fused_mlp = true,
                                 .fused_mlp_min_batch = 4096});
  auto w = compressor("native_wgpu");
  w->native_engine = &gpu;
  EXPECT_NE(test::captured_stdout([&] { w->build_qorv_model(test::tiny_model_options()); })
                .find("Native trainer ready: native_wgpu (A, cooperative matrix, fused MLP >= 4096)\n"),
            std::string::npos);
  // The same module reports differently by mode: the CUDA line says "CUDA f32" even though the
  // adapter offers a cooperative matrix.
  auto cu = compressor("native_cuda");
  cu->native_engine = &gpu;
  EXPECT_NE(test::captured_stdout([&] { cu->build_qorv_model(test::tiny_model_options()); })
                .find("Native trainer ready: native_cuda (A, CUDA f32, fused MLP >= 4096)\n"),
            std::string::npos);
  // Both trainers are released while the module they were built on is still alive.
  w->model.reset();
  cu->model.reset();

  // Not the native backend: the record is built and dropped.
  auto t = compressor("tcnn_cuda");
  // With this mode the call returns an empty pointer instead of throwing, so a caller has to test
  // the result before using it.
  EXPECT_EQ(test::captured_stdout([&] { EXPECT_FALSE(t->build_qorv_model(test::tiny_model_options())); }).find("Native"),
            std::string::npos);
  EXPECT_FALSE(t->config);
}

TEST(BuildModel, MissingTargetsNeverReachTheWeights) {
  auto c = compressor("native_cpu");
  // One band with the tiny options' blocks gives the single output column that the targets below
  // have.
  c->meta_info.set_n_bands(1);
  test::captured_stdout([&] { c->build_qorv_model(test::tiny_model_options()); });
  core::NdArray<float> coords({4, 3}, 0.25f);
  core::NdArray<float> targets({4, 1}, 0.5f);
  // Rows 1 and 2 are unusable while rows 0 and 3 keep 0.5, so the step still has real targets to
  // learn from.
  targets[1] = std::nanf("");
  targets[2] = std::numeric_limits<float>::infinity();
  const double loss = c->model->train_step(coords, targets, 0.01);
  EXPECT_TRUE(std::isfinite(loss));
  const auto w = c->model->weights();
  // The loss alone is not enough: one NaN gradient would spoil the shared weights, so each weight
  // is checked after the update.
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](float v) { return std::isfinite(v); }));
}

}  // namespace
}  // namespace qorv::encoder
