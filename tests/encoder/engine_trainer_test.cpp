// The trainer binding on the built-in engine, the host-emulated GPU engine
// and a scripted engine: device choice and CPU fallback (with loss weights
// carried over), host-batch step cases, compact targets, the inference cache,
// resident pools, weights and their export, and profiling.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "qorv/engine/cpu_trainer.hpp"
#include "support/emulated_gpu.hpp"
#include "qorv/engine/gpu_engines.hpp"
#include "reader/native_test_config.hpp"

namespace qorv::encoder {
namespace {

using core::Json;
using core::NdArray;
using engine::EmulatedGpuModule;

// Model with two outputs, so target arrays in most tests are {n, 2} and a loss-weight array holds
// two values. Tests that need another output count build their own config from the same fixture.
const Json kConfig = fixtures::tiny_model_config(2);

// Arms a failure for the device call that follows those already logged. Call it after all setup
// and directly before the operation under test, because a weight read or forward pass in between
// would take the counted call. The always flag is for failures that must outlast that one call.
void fail_next(EmulatedGpuModule& mod, std::set<std::string> ops, bool always = false) {
  mod.options().fail_ops = std::move(ops);
  mod.options().fail_on_call = mod.log().device_calls() + 1;
  mod.options().fail_always = always;
}

std::vector<float> values(const NdArray<float>& a) { return {a.begin(), a.end()}; }

NdArray<float> targets(std::int64_t n, std::int64_t out, std::uint32_t seed = 5) {
  return fixtures::random_array({n, out}, seed, -1.0f, 1.0f);
}

// Walks the call log backwards, so the result belongs to the latest call of that op, whichever
// engine class made it. An op that was not logged yields a marker string, which makes a failed
// comparison readable instead of crashing the test.
std::string last_args(EmulatedGpuModule& mod, const std::string& op) {
  const auto calls = mod.log().calls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->op == op) return it->args;
  }
  return "<not called>";
}

// An engine whose GPU trainer is the CPU trainer with scripted profiling
// results and, optionally, one weight more than its layout holds.
class ScriptedTrainer final : public engine::Trainer {
 public:
  ScriptedTrainer(const std::string& config, std::vector<double> profile, bool extra_weight)
      : cpu_(config), profile_(std::move(profile)), extra_(extra_weight) {}
  const char* class_name() const override { return "NativeWgpuTrainer"; }
  // Adds the two profiling ops and the adapter name to what the CPU trainer offers. Pool uploads
  // and other GPU ops stay as the CPU trainer reports them, so tests with this engine go straight
  // to profiling.
  bool has(engine::TrainerOp op) const override {
    return op == engine::TrainerOp::ProfileTrainStep || op == engine::TrainerOp::ProfileTrainStepFromPool ||
           op == engine::TrainerOp::AdapterName || cpu_.has(op);
  }
  std::string adapter_name() const override { return "Scripted"; }
  std::int64_t output_dim() const override { return cpu_.output_dim(); }
  // Must stay in step with weights(), which appends one zero under the same flag. The count and
  // the array then agree with each other and disagree only with the layout derived from the
  // config.
  std::int64_t weight_count() const override { return cpu_.weight_count() + (extra_ ? 1 : 0); }
  std::int64_t step() const override { return cpu_.step(); }
  std::vector<float> weights() const override {
    auto w = cpu_.weights();
    if (extra_) w.push_back(0.0f);
    return w;
  }
  std::int64_t initialize_weights(std::int64_t seed) override { return cpu_.initialize_weights(seed); }
  std::int64_t load_weights(std::span<const float> w) override { return cpu_.load_weights(w); }
  double train_step(std::span<const float> c, std::span<const float> t, double lr) override {
    return cpu_.train_step(c, t, lr);
  }
  double mse_loss(std::span<const float> c, std::span<const float> t) override { return cpu_.mse_loss(c, t); }
  std::pair<double, std::vector<float>> loss_and_gradients(std::span<const float> c,
                                                           std::span<const float> t) override {
    return cpu_.loss_and_gradients(c, t);
  }
  std::vector<float> forward(std::span<const float> c) override { return cpu_.forward(c); }
  std::int64_t set_loss_weights(std::span<const float> w) override { return cpu_.set_loss_weights(w); }
  // Returns the scripted numbers without looking at the batch or touching the weights, so these
  // timings can be checked exactly but no training effect can be observed through it.
  std::vector<double> profile_train_step(std::span<const float>, std::span<const float>, double) override {
    return profile_;
  }
  std::vector<double> profile_train_step_from_pool(std::int64_t, double, bool) override { return profile_; }

 private:
  engine::CpuTrainer cpu_;
  std::vector<double> profile_;
  bool extra_;
};

class ScriptedModule final : public engine::Module {
 public:
  // Copied into each scripted trainer when it is created. Changing it later affects only trainers
  // made afterwards, so a test must set it before constructing its NativeTrainer.
  std::vector<double> profile;
  bool extra_weight = false;
  bool has_class(std::string_view name) const override {
    return name == "NativeTrainer" || name == "NativeWgpuTrainer" || name == "NativeDecoder";
  }
  // Any name other than the CPU trainer's gets the scripted trainer, so has_class() is what limits
  // the names that can sensibly be asked for.
  std::unique_ptr<engine::Trainer> new_trainer(std::string_view name, const std::string& json) const override {
    if (name == "NativeTrainer") return std::make_unique<engine::CpuTrainer>(json);
    return std::make_unique<ScriptedTrainer>(json, profile, extra_weight);
  }
  std::unique_ptr<engine::Decoder> new_decoder(std::string_view, const std::string& json) const override {
    return std::make_unique<engine::CpuDecoder>(json);
  }
};

// --- construction and fallback ---------------------------------------------

TEST(NativeTrainerConstruction, CpuTrainer) {
  // With no device argument the trainer picks the CPU. That is a choice and not a fallback, so the
  // reason stays unset, and a fallback request returns false because there is nowhere further to
  // move.
  NativeTrainer t(kConfig);
  EXPECT_EQ(t.device(), "cpu");
  EXPECT_EQ(t.requested_device(), "cpu");
  EXPECT_FALSE(t.fallback_reason().has_value());
  EXPECT_EQ(t.adapter_name(), "CPU");
  EXPECT_EQ(t.output_dim(), 2);
  EXPECT_EQ(t.weight_buffer_count(), 1);
  EXPECT_EQ(t.storage_limit_bytes(), 0);
  EXPECT_FALSE(t.fused_mlp_enabled());
  EXPECT_FALSE(t._fallback_to_cpu(core::RuntimeError("x")));
}

// Device names are matched exactly, with no trimming or case folding. The third case has both an
// unsupported config and an unknown device, and the capability error wins, which fixes the order
// of the checks: config support first, device name second.
TEST(NativeTrainerConstruction, ArgumentErrors) {
  EXPECT_THROW(NativeTrainer(kConfig, "CPU"), core::ValueError);
  EXPECT_THROW(NativeTrainer(kConfig, " cpu"), core::ValueError);
  EXPECT_THROW(NativeTrainer({{"spatial_dims", 3}}, "tpu"), core::NativeCapabilityError);
  EXPECT_THROW(NativeTrainer(Json::array()), core::TypeError);
  try {
    NativeTrainer(kConfig, "tpu");
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "native training device must be 'cpu', 'wgpu', or 'cuda'");
  }
}

TEST(NativeTrainerConstruction, GpuRequestsFallBackAtCreation) {
  // No module is passed here, so the default engine of this build decides, and it has no GPU
  // trainer. The requested device is kept next to the actual one so that callers can tell a
  // fallback from a plain CPU choice.
  NativeTrainer native(kConfig, "wgpu");
  EXPECT_EQ(native.device(), "cpu");
  EXPECT_EQ(native.requested_device(), "wgpu");
  EXPECT_EQ(native.fallback_reason(), std::string(engine::kWgpuUnavailable));
  NativeTrainer cuda(kConfig, "cuda");
  EXPECT_EQ(cuda.fallback_reason(), std::string(engine::kCudaUnavailable));

  // This engine lists its classes without a GPU trainer, which gives a different reason from an
  // engine that has the class but cannot create it.
  EmulatedGpuModule without_class(engine::EmulatedGpuOptions{.classes = {"NativeTrainer", "NativeDecoder"}});
  NativeTrainer t(kConfig, "wgpu", &without_class);
  EXPECT_EQ(t.device(), "cpu");
  EXPECT_EQ(t.fallback_reason(),
            "NativeTrainer device='wgpu' requires a pyqorv wheel with matching built-in training support");

  EmulatedGpuModule silent;
  silent.options().construction_errors["NativeWgpuTrainer"] = "";
  NativeTrainer empty_reason(kConfig, "wgpu", &silent);
  EXPECT_EQ(empty_reason.fallback_reason(), std::string());
  EXPECT_EQ(empty_reason.device(), "cpu");

  // A null module offers no trainer at all. The wgpu request first falls back, then the CPU
  // trainer is missing too, which is why the message names 'cpu' although 'wgpu' was asked for.
  try {
    NativeTrainer absent(kConfig, "wgpu", nullptr);
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "NativeTrainer device='cpu' requires a pyqorv wheel with matching built-in training support");
  }
}

// The fallback reads the weights from the GPU trainer, builds a CPU trainer and loads them, so
// they must match bit for bit afterwards. The requested device does not change, and a second
// request returns false since the trainer is already on the CPU.
TEST(NativeTrainerFallback, RuntimeFailureMovesWeightsToCpu) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "wgpu", &mod);
  EXPECT_EQ(t.device(), "wgpu");
  EXPECT_EQ(t.adapter_name(), "Emulated GPU");
  // 256 << 20 is 268,435,456 bytes, the limit the emulated adapter reports.
  EXPECT_EQ(t.storage_limit_bytes(), 256ll << 20);
  const NdArray<float> before = t.weights();
  EXPECT_TRUE(t._fallback_to_cpu(core::RuntimeError("boom")));
  EXPECT_EQ(t.device(), "cpu");
  EXPECT_EQ(t.requested_device(), "wgpu");
  EXPECT_EQ(t.adapter_name(), "CPU");
  EXPECT_EQ(t.fallback_reason(), "runtime WGPU failure: boom");
  EXPECT_EQ(values(t.weights()), values(before));
  EXPECT_FALSE(t._fallback_to_cpu(core::RuntimeError("again")));
}

// Moving without the trained weights would silently lose progress. When they cannot be read, the
// fallback returns false and leaves device, trainer and reason as they were, so the caller can
// still raise the original error.
TEST(NativeTrainerFallback, UnreadableWeightsKeepTheGpuTrainer) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "cuda", &mod);
  fail_next(mod, {"weights"}, /*always=*/true);
  EXPECT_FALSE(t._fallback_to_cpu(core::RuntimeError("boom")));
  EXPECT_EQ(t.device(), "cuda");
  EXPECT_FALSE(t.fallback_reason().has_value());
}

TEST(NativeTrainerFallback, FailingStepRepeatsOnCpuWithTheLossWeights) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "cuda", &mod);
  t.initialize_weights(3);
  const NdArray<float> loss_weights = NdArray<float>::from_vector({2}, {1.0f, 0.0f});
  t.set_loss_weights(loss_weights);
  const NdArray<float> c = fixtures::coords(64), y = targets(64, 2);

  // What a CPU trainer with the same weights and loss weights computes.
  engine::CpuTrainer ref(core::dumps(kConfig));
  ref.load_weights(t.weights().span());
  ref.set_loss_weights(loss_weights.span());
  const double expected = ref.train_step(c.span(), y.span(), 0.01);

  // Only the GPU step fails; the weight read that follows succeeds. The same batch is then run on
  // the CPU, and the caller gets that loss as if nothing had happened.
  fail_next(mod, {"train_step"});
  EXPECT_DOUBLE_EQ(t.train_step(c, y, 0.01), expected);
  EXPECT_EQ(t.device(), "cpu");
  EXPECT_EQ(t.fallback_reason(), "runtime WGPU failure: emulated device lost");
  // The loss keeps ignoring the second output after the move.
  EXPECT_DOUBLE_EQ(t.mse_loss(c, y), ref.mse_loss(c.span(), y.span()));
  // Same weights but no loss weights. With {1, 0} the second output does not count, so a differing
  // loss here shows that the loss weights really were carried over and that the equality above is
  // not trivial.
  engine::CpuTrainer unweighted(core::dumps(kConfig));
  unweighted.load_weights(t.weights().span());
  EXPECT_NE(t.mse_loss(c, y), unweighted.mse_loss(c.span(), y.span()));
}

// Pins the order inside the fallback: the reason is recorded first, then the CPU trainer is
// created, and only then does the device change. If creation throws, its error reaches the caller,
// while the trainer still reports and holds the GPU engine.
TEST(NativeTrainerFallback, DeviceChangesOnlyOnceTheCpuTrainerExists) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "wgpu", &mod);
  // Set after the GPU trainer exists, so it affects only the CPU trainer that the fallback tries
  // to build.
  mod.options().construction_errors["NativeTrainer"] = "no CPU trainer";
  fail_next(mod, {"train_step"});
  try {
    t.train_step(fixtures::coords(8), targets(8, 2), 0.01);
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "no CPU trainer");
  }
  EXPECT_EQ(t.device(), "wgpu");
  EXPECT_STREQ(t._engine_trainer().class_name(), "NativeWgpuTrainer");
  EXPECT_EQ(t.fallback_reason(), "runtime WGPU failure: emulated device lost");
}

// Four coordinate rows against three target rows is a caller error. On the CPU it passes through
// as ValueError and must not overwrite the reason recorded at construction.
TEST(NativeTrainerFallback, CpuErrorsAreRaisedUnchanged) {
  NativeTrainer t(kConfig, "wgpu");  // already on the CPU
  EXPECT_THROW(t.train_step(fixtures::coords(4), targets(3, 2), 0.01), core::ValueError);
  EXPECT_EQ(t.fallback_reason(), std::string(engine::kWgpuUnavailable));
}

// --- host-batch steps --------------------------------------------------------

TEST(NativeTrainerStreaming, WgpuAsyncCaseAndItsSwitch) {
  // An absent loss means the step was queued without reading the loss back. Asking for the loss,
  // or switching async off through the environment, gives a value.
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "wgpu", &mod);
  const NdArray<float> c = fixtures::coords(16), y = targets(16, 2);
  EXPECT_FALSE(t.train_step_streaming(c, y, 0.01).has_value());
  EXPECT_TRUE(t.train_step_streaming(c, y, 0.01, {.read_loss = true}).has_value());
  {
    // The scope matters: the variable is restored at the closing brace, so the cases below start
    // from the async default again.
    core::ScopedEnv env("PYQORV_WGPU_STREAM_ASYNC", "0");
    EXPECT_TRUE(t.train_step_streaming(c, y, 0.01).has_value());
    EXPECT_EQ(mod.log().ops("NativeWgpuTrainer").back(), "train_step");
  }
  // The switch compares the exact text \"0\". A leading space or the word false does not turn
  // async steps off.
  for (const char* v : {" 0", "false", ""}) {
    core::ScopedEnv env("PYQORV_WGPU_STREAM_ASYNC", std::string(v));
    EXPECT_FALSE(t.train_step_streaming(c, y, 0.01).has_value()) << "'" << v << "'";
  }
}

// The first call fails on the device, moves to the CPU and repeats the step there, which produces
// a loss even though none was requested. Callers must therefore accept a value from a call that
// normally returns none.
TEST(NativeTrainerStreaming, FailingAsyncStepFallsBackAndReturnsTheCpuLoss) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "wgpu", &mod);
  const NdArray<float> c = fixtures::coords(16), y = targets(16, 2);
  fail_next(mod, {"train_step_streaming"});
  EXPECT_TRUE(t.train_step_streaming(c, y, 0.01).has_value());
  EXPECT_EQ(t.device(), "cpu");
  EXPECT_TRUE(t.train_step_streaming(c, y, 0.01).has_value());  // synchronous from now on
}

TEST(NativeTrainerStreaming, CudaTargetModes) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "cuda", &mod);
  const NdArray<float> c = fixtures::coords(2);
  const NdArray<float> y = NdArray<float>::from_vector({2, 2}, {1.0f, 2.0f, 3.0f, 4.0f});
  const auto last_op = [&] { return mod.log().ops("NativeCudaTrainer").back(); };

  // Clears any value inherited from the shell, so the default mode is what gets tested. The inner
  // scopes override it and return to this unset state.
  core::ScopedEnv unset("PYQORV_CUDA_STREAM_TARGET_DTYPE", std::nullopt);
  EXPECT_FALSE(t.train_step_streaming(c, y, 0.01).has_value());
  EXPECT_EQ(last_op(), "train_step_streaming_f16");
  // Two values share a word, the earlier one in the low half: 1.0 is 0x3C00 and 2.0 is 0x4000,
  // giving 0x40003C00; 3.0 and 4.0 give 0x44004200.
  EXPECT_NE(last_args(mod, "train_step_streaming_f16").find("u32[2]{0x40003C00,0x44004200}"), std::string::npos);
  // Unlike the wgpu switch, this variable is trimmed and compared without regard to case, so \"
  // F32 \" and \"OFF\" both select float32 targets.
  for (const char* v : {" F32 ", "OFF", "float32", "0"}) {
    core::ScopedEnv env("PYQORV_CUDA_STREAM_TARGET_DTYPE", std::string(v));
    t.train_step_streaming(c, y, 0.01);
    EXPECT_EQ(last_op(), "train_step_streaming") << v;
  }
  // An unrecognised name such as bf16 is not an error; it leaves the float16 default in place.
  for (const char* v : {"float16", "bf16"}) {
    core::ScopedEnv env("PYQORV_CUDA_STREAM_TARGET_DTYPE", std::string(v));
    t.train_step_streaming(c, y, 0.01);
    EXPECT_EQ(last_op(), "train_step_streaming_f16") << v;
  }
  // Without the float16 op the step streams float32 targets instead.
  mod.options().missing_ops = {"train_step_streaming_f16"};
  t.train_step_streaming(c, y, 0.01);
  EXPECT_EQ(last_op(), "train_step_streaming");
  // This assignment replaces the set, so the float16 op is available again. The step still becomes
  // a plain train_step, which shows that the float32 streaming op is required for streaming at
  // all. The plain step returns its loss.
  mod.options().missing_ops = {"train_step_streaming"};
  EXPECT_TRUE(t.train_step_streaming(c, y, 0.01).has_value());
  EXPECT_EQ(last_op(), "train_step");
}

// A failing streamed step on cuda reaches the caller and the device stays. The ordinary train_step
// on the same trainer does fall back, so the two entry points differ in how they treat the same
// kind of failure.
TEST(NativeTrainerStreaming, CudaHostBatchFailuresDoNotFallBack) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "cuda", &mod);
  const NdArray<float> c = fixtures::coords(4), y = targets(4, 2);
  fail_next(mod, {"train_step_streaming_f16"});
  EXPECT_THROW(t.train_step_streaming(c, y, 0.01), core::RuntimeError);
  EXPECT_EQ(t.device(), "cuda");
  fail_next(mod, {"train_step"});
  t.train_step(c, y, 0.01);
  EXPECT_EQ(t.device(), "cpu");
}

// An odd number of values leaves half a word free: nine values need five words, and the upper half
// of the last is zero. Packing follows the flat element order and ignores rows, so a 3 by 3 array
// has words that span two rows.
TEST(TrainingTargets, CompactFloat16Words) {
  const NdArray<float> nine = NdArray<float>::from_vector({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto words = f16_target_words(nine);
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[0], 0x40003C00u);
  EXPECT_EQ(words[4] >> 16, 0u);  // +0.0 pad
  EXPECT_EQ(f16_target_words(NdArray<float>::from_vector({2, 2}, {1, 2, 3, 4})).size(), 2u);
  EXPECT_EQ(f16_target_words(NdArray<float>::from_vector({3}, {1, 2, 3})),
            (std::vector<std::uint32_t>{0x40003C00u, 0x00004200u}));
  // Beyond the float16 range: infinities of the value's sign.
  EXPECT_EQ(f16_target_words(NdArray<float>::from_vector({2}, {1e6f, -1e6f})),
            (std::vector<std::uint32_t>{0xFC007C00u}));
  // Input that is already float16 must give the same words as the equal float32 values.
  NdArray<core::float16> halves({2});
  halves[0] = core::float16(1.0f);
  halves[1] = core::float16(2.0f);
  EXPECT_EQ(f16_target_words(halves), (std::vector<std::uint32_t>{0x40003C00u}));
  EXPECT_EQ(f32_target_words(NdArray<float>::from_vector({2}, {1, 2})),
            (std::vector<std::uint32_t>{0x3F800000u, 0x40000000u}));
}

TEST(NativeTrainerLossWeights, LengthAndCapability) {
  NativeTrainer six(fixtures::tiny_model_config(6));
  // Only the number of elements counts, not the shape: a 2 by 3 array serves six outputs.
  EXPECT_EQ(six.set_loss_weights(NdArray<float>({2, 3}, 1.0f)), 6);
  try {
    six.set_loss_weights(NdArray<float>({5}, 1.0f));
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "loss weights have 5 values, expected 6");
  }
  // An engine without loss weights can still accept all ones, because that equals the unweighted
  // loss. Any real weighting must be refused, or training would quietly optimise a different loss.
  EmulatedGpuModule mod(engine::EmulatedGpuOptions{.missing_ops = {"set_loss_weights"}});
  NativeTrainer gpu(kConfig, "wgpu", &mod);
  EXPECT_EQ(gpu.set_loss_weights(NdArray<float>({2}, 1.0f)), 2);
  EXPECT_THROW(gpu.set_loss_weights(NdArray<float>({2}, 0.5f)), core::RuntimeError);
}

// When the engine trainer has no forward op, forward() builds a separate decoder, loads the
// current weights and keeps it. Whatever changes the weights must drop that decoder, or later
// predictions would come from old weights.
TEST(NativeTrainerForward, InferenceDecoderCacheFollowsTheWeights) {
  EmulatedGpuModule mod(engine::EmulatedGpuOptions{.missing_ops = {"forward"}});
  NativeTrainer t(kConfig, "wgpu", &mod);
  const NdArray<float> c = fixtures::coords(6);
  // Built afresh from the trainer's current weights at each call, so it gives the right answer
  // before and after a training step.
  const auto reference = [&] {
    engine::CpuDecoder d(core::dumps(kConfig));
    d.load_weights(t.weights().span());
    return d.forward(c.span());
  };
  const auto decoders_made = [&] {
    const auto ops = mod.log().ops("NativeWgpuDecoder");
    return std::count(ops.begin(), ops.end(), "__init__");
  };
  EXPECT_EQ(values(t.forward(c)), reference());
  EXPECT_EQ(values(t.forward(c)), reference());
  // Two forward passes, one decoder created: the second pass reused the first one's decoder.
  EXPECT_EQ(decoders_made(), 1);
  EXPECT_TRUE(t._has_inference_decoder());
  t.train_step(c, targets(6, 2), 0.05);
  EXPECT_FALSE(t._has_inference_decoder());
  EXPECT_EQ(values(t.forward(c)), reference());
  EXPECT_EQ(decoders_made(), 2);

  // Loading weights, even identical ones, forces the next forward to load a decoder again. The
  // failure is armed after this call because trainer and decoder share the op name, and a decoder
  // whose load failed must not stay cached.
  t.load_weights(t.weights());
  fail_next(mod, {"load_weights"});
  EXPECT_THROW(t.forward(c), core::RuntimeError);
  EXPECT_FALSE(t._has_inference_decoder());
}

TEST(NativeTrainerForward, FailingEngineForwardFallsBack) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "wgpu", &mod);
  const NdArray<float> c = fixtures::coords(5);
  // The expected output is prepared before the failure is armed, since the weight read would
  // otherwise be the next device call.
  engine::CpuDecoder d(core::dumps(kConfig));
  d.load_weights(t.weights().span());
  fail_next(mod, {"forward"});
  const NdArray<float> out = t.forward(c);
  EXPECT_EQ(out.shape(), (core::Shape{5, 2}));
  EXPECT_EQ(values(out), d.forward(c.span()));
  EXPECT_EQ(t.device(), "cpu");
}

TEST(NativeTrainerTraining, HostStepsReduceTheLoss) {
  NativeTrainer t(kConfig);
  t.initialize_weights();
  const NdArray<float> c = fixtures::coords(256, 9);
  // Both targets are smooth functions of the coordinates, so a working optimiser can cut the loss
  // by more than ten times in 300 steps. Random targets would not give such a dependable bound.
  NdArray<float> y({256, 2});
  for (std::int64_t i = 0; i < 256; ++i) {
    y(i, 0) = std::sin(3.0f * c(i, 0)) * std::cos(2.0f * c(i, 1));
    y(i, 1) = 0.5f * c(i, 2) - c(i, 0);
  }
  const double first = t.mse_loss(c, y);
  for (int s = 0; s < 300; ++s) t.train_step(c, y, 0.01);
  EXPECT_LT(t.mse_loss(c, y), first / 10);
  // Counts updates; the loss evaluation before the loop does not advance it.
  EXPECT_EQ(t.step(), 300);
  const auto [loss, grads] = t.loss_and_gradients(c, y);
  EXPECT_EQ(grads.size(), t.weight_count());
  EXPECT_GE(loss, 0.0);
}

// --- resident pools ------------------------------------------------------------

TEST(NativeTrainerPools, UploadNeedsAGpuTrainer) {
  // The check uses the actual device, not the requested one, so a wgpu trainer that fell back is
  // refused just like a cpu one.
  for (const char* device : {"cpu", "wgpu"}) {  // "wgpu" falls back on this build
    NativeTrainer t(kConfig, device);
    try {
      t.upload_training_pool(fixtures::coords(4), targets(4, 2));
      FAIL();
    } catch (const core::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "resident training pools require device='wgpu' or device='cuda'");
    }
    t.clear_training_pools();  // a no-op on the CPU
  }
}

// Follows the arguments as the engine logs them. Three float16 targets take two words, the last
// padded, and pass flag 1; as float32 they take three words and pass flag 0. The append calls
// return the new pool's index, 0 and then 1.
TEST(NativeTrainerPools, ArgumentsReachTheEngine) {
  EmulatedGpuModule mod;
  NativeTrainer t(fixtures::tiny_model_config(3), "wgpu", &mod);
  t.clear_training_pools();
  const NdArray<std::uint32_t> idx = NdArray<std::uint32_t>::from_vector({1}, {5});
  const NdArray<float> times = NdArray<float>::from_vector({2}, {0.0f, 1.0f});
  const NdArray<float> y = NdArray<float>::from_vector({1, 3}, {1.0f, 2.0f, 3.0f});
  EXPECT_EQ(t.append_indexed_training_pool(idx, y, times, 4, 2, "float16"), 0);
  EXPECT_EQ(last_args(mod, "append_indexed_training_pool"), "u32[1], u32[2]{0x40003C00,0x00004200}, 1, f32[2], 4, 2");
  EXPECT_EQ(t.append_indexed_training_pool(idx, y, times, 4, 2, "float32"), 1);
  EXPECT_EQ(last_args(mod, "append_indexed_training_pool"),
            "u32[1], u32[3]{0x3F800000,0x40000000,0x40400000}, 0, f32[2], 4, 2");
  try {
    t.append_indexed_training_pool(idx, y, times, 4, 2, "FLOAT16");
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "target_dtype must be 'float16' or 'float32'");
  }
  // The rejected dtype above added no pool, so the count is still two.
  EXPECT_EQ(t.resident_training_pool_count(), 2);
  EXPECT_EQ(t.select_training_pool(1), 1);
  t.set_training_pool_importance_alpha(0.5);
  t.refresh_training_pool_cdf();
  t.train_step_from_pool(4096, 0.01);
  EXPECT_EQ(last_args(mod, "train_step_from_pool"), "4096, 0.01, 0");
  t.train_step_from_pool_async(16, 0.01, true);
  EXPECT_EQ(last_args(mod, "train_step_from_pool_async"), "16, 0.01, 1");
  t.train_step_from_pool_range(7, 3, 1000, 1);
  EXPECT_EQ(last_args(mod, "train_step_from_pool_range"), "7, 3, 1000, 1");
  t.train_step_from_pool_range_async(0, 1, 1, 0.5);
  EXPECT_EQ(t.upload_training_pool(fixtures::coords(8), targets(8, 3)), 8);
}

// A failing pool step does not fall back, as a CPU trainer has no resident pools to continue with.
// The cached decoder is dropped after success only: the failed step leaves it in place, while the
// async step has changed the weights and invalidates it.
TEST(NativeTrainerPools, StepsDropTheInferenceDecoderOnlyOnSuccess) {
  EmulatedGpuModule mod(engine::EmulatedGpuOptions{.missing_ops = {"forward"}});
  NativeTrainer t(kConfig, "cuda", &mod);
  const NdArray<float> c = fixtures::coords(32);
  t.upload_training_pool(c, targets(32, 2));
  t.forward(c);
  fail_next(mod, {"train_step_from_pool"});
  EXPECT_THROW(t.train_step_from_pool(8, 0.01), core::RuntimeError);
  EXPECT_TRUE(t._has_inference_decoder());
  EXPECT_EQ(t.device(), "cuda");
  t.train_step_from_pool_async(8, 0.01);
  EXPECT_FALSE(t._has_inference_decoder());
}

// --- weights -------------------------------------------------------------------

TEST(NativeTrainerWeights, SeedCopiesAndLoads) {
  EmulatedGpuModule mod;
  NativeTrainer t(kConfig, "wgpu", &mod);
  EXPECT_EQ(t.initialize_weights(), t.weight_count());
  EXPECT_EQ(last_args(mod, "initialize_weights"), "42");
  // The returned array is a copy in both directions: editing it leaves the trainer alone, and a
  // training step leaves it alone. An edit takes effect only through load_weights().
  NdArray<float> w = t.weights();
  const float first = w[0];
  w[0] += 1.0f;
  EXPECT_EQ(t.weights()[0], first);
  t.train_step(fixtures::coords(8), targets(8, 2), 0.1);
  EXPECT_EQ(w[0], first + 1.0f);
  EXPECT_EQ(t.load_weights(w), t.weight_count());
  EXPECT_EQ(t.weights()[0], first + 1.0f);
}

TEST(NativeTrainerWeights, GridWeightCountGoldens) {
  const Json t_grid = {{"t_n_levels", 3}, {"t_features_per_level", 2}, {"t_hash_size", 12},
                       {"t_base_resolution", 3}, {"t_per_level_scale", 1.5}};
  // The count agrees with level sizes 3, 4.5 and 6.75 rounded up to 3, 5 and 7. Their cubes 27,
  // 125 and 343, padded to multiples of 8, are 32, 128 and 344, together 504 entries of two
  // features. The cap of 2^12 entries is not reached.
  EXPECT_EQ(NativeTrainer::_grid_weight_count(t_grid, "t", 3), 1008);
  Json xy = {{"xy_n_levels", 2}, {"xy_features_per_level", 2}, {"xy_hash_size", 8},
             {"xy_base_resolution", 16}, {"xy_per_level_scale", 2.0}};
  // Here the cap of 2^8 = 256 entries decides: 16 squared is exactly 256, and 32 squared is cut to
  // 256, so two levels of two features give 1024.
  EXPECT_EQ(NativeTrainer::_grid_weight_count(xy, "xy", 2), 1024);
  Json fractional = xy;
  // A fractional base resolution is accepted rather than rejected, and the count stays 1024.
  fractional["xy_base_resolution"] = 16.9;
  EXPECT_EQ(NativeTrainer::_grid_weight_count(fractional, "xy", 2), 1024);
  xy["xy_n_levels"] = 0;
  EXPECT_EQ(NativeTrainer::_grid_weight_count(xy, "xy", 2), 0);
  try {
    NativeTrainer::_grid_weight_count(Json::object(), "xy", 2);
    FAIL();
  } catch (const core::KeyError& e) {
    EXPECT_STREQ(e.what(), "xy_n_levels");
  }
  EXPECT_THROW(NativeTrainer::_grid_weight_count(Json::array(), "xy", 2), core::TypeError);
}

TEST(NativeTrainerWeights, ExportCutsAtThePartBoundaries) {
  NativeTrainer t(kConfig);
  t.initialize_weights(7);
  const NdArray<float> w = t.weights();
  const WeightComponents parts = t.export_weight_components();
  EXPECT_EQ(parts.names, (std::vector<std::string>{"spatial", "phenology", "decoder"}));
  // The weights are one flat array in the order spatial, phenology, decoder. The first cut lies at
  // s and the second at s + p, and the first element of each later part is compared to catch a
  // shift.
  const std::int64_t s = NativeTrainer::_grid_weight_count(kConfig, "xy", 2);
  const std::int64_t p = NativeTrainer::_grid_weight_count(kConfig, "t", 3);
  EXPECT_EQ(parts.parts[0].size(), s);
  EXPECT_EQ(parts.parts[1].size(), p);
  EXPECT_EQ(parts.parts[2].size(), t.weight_count() - s - p);
  EXPECT_EQ(parts.parts[1][0], w[s]);
  EXPECT_EQ(parts.parts[2][0], w[s + p]);

  // Without the temporal grid its keys are not needed at all.
  Json spatial_only = fixtures::tiny_model_config(2, true);
  for (const char* k : {"t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale",
                        "t_features_per_level"}) {
    spatial_only.erase(k);
  }
  NativeTrainer st(spatial_only);
  const WeightComponents two = st.export_weight_components();
  EXPECT_EQ(two.names, (std::vector<std::string>{"spatial", "decoder"}));
}

// One surplus weight must be noticed. If the decoder part were simply whatever remains after the
// grids, the extra value would slip into it, so the export has to compare against an expected
// decoder size.
TEST(NativeTrainerWeights, ExportRefusesPartsThatDoNotAddUp) {
  ScriptedModule mod;
  mod.extra_weight = true;
  NativeTrainer t(kConfig, "wgpu", &mod);
  EXPECT_EQ(t.device(), "wgpu");
  EXPECT_THROW(t.export_weight_components(), core::ValueError);
}

// --- profiling -----------------------------------------------------------------

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (const auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

TEST(NativeTrainerProfiling, NamesAndTotalsTheEngineTimings) {
  ScriptedModule mod;
  // The loss followed by eleven distinct timings, so a swapped name shows up as a wrong number.
  mod.profile = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  NativeTrainer t(kConfig, "wgpu", &mod);
  const Json host = t.profile_train_step(fixtures::coords(4), targets(4, 2), 0.01);
  EXPECT_EQ(host["loss"], 0.5);
  EXPECT_EQ(host["backward_ms"], 2.0);
  // Read in key order, 22 is 1 + 2 + 3 + 6 + 10: sampling, backward, forward, loss and adam. The
  // hash and mlp timings are finer parts of those stages, and adding them would count time twice.
  EXPECT_EQ(host["gpu_total_ms"], 22.0);
  EXPECT_EQ(host["host_total_ms"], 11.0);
  EXPECT_EQ(keys_of(host), (std::vector<std::string>{"loss", "resident_sample_ms", "backward_ms", "forward_ms",
                                                     "hash_forward_ms", "mlp_forward_ms", "loss_ms",
                                                     "mlp_input_gradient_ms", "hash_gradient_ms", "mlp_gradient_ms",
                                                     "adam_ms", "gpu_total_ms", "host_total_ms"}));
  const Json pool = t.profile_train_step_from_pool(256, 0.01);
  EXPECT_EQ(pool["gpu_total_ms"], 22.0);
  // In the pool report the GPU total comes last, after the host total; the host-batch report has
  // them the other way round.
  EXPECT_EQ(keys_of(pool).back(), "gpu_total_ms");
  EXPECT_EQ(pool.size(), 13u);

  // Removes the host total. A new trainer is needed because the existing one holds its own copy.
  // Host-batch profiling insists on all twelve numbers, while pool profiling accepts eleven and
  // leaves out that key; the GPU total does not depend on it.
  mod.profile.pop_back();  // eleven numbers
  NativeTrainer short_result(kConfig, "wgpu", &mod);
  EXPECT_THROW(short_result.profile_train_step(fixtures::coords(4), targets(4, 2), 0.01), core::ValueError);
  const Json partial = short_result.profile_train_step_from_pool(256, 0.01);
  EXPECT_FALSE(partial.contains("host_total_ms"));
  EXPECT_EQ(partial["gpu_total_ms"], 22.0);
}

TEST(NativeTrainerProfiling, CpuTrainersAreRefused) {
  NativeTrainer t(kConfig, "wgpu");
  try {
    t.profile_train_step(fixtures::coords(4), targets(4, 2), 0.01);
    FAIL();
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "GPU profiling requires device='wgpu' or device='cuda'");
  }
}

// Profiling performs a real update, so it has to invalidate the cached decoder like a normal step,
// for host batches and pools alike. The changed forward result confirms that the new weights are
// used.
TEST(NativeTrainerProfiling, ProfiledUpdatesDropTheInferenceDecoder) {
  EmulatedGpuModule mod(engine::EmulatedGpuOptions{.missing_ops = {"forward"}});
  NativeTrainer t(kConfig, "wgpu", &mod);
  const NdArray<float> c = fixtures::coords(16);
  const NdArray<float> before = t.forward(c);
  EXPECT_EQ(t.profile_train_step(c, targets(16, 2), 0.1).size(), 13u);
  EXPECT_FALSE(t._has_inference_decoder());
  EXPECT_NE(values(t.forward(c)), values(before));  // sees the profiled update

  t.upload_training_pool(c, targets(16, 2));
  // Rebuilds the decoder, so that the final check sees the pool step drop it rather than finding
  // it already gone.
  t.forward(c);
  t.profile_train_step_from_pool(8, 0.1);
  EXPECT_EQ(last_args(mod, "profile_train_step_from_pool"), "8, 0.1, 0");
  EXPECT_FALSE(t._has_inference_decoder());
}

}  // namespace
}  // namespace qorv::encoder
