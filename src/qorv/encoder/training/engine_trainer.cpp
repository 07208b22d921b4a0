// NativeTrainer: construction and device choice, the CPU fallback, facts,
// host-batch steps, losses, inference and weights. Pools and profiling live
// in engine_trainer_pools.cpp.
#include "qorv/encoder/training/engine_trainer.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/engine/model_config.hpp"
#include "qorv/reader/engine_binding.hpp"

namespace qorv::encoder {

using core::Json;
using core::NdArray;

namespace {

// Routes training, loss, weight and inference calls to the engine trainer held in `trainer_`,
// whose class is picked from the device name. Targets are converted before the engine is called,
// so a step repeated on the CPU after a GPU failure uses the very same array. `inference_decoder_`
// is a cached second copy of the weights, built by `forward` when the engine trainer has no
// forward operation. Calls that change the weights or replace the trainer must therefore drop it,
// or later outputs would come from old weights.
const char* trainer_class(const std::string& device) {
  if (device == "cpu") return "NativeTrainer";
  if (device == "wgpu") return "NativeWgpuTrainer";
  if (device == "cuda") return "NativeCudaTrainer";
  // The constructor refuses other names before this point, so only a direct `_set_trainer` call
  // can arrive here with one.
  throw core::KeyError(device);
}

const char* decoder_class(const std::string& device) {
  if (device == "cpu") return "NativeDecoder";
  if (device == "wgpu") return "NativeWgpuDecoder";
  if (device == "cuda") return "NativeCudaDecoder";
  throw core::KeyError(device);
}

bool is_gpu(const std::string& device) { return device == "wgpu" || device == "cuda"; }

// The CUDA host-batch step sends float16 targets unless the variable asks
// for float32.
bool cuda_compact_targets() {
  std::string mode = core::env_text("PYQORV_CUDA_STREAM_TARGET_DTYPE", "float16");
  // The character is taken as unsigned because std::isspace and std::tolower are undefined for
  // negative values, which a plain char can hold.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  mode.erase(mode.begin(), std::find_if_not(mode.begin(), mode.end(), blank));
  // base() of the reverse iterator points one past the last non-blank character, so this erases
  // just the trailing blanks. " Float32 " ends up as "float32" once lowered and turns compact
  // targets off; an unknown word such as "fp32" leaves them on.
  mode.erase(std::find_if_not(mode.rbegin(), mode.rend(), blank).base(), mode.end());
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(mode == "float32" || mode == "f32" || mode == "off" || mode == "0");
}

}  // namespace

NativeTrainer::NativeTrainer(const Json& model_config, std::string device, const engine::Module* engine)
    : engine_(engine) {
  if (!model_config.is_object()) {
    throw core::TypeError("NativeTrainer() argument 'model_config' must be dict, not " +
                          core::py_type_name(model_config));
  }
  // The configuration is checked before the device name, so when both are bad the caller sees the
  // configuration error.
  _validate_config(model_config);
  if (device != "cpu" && device != "wgpu" && device != "cuda") {
    throw core::ValueError("native training device must be 'cpu', 'wgpu', or 'cuda'");
  }
  config_ = model_config;
  fallback_reason_.reset();
  if (is_gpu(device)) {
    try {
      _set_trainer(device);
    } catch (const std::exception& e) {
      // With a null engine the CPU attempt below throws as well, and construction fails instead of
      // falling back.
      fallback_reason_ = core::error_str(e);
      _set_trainer("cpu");
    }
  } else {
    _set_trainer("cpu");
  }
  // Keeps what the caller asked for even when `device_` is now "cpu". `_fallback_to_cpu` compares
  // both, so a trainer that already fell back here does not try again.
  requested_device_ = device;
}

void NativeTrainer::_validate_config(const Json& model_config) { reader::validate_native_config(model_config); }

// The trainer and the inference decoder are both created from this text, which keeps their weight
// layouts the same.
std::string NativeTrainer::config_json() const {
  return core::dumps(config_, core::DumpOptions{.indent = -1, .ensure_ascii = true});
}

void NativeTrainer::_set_trainer(const std::string& device) {
  const char* name = trainer_class(device);
  if (engine_ == nullptr || !engine_->has_class(name)) {
    throw core::RuntimeError("NativeTrainer device='" + device +
                             "' requires a pyqorv wheel with matching built-in training support");
  }
  // Nothing changes until the new engine trainer exists and reports its
  // sizes, so a failed creation leaves the wrapper consistent.
  auto trainer = engine_->new_trainer(name, config_json());
  const std::int64_t out = trainer->output_dim();
  const std::int64_t count = trainer->weight_count();
  device_ = device;
  trainer_ = std::move(trainer);
  output_dim_ = out;
  weight_count_ = count;
  // The cached decoder belongs to the previous trainer's device and weights; `forward` builds a
  // new one when it needs it.
  inference_decoder_.reset();
}

bool NativeTrainer::_fallback_to_cpu(const std::exception& error) {
  // False tells the caller to rethrow its own error. That is the answer when the trainer is
  // already on the CPU, so a CPU failure is never retried.
  if (!is_gpu(requested_device_) || !is_gpu(device_)) return false;
  NdArray<float> saved;
  try {
    // The weights must be read before `_set_trainer`, which destroys the failing trainer. If they
    // cannot be read there is nothing to continue from, and the GPU trainer stays in place.
    saved = weights();
  } catch (const std::exception&) {
    return false;
  }
  fallback_reason_ = "runtime WGPU failure: " + core::error_str(error);
  _set_trainer("cpu");
  // Weights and loss weights are all that is handed over; `step` reports the new trainer's own
  // count from here on.
  load_weights(saved);
  // The loss the caller configured must not silently change with the device.
  if (loss_weights_) apply_loss_weights(*loss_weights_);
  return true;
}

// --- facts -------------------------------------------------------------------

std::string NativeTrainer::adapter_name() const {
  if (device_ == "cpu") return "CPU";
  return trainer_->adapter_name();
}
std::int64_t NativeTrainer::step() const { return trainer_->step(); }
// The engine may leave a fact unreported. That reads as one buffer here, and as 0 or false in the
// facts that follow.
std::int64_t NativeTrainer::weight_buffer_count() const { return trainer_->weight_buffer_count().value_or(1); }
std::int64_t NativeTrainer::storage_limit_bytes() const { return trainer_->storage_limit_bytes().value_or(0); }
std::int64_t NativeTrainer::training_scratch_bytes_per_query() const {
  return trainer_->training_scratch_bytes_per_query().value_or(0);
}
bool NativeTrainer::cooperative_matrix_enabled() const {
  return trainer_->cooperative_matrix_enabled().value_or(false);
}
bool NativeTrainer::fused_mlp_enabled() const { return trainer_->fused_mlp_enabled().value_or(false); }
std::int64_t NativeTrainer::fused_mlp_min_batch() const { return trainer_->fused_mlp_min_batch().value_or(0); }
std::int64_t NativeTrainer::resident_training_pool_count() const {
  return trainer_->resident_training_pool_count().value_or(0);
}
std::int64_t NativeTrainer::resident_training_pool_total() const {
  return trainer_->resident_training_pool_total().value_or(0);
}

// --- host-batch steps ----------------------------------------------------------

double NativeTrainer::train_step(const NdArray<float>& coords, const TargetArray& targets, double learning_rate) {
  const NdArray<float> t = targets_f32(targets);
  double loss = 0;
  try {
    loss = trainer_->train_step(coords.span(), t.span(), learning_rate);
  } catch (const std::exception& e) {
    if (!_fallback_to_cpu(e)) throw;
    // `trainer_` is now the CPU trainer, so the failed batch is run again there and the caller
    // still gets a loss for it.
    loss = trainer_->train_step(coords.span(), t.span(), learning_rate);
  }
  drop_inference_decoder();
  return loss;
}

std::optional<double> NativeTrainer::train_step_streaming(const NdArray<float>& coords, const TargetArray& targets,
                                                          double learning_rate, const StreamingStepOptions& options) {
  const bool streaming = trainer_->has(engine::TrainerOp::TrainStepStreaming);
  // Only the exact text "0" turns this path off; the step then goes through `train_step` at the
  // end, which returns a loss each time.
  if (device_ == "wgpu" && streaming && core::env_text("PYQORV_WGPU_STREAM_ASYNC", "1") != "0") {
    const NdArray<float> t = targets_f32(targets);
    std::optional<double> loss;
    try {
      loss = trainer_->train_step_streaming(coords.span(), t.span(), learning_rate, options.read_loss);
    } catch (const std::exception& e) {
      if (!_fallback_to_cpu(e)) throw;
      // The CPU rerun returns a loss even when options.read_loss is false, so callers must accept
      // a value they did not ask for.
      loss = trainer_->train_step(coords.span(), t.span(), learning_rate);
    }
    drop_inference_decoder();
    return loss;
  }
  if (device_ == "cuda" && streaming) {
    std::optional<double> loss;
    // Half-precision targets need both the setting and an engine that has the operation; if either
    // is absent, the same step is sent with float32 targets.
    if (cuda_compact_targets() && trainer_->has(engine::TrainerOp::TrainStepStreamingF16)) {
      const auto words = f16_target_words(targets);
      loss = trainer_->train_step_streaming_f16(coords.span(), words, learning_rate, options.read_loss);
    } else {
      const NdArray<float> t = targets_f32(targets);
      loss = trainer_->train_step_streaming(coords.span(), t.span(), learning_rate, options.read_loss);
    }
    drop_inference_decoder();
    return loss;
  }
  return train_step(coords, targets, learning_rate);
}

std::int64_t NativeTrainer::apply_loss_weights(const NdArray<float>& values) {
  if (trainer_->has(engine::TrainerOp::SetLossWeights)) return trainer_->set_loss_weights(values.span());
  // Weights that are all 1 leave the loss unweighted, so an engine without the operation can
  // accept them: {1, 1, 1} returns 3. {1, 2, 1} is refused, because ignoring it would train on a
  // different loss.
  if (std::all_of(values.begin(), values.end(), [](float v) { return v == 1.0f; })) return values.size();
  throw core::RuntimeError("weighted Native loss requires a rebuilt pyqorv._native extension");
}

std::int64_t NativeTrainer::set_loss_weights(const NdArray<float>& weights) {
  if (weights.size() != output_dim_) {
    throw core::ValueError(fmt::format("loss weights have {} values, expected {}", weights.size(), output_dim_));
  }
  // The engine is asked first, so weights it refuses are not remembered and cannot reach a CPU
  // trainer later.
  const std::int64_t result = apply_loss_weights(weights);
  // A clone, so later edits to the caller's array do not change what a fallback applies.
  loss_weights_ = weights.clone().reshape({weights.size()});
  return result;
}

double NativeTrainer::mse_loss(const NdArray<float>& coords, const TargetArray& targets) {
  const NdArray<float> t = targets_f32(targets);
  return trainer_->mse_loss(coords.span(), t.span());
}

std::pair<double, NdArray<float>> NativeTrainer::loss_and_gradients(const NdArray<float>& coords,
                                                                    const TargetArray& targets) {
  const NdArray<float> t = targets_f32(targets);
  auto [loss, grads] = trainer_->loss_and_gradients(coords.span(), t.span());
  // The size is taken before `grads` is moved from.
  const auto n = static_cast<std::int64_t>(grads.size());
  return {loss, reader::array_from(std::move(grads), {n})};
}

NdArray<float> NativeTrainer::forward(const NdArray<float>& coords) {
  if (trainer_->has(engine::TrainerOp::Forward)) {
    try {
      return reader::rows_from(trainer_->forward(coords.span()), output_dim_);
    } catch (const std::exception& e) {
      if (!_fallback_to_cpu(e)) throw;
      return reader::rows_from(trainer_->forward(coords.span()), output_dim_);
    }
  }
  if (inference_decoder_ == nullptr) {
    // The decoder is put in the cache only after its weights are loaded; a failure in between
    // leaves the cache empty, and the next call starts over.
    auto decoder = engine_->new_decoder(decoder_class(device_), config_json());
    const NdArray<float> w = weights();
    decoder->load_weights(w.span());
    inference_decoder_ = std::move(decoder);
  }
  return reader::rows_from(inference_decoder_->forward(coords.span()), inference_decoder_->output_dim());
}

// --- weights -------------------------------------------------------------------

NdArray<float> NativeTrainer::weights() const {
  std::vector<float> w = trainer_->weights();
  const auto n = static_cast<std::int64_t>(w.size());
  return reader::array_from(std::move(w), {n});
}

std::int64_t NativeTrainer::initialize_weights(std::int64_t seed) {
  const std::int64_t n = trainer_->initialize_weights(seed);
  drop_inference_decoder();
  return n;
}

std::int64_t NativeTrainer::load_weights(const NdArray<float>& weights) {
  const std::int64_t n = trainer_->load_weights(weights.span());
  drop_inference_decoder();
  return n;
}

std::int64_t NativeTrainer::_grid_weight_count(const Json& config, std::string_view prefix, std::int64_t dimensions) {
  if (!config.is_object()) {
    throw core::TypeError("_grid_weight_count() argument 'config' must be dict, not " + core::py_type_name(config));
  }
  // The range is checked on the 64-bit value, before the narrowing to int in the call below.
  if (dimensions < 1 || dimensions > static_cast<std::int64_t>(engine::kPrimes.size())) {
    throw core::ValueError(fmt::format("grid dimensions must be between 1 and {}, got {}", engine::kPrimes.size(),
                                       dimensions));
  }
  return engine::grid_weight_count(config, prefix, static_cast<int>(dimensions));
}

WeightComponents NativeTrainer::export_weight_components() const {
  const NdArray<float> w = weights();
  const std::int64_t total = w.size();
  const Json* disable = core::find(config_, "disable_temporal");
  // A configuration without the key counts as having the temporal grid.
  const bool temporal = !(disable != nullptr && core::truthy(*disable));
  const std::int64_t spatial = _grid_weight_count(config_, "xy", 2);
  const std::int64_t phenology = temporal ? _grid_weight_count(config_, "t", 3) : 0;
  const std::int64_t decoder =
      engine::make_network_layout(engine::parse_model_config(config_)).decoder_params;
  // A cut that misses the engine's part boundaries would store a chunk that
  // decodes to garbage, so it is refused here.
  if (spatial + phenology + decoder != weight_count_ || total != weight_count_) {
    throw core::ValueError(fmt::format(
        "weight export does not add up: spatial {} + temporal {} + decoder {} values for weight_count {} "
        "({} weights read)",
        spatial, phenology, decoder, weight_count_, total));
  }
  WeightComponents out;
  out.parts.push_back(w.slice(0, spatial));
  out.names.emplace_back("spatial");
  if (temporal) {
    out.parts.push_back(w.slice(spatial, spatial + phenology));
    out.names.emplace_back("phenology");
  }
  // The parts lie back to back. With 100 spatial, 50 temporal and 30 decoder values the cuts are
  // [0, 100), [100, 150) and [150, 180); without the temporal grid the decoder starts at 100.
  out.parts.push_back(w.slice(spatial + phenology, total));
  out.names.emplace_back("decoder");
  return out;
}

}  // namespace qorv::encoder
