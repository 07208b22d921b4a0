// The host-emulated GPU engine: class lookup, failures, pools, async order,
// compact uploads and the call log that the wrapper tests rely on.
#include "support/emulated_gpu.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_test_util.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/engine/cpu_trainer.hpp"
#include "qorv/engine/gpu_engines.hpp"

namespace qorv::engine {
namespace {

using testing::SmallNet;

TEST(NativeModule, ClassesAndUnavailableGpus) {
  const Module& m = native_module();
  EXPECT_TRUE(HAS_NATIVE);
  for (const char* c : {"NativeTrainer", "NativeWgpuTrainer", "NativeCudaTrainer", "NativeDecoder",
                        "NativeWgpuDecoder", "NativeCudaDecoder", "NativeBatchGather"}) {
    EXPECT_TRUE(m.has_class(c)) << c;
  }
  EXPECT_FALSE(m.has_class("NativeMetalTrainer"));
  const std::string cfg = SmallNet{}.text();
  EXPECT_EQ(m.new_trainer("NativeTrainer", cfg)->class_name(), std::string("NativeTrainer"));
  // A try block is used because the message is checked along with the type. FAIL catches the case
  // where nothing is thrown, and another exception type escapes and fails the test.
  try {
    m.new_trainer("NativeWgpuTrainer", cfg);
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), kWgpuUnavailable);
  }
  EXPECT_THROW(m.new_decoder("NativeCudaDecoder", cfg), core::RuntimeError);
  const auto adapters = core::loads(m.wgpu_adapters_json().value());
  // An ASSERT, since the lines below index the first adapter.
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]["index"], 0);
  EXPECT_EQ(adapters[0]["backend"], "CPU");
  EXPECT_TRUE(m.has_residual_filter());
}

TEST(EmulatedGpu, ConstructionFailuresAndMissingOps) {
  EmulatedGpuOptions o;
  // An erased class is unknown to has_class and cannot be built, whereas an entry in
  // construction_errors makes the constructor throw with the given text.
  o.classes.erase("NativeCudaTrainer");
  o.construction_errors["NativeWgpuDecoder"] = "no adapter";
  // Operations are named here by their method names, while has() takes the enum value. The list
  // covers trainers and decoders alike.
  o.missing_ops = {"train_step_streaming_f16", "load_compact_weights"};
  EmulatedGpuModule m(o);
  const std::string cfg = SmallNet{}.text();
  EXPECT_FALSE(m.has_class("NativeCudaTrainer"));
  EXPECT_THROW(m.new_trainer("NativeCudaTrainer", cfg), core::RuntimeError);
  try {
    m.new_decoder("NativeWgpuDecoder", cfg);
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "no adapter");
  }
  auto t = m.new_trainer("NativeWgpuTrainer", cfg);
  EXPECT_TRUE(t->has(TrainerOp::TrainStepStreaming));
  EXPECT_FALSE(t->has(TrainerOp::TrainStepStreamingF16));
  // A missing operation must agree in both places: has() reports false and the call itself throws.
  // Empty arguments are enough to reach the error.
  EXPECT_THROW(t->train_step_streaming_f16({}, {}, 0.1, true), core::NotImplementedError);
  EXPECT_EQ(t->adapter_name(), "Emulated GPU");
  EXPECT_EQ(t->storage_limit_bytes(), o.storage_limit_bytes);
  auto d = m.new_decoder("NativeCudaDecoder", cfg);
  EXPECT_FALSE(d->has(DecoderOp::LoadCompactWeights));
  // Removing one decoder operation leaves the others available.
  EXPECT_TRUE(d->has(DecoderOp::ForwardArea));
}

TEST(EmulatedGpu, FailsOnTheNthDeviceCall) {
  EmulatedGpuModule m;
  const std::string cfg = SmallNet{}.text();
  auto t = m.new_trainer("NativeWgpuTrainer", cfg);
  const auto coords = testing::random_coords(32, 1);
  const std::vector<float> targets(64, 0.5f);
  // The count is taken relative to the calls logged so far, because building the trainer may
  // already have added some. With n calls logged, n + 1 succeeds and n + 2 fails.
  m.options().fail_on_call = m.log().device_calls() + 2;
  EXPECT_NO_THROW(t->train_step(coords, targets, 0.01));
  try {
    t->train_step(coords, targets, 0.01);
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "emulated device lost");
  }
  EXPECT_EQ(t->step(), 1);  // the failed call changed nothing
  // Without fail_always only the chosen call fails, so the trainer is usable again right after it.
  EXPECT_NO_THROW(t->weights());
  m.options().fail_always = true;
  // The next call is the first to fail, and with fail_always set the failure lasts: weights()
  // throws, and so does the forward() after it.
  m.options().fail_on_call = m.log().device_calls() + 1;
  EXPECT_THROW(t->weights(), core::RuntimeError);
  EXPECT_THROW(t->forward(coords), core::RuntimeError);
}

TEST(EmulatedGpu, AsyncStepsRunInOrderAndMatchTheCpu) {
  EmulatedGpuModule m;
  const SmallNet net;
  auto gpu = m.new_trainer("NativeWgpuTrainer", net.text());
  CpuTrainer cpu(net.text());
  // The same seed on both sides gives identical starting weights, which the exact comparisons
  // below depend on.
  gpu->initialize_weights(4);
  cpu.initialize_weights(4);
  const auto coords = testing::random_coords(128, 2);
  const auto targets = testing::random_values(256, 3, 1.0f);
  // The last argument says whether to wait for the loss. With false the step yields no value, yet
  // it must still take effect before any later step.
  EXPECT_FALSE(gpu->train_step_streaming(coords, targets, 0.01, false).has_value());
  EXPECT_FALSE(gpu->train_step_streaming(coords, targets, 0.01, false).has_value());
  cpu.train_step(coords, targets, 0.01);
  cpu.train_step(coords, targets, 0.01);
  // This waiting call comes after two steps that were not waited for, so its loss is right only if
  // both ran first and in order.
  const auto loss = gpu->train_step_streaming(coords, targets, 0.01, true);
  ASSERT_TRUE(loss.has_value());
  // The CPU takes its third step inside this check, so the check has to come before the weights
  // are compared.
  EXPECT_EQ(*loss, cpu.train_step(coords, targets, 0.01));
  EXPECT_EQ(gpu->weights(), cpu.weights());
  EXPECT_EQ(gpu->step(), 3);

  // Compact float16 targets decode value 2k low, 2k + 1 high.
  m.log().clear();
  const auto c1 = testing::random_coords(1, 2);
  // The low half 0x3C00 is 1.0 and the high half 0x4000 is 2.0, so output 0 comes from the low
  // bits.
  std::vector<std::uint32_t> words = {0x40003C00u};  // 1.0, 2.0 for one row of two outputs
  gpu->train_step_streaming_f16(c1, words, 0.01, true);
  const auto calls = m.log().calls();
  // The log was cleared just above, so the float16 step must be its only entry. The ASSERT also
  // guards the access to calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].args.find("0x40003C00"), std::string::npos);
}

TEST(EmulatedGpu, ResidentAndIndexedPools) {
  EmulatedGpuOptions o;
  o.storage_limit_bytes = 4096;
  EmulatedGpuModule m(o);
  const SmallNet net;
  auto t = m.new_trainer("NativeCudaTrainer", net.text());
  // 100 samples x (3 + 2) floats = 2000 bytes fits; 300 do not.
  const auto coords = testing::random_coords(100, 5);
  const auto targets = testing::random_values(200, 6, 1.0f);
  EXPECT_EQ(t->upload_training_pool(coords, targets), 100);
  // This needs 300 * 5 * 4 = 6000 bytes, above the limit of 4096.
  EXPECT_THROW(t->upload_training_pool(testing::random_coords(300, 1), std::vector<float>(600)), core::RuntimeError);
  // The refused upload neither adds a pool nor removes the first one.
  EXPECT_EQ(t->resident_training_pool_count(), 1);
  const double l0 = t->train_step_from_pool_range(7, 3, 50, 0.01);
  EXPECT_TRUE(std::isfinite(l0));
  t->train_step_from_pool_async(32, 0.01, false);
  t->set_training_pool_importance_alpha(0.5);
  EXPECT_EQ(t->refresh_training_pool_cdf(), 100);
  EXPECT_TRUE(std::isfinite(t->train_step_from_pool(32, 0.01, true)));
  // The range, async and sampled calls take one step each; uploading, setting alpha and refreshing
  // take none.
  EXPECT_EQ(t->step(), 3);

  // An indexed pool of a 4 x 3 grid (spatial_size 12, width 4), 2 frames.
  t->clear_training_pools();
  EXPECT_EQ(t->resident_training_pool_count(), 0);
  // A position is frame * 12 + row * 4 + column: 5 is frame 0, row 1, column 1, and 13 is frame 1,
  // row 0, column 1.
  const std::vector<std::uint32_t> idx = {0, 5, 13};
  // Three positions with two bands need six words, each holding the bits of one float32 target.
  std::vector<std::uint32_t> words(6);
  const float vals[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(words.data(), vals, sizeof vals);
  // The result is the index of the new pool, which starts from 0 again after the clear.
  EXPECT_EQ(t->append_indexed_training_pool(idx, words, false, std::vector<float>{0.25f, 0.75f}, 12, 4), 0);
  EXPECT_EQ(t->select_training_pool(0), 0);
  EXPECT_THROW(t->select_training_pool(1), core::IndexError);
  // Five words cannot fill three positions of two bands.
  EXPECT_THROW(t->append_indexed_training_pool(idx, std::vector<std::uint32_t>(5), false, std::vector<float>{0.25f, 0.75f}, 12, 4),
               core::ValueError);
  // Position 13 lies in frame 1 at column 1, row 0: (0.375, 1/6, 0.75).
  const double loss = t->train_step_from_pool_range(2, 1, 1, 0.0);
  EXPECT_TRUE(std::isfinite(loss));
  EXPECT_EQ(t->profile_train_step_from_pool(2, 0.01, false).size(), 12u);
}

TEST(EmulatedGpu, DecoderCompactUploadAndArea) {
  EmulatedGpuModule m;
  SmallNet net;
  auto d = m.new_decoder("NativeWgpuDecoder", net.text());
  CpuTrainer ref(net.text());
  ref.initialize_weights(9);
  // Float16 payload of all weights, multiplier 1.
  const auto w = ref.weights();
  std::vector<std::uint8_t> raw(w.size() * 2);
  std::vector<float> rounded(w.size());
  // Each weight is stored as float16 and also decoded back, so rounded holds exactly the values
  // the decoder will work with.
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::uint16_t b = core::f16_bits(w[i]);
    std::memcpy(&raw[2 * i], &b, 2);
    rounded[i] = core::f16_value(b);
  }
  float one = 1.0f;
  std::uint32_t one_bits;
  std::memcpy(&one_bits, &one, 4);
  // A single segment covers everything: byte 0, value 0, all weights, type 2 for float16,
  // multiplier 1.
  const std::vector<std::uint32_t> recipe = {0, 0, static_cast<std::uint32_t>(w.size()), 2, one_bits};
  EXPECT_EQ(d->load_compact_weights(raw, recipe), static_cast<std::int64_t>(w.size()));
  // The reference needs the rounded weights. Float16 drops low bits, so the original ones would
  // break the exact comparison below.
  ref.load_weights(rounded);
  const auto coords = testing::random_coords(10, 3);
  EXPECT_EQ(d->forward(coords), ref.forward(coords));
  const std::vector<std::uint32_t> layout = {0, 4, 4, 6};
  const auto area = d->forward_area(coords, layout, std::vector<float>(10, 0.5f), {});
  // Two layout pairs with two bands each give four results.
  ASSERT_EQ(area.size(), 4u);
  const auto y = ref.forward(coords);
  // The first pair, {0, 4}, covers points 0 to 3. Band 0 of those points sits at y[0], y[2], y[4]
  // and y[6], and the result is their weighted sum, not a mean.
  EXPECT_NEAR(area[0], 0.5f * (y[0] + y[2] + y[4] + y[6]), 1e-6);
  EXPECT_EQ(d->area_query_limit(), m.options().area_query_limit);
}

}  // namespace
}  // namespace qorv::engine
