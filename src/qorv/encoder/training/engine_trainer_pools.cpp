// NativeTrainer's resident GPU training pools and step profiling: thin,
// strict wrappers that convert arguments to what the engine expects and drop
// the cached inference decoder after every update, profiled ones included
// (a profiled step changes the weights like any other).
#include <array>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"

namespace qorv::encoder {

using core::Json;
using core::NdArray;

namespace {

// Lets the engine train from data that already sits on the device: a pool is uploaded or appended,
// one may be selected, and steps then name only a batch size or a strided range. Engine errors
// reach the caller unchanged, as no method here calls `_fallback_to_cpu`; that handover carries
// weights and loss weights but no pools. The two profiling methods run a real update and turn the
// engine's list of numbers into a JSON object with named entries.
bool is_gpu_device(const std::string& device) { return device == "wgpu" || device == "cuda"; }

// The order is the engine's: entry i names value i of the list a profiled step returns. Moving a
// name would silently label a timing wrongly, and `profile_train_step` also picks values by these
// positions.
constexpr std::array<const char*, 12> kProfileKeys = {
    "loss",        "resident_sample_ms",    "backward_ms",      "forward_ms",      "hash_forward_ms", "mlp_forward_ms",
    "loss_ms",     "mlp_input_gradient_ms", "hash_gradient_ms", "mlp_gradient_ms", "adam_ms",         "host_total_ms"};

}  // namespace

std::int64_t NativeTrainer::upload_training_pool(const NdArray<float>& coords, const TargetArray& targets) {
  // Tests the device in use, not the one requested, so a trainer that fell back to the CPU refuses
  // here.
  if (!is_gpu_device(device_)) throw core::RuntimeError("resident training pools require device='wgpu' or device='cuda'");
  const NdArray<float> t = targets_f32(targets);
  return trainer_->upload_training_pool(coords.span(), t.span());
}

void NativeTrainer::clear_training_pools() {
  // Asks the engine for the operation instead of testing the device name, so the call can be made
  // on any trainer.
  if (trainer_->has(engine::TrainerOp::ClearTrainingPools)) trainer_->clear_training_pools();
}

std::int64_t NativeTrainer::select_training_pool(std::int64_t index) { return trainer_->select_training_pool(index); }

std::int64_t NativeTrainer::append_indexed_training_pool(const NdArray<std::uint32_t>& global_indices,
                                                         const TargetArray& targets,
                                                         const NdArray<float>& time_values, std::int64_t spatial_size,
                                                         std::int64_t grid_width, const std::string& target_dtype) {
  // Both target types travel as 32-bit words, so `targets_f16` has to tell the engine how to read
  // them. The type name must match exactly; "Float16" is refused before anything reaches the
  // engine.
  std::vector<std::uint32_t> words;
  bool targets_f16 = false;
  if (target_dtype == "float16") {
    words = f16_target_words(targets);
    targets_f16 = true;
  } else if (target_dtype == "float32") {
    words = f32_target_words(targets);
  } else {
    throw core::ValueError("target_dtype must be 'float16' or 'float32'");
  }
  return trainer_->append_indexed_training_pool(global_indices.span(), words, targets_f16, time_values.span(),
                                                spatial_size, grid_width);
}

std::int64_t NativeTrainer::update_training_pool_cdf(const NdArray<float>& cdf) {
  return trainer_->update_training_pool_cdf(cdf.span());
}

void NativeTrainer::set_training_pool_importance_alpha(double alpha) {
  trainer_->set_training_pool_importance_alpha(alpha);
}

std::int64_t NativeTrainer::refresh_training_pool_cdf() { return trainer_->refresh_training_pool_cdf(); }

double NativeTrainer::train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance) {
  const double loss = trainer_->train_step_from_pool(batch_size, learning_rate, importance);
  // Reached only when the step succeeded; a throw leaves the cached decoder as it was.
  drop_inference_decoder();
  return loss;
}

void NativeTrainer::train_step_from_pool_async(std::int64_t batch_size, double learning_rate, bool importance) {
  trainer_->train_step_from_pool_async(batch_size, learning_rate, importance);
  // The decoder is dropped as soon as the update is queued, since the weights it copied are out of
  // date from then on.
  drop_inference_decoder();
}

double NativeTrainer::train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                                 double learning_rate) {
  const double loss = trainer_->train_step_from_pool_range(start, stride, batch_size, learning_rate);
  drop_inference_decoder();
  return loss;
}

void NativeTrainer::train_step_from_pool_range_async(std::int64_t start, std::int64_t stride,
                                                     std::int64_t batch_size, double learning_rate) {
  trainer_->train_step_from_pool_range_async(start, stride, batch_size, learning_rate);
  drop_inference_decoder();
}

Json NativeTrainer::profile_train_step(const NdArray<float>& coords, const TargetArray& targets,
                                       double learning_rate) {
  if (!is_gpu_device(device_)) throw core::RuntimeError("GPU profiling requires device='wgpu' or device='cuda'");
  const NdArray<float> t = targets_f32(targets);
  const std::vector<double> r = trainer_->profile_train_step(coords.span(), t.span(), learning_rate);
  // Comes before the length checks because the update has already been applied; a list of the
  // wrong length must not leave an old decoder in the cache.
  drop_inference_decoder();
  if (r.size() > kProfileKeys.size()) throw core::ValueError("too many values to unpack (expected 12)");
  if (r.size() < kProfileKeys.size()) {
    throw core::ValueError(fmt::format("not enough values to unpack (expected 12, got {})", r.size()));
  }
  Json out = Json::object();
  // Covers "loss" to "adam_ms"; the last value, at index 11, is stored separately below.
  for (std::size_t i = 0; i <= 10; ++i) out[kProfileKeys[i]] = r[i];
  // Adds resident_sample_ms, backward_ms, mlp_gradient_ms and adam_ms: 0.5 + 4 + 1 + 0.5 gives 6.
  // The other timings are reported but not added.
  out["gpu_total_ms"] = r[1] + r[2] + r[9] + r[10];
  out["host_total_ms"] = r[11];
  return out;
}

Json NativeTrainer::profile_train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance) {
  const std::vector<double> r = trainer_->profile_train_step_from_pool(batch_size, learning_rate, importance);
  drop_inference_decoder();
  Json out = Json::object();
  // Pairs names and values up to the shorter of the two lists, where `profile_train_step` insists
  // on exactly 12.
  for (std::size_t i = 0; i < kProfileKeys.size() && i < r.size(); ++i) out[kProfileKeys[i]] = r[i];
  double total = 0;
  for (const char* key : {"resident_sample_ms", "backward_ms", "mlp_gradient_ms", "adam_ms"}) {
    // The last of these names, adam_ms, is at index 10, so the sum needs at least 11 values from
    // the engine.
    total += core::require(out, key).get<double>();
  }
  out["gpu_total_ms"] = total;
  return out;
}

}  // namespace qorv::encoder
