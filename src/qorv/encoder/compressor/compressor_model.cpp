// Model configuration and trainer creation, and the evaluation entry every
// later step goes through.
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/batches/batch_planning.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"

namespace qorv::encoder {

namespace {

// int() of a block dimension given as a real.
std::int64_t block_dim(double v) {
  // NaN and infinity are refused before the cast, because converting them to an integer is
  // undefined behaviour in C++.
  if (std::isnan(v)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw core::ValueError("cannot convert float infinity to integer");
  // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<std::int64_t>(std::trunc(v));
}

// Null stands for an argument that was not given; 0 and false pass. The result refers to the
// argument itself, so it is valid only as long as that is.
const core::Json& required(const core::Json& v, const char* name) {
  if (v.is_null()) {
    throw core::TypeError(fmt::format("build_qorv_model() missing 1 required positional argument: '{}'", name));
  }
  return v;
}

// A boolean counts as a number, so true equals 1, while the string "3" does not equal 3. The type
// test comes first so that to_float never sees text or null.
bool numeric_equals(const core::Json& v, double x) { return (v.is_number() || v.is_boolean()) && core::to_float(v) == x; }

}  // namespace

// Entries after the second are ignored and fewer than two throw. For example, {4.7, 2.0} gives 4
// by 2.
std::pair<std::int64_t, std::int64_t> block_size_pair(const std::vector<double>& block_size) {
  if (block_size.size() < 2) throw core::IndexError("list index out of range");
  return {block_dim(block_size[0]), block_dim(block_size[1])};
}

// Collects the options and metadata into one record, has it checked, and only then stores it as
// config and builds the trainer from it. An option refused on the way therefore leaves the
// previous config and model untouched.
std::shared_ptr<NativeTrainer> QORVCompressor::build_qorv_model(const ModelOptions& o) {
  std::cout << "Building QORV Model (Quality: xy=" << core::to_text(o.xy_hash_size)
            << ", t=" << core::to_text(o.t_hash_size) << ", disable_temporal=" << core::to_text(o.disable_temporal)
            << ")...\n"
            << std::flush;
  const core::Json n_bands = meta_info.at(meta_keys::n_bands);
  const core::Json* stored_mode = meta_info.find(meta_keys::norm_mode);
  // Metadata without a stored mode is treated as mode 3, which gives two spatial dimensions below
  // and passes the native check.
  const core::Json norm_mode = stored_mode ? *stored_mode : core::Json(3);
  // Modes 2 and 3 give two spatial dimensions and any other value gives three, so a stored mode of
  // 1 yields 3.
  const int spatial_dims = numeric_equals(norm_mode, 2) || numeric_equals(norm_mode, 3) ? 2 : 3;
  std::cout << "Detected Spatial Dims: " << spatial_dims << " (based on norm_mode=" << core::to_text(norm_mode)
            << ")\n"
            << std::flush;
  const auto [bh, bw] = block_size_pair(o.block_size);

  core::Json record = core::Json::object();
  record["type"] = "HashField";
  record["train_mode"] = train_mode;
  record["n_bands"] = n_bands;
  // The required options are tested one by one in this order, so the error names the first one
  // that is null.
  record["xy_hash_size"] = required(o.xy_hash_size, "xy_hash_size");
  record["xy_base_resolution"] = required(o.xy_base_resolution, "xy_base_resolution");
  record["xy_n_levels"] = required(o.xy_n_levels, "xy_n_levels");
  record["xy_per_level_scale"] = required(o.xy_per_level_scale, "xy_per_level_scale");
  record["xy_features_per_level"] = required(o.xy_features_per_level, "xy_features_per_level");
  record["t_hash_size"] = required(o.t_hash_size, "t_hash_size");
  record["t_base_resolution"] = required(o.t_base_resolution, "t_base_resolution");
  record["t_n_levels"] = required(o.t_n_levels, "t_n_levels");
  record["t_per_level_scale"] = required(o.t_per_level_scale, "t_per_level_scale");
  record["t_features_per_level"] = required(o.t_features_per_level, "t_features_per_level");
  record["spatial_scale"] = required(o.spatial_scale, "spatial_scale");
  record["decoder_hidden"] = required(o.decoder_hidden, "decoder_hidden");
  record["n_hidden_layers"] = required(o.n_hidden_layers, "n_hidden_layers");
  record["spatial_dims"] = spatial_dims;
  // Flags are reduced to plain booleans, so a 1 in the options is recorded as true.
  record["enable_deformation"] = core::truthy(o.enable_deformation);
  record["ref_t_for_deformation"] = core::to_float(o.ref_t_for_deformation);
  record["disable_temporal"] = core::truthy(o.disable_temporal);
  record["block_size"] = core::Json::array({bh, bw});
  record["temporal_mode"] = o.temporal_mode;
  // A setting the load-time checks refuse is refused before any training.
  check_model_to_train(record);

  // Any other backend gets a null pointer, with config and model unchanged; the record has still
  // been checked by then.
  if (train_backend != "native") return nullptr;
  // Stricter than the dimension choice above: mode 2 also has two spatial dimensions but is
  // refused here.
  if (!numeric_equals(norm_mode, 3)) {
    throw core::ValueError("native training integration currently requires cords_norm_mode=3");
  }
  config = record;
  auto trainer = std::make_shared<NativeTrainer>(*config, native_device.value_or("cpu"), native_engine);
  // The compressor and the caller share ownership of the trainer, so weights trained through one
  // are seen by the other.
  model = trainer;
  trainer->initialize_weights(42);
  native_fallback_reason = trainer->fallback_reason();

  // Asks the trainer which device it runs on instead of trusting native_device, which may be unset
  // or may have been replaced by the CPU fallback.
  const std::string& used = trainer->device();
  std::string matrix_mode = ", portable f32";
  // CUDA is tested first, so the cooperative matrix label can appear only for other devices.
  if (used == "cuda") {
    matrix_mode = ", CUDA f32";
  } else if (trainer->cooperative_matrix_enabled()) {
    matrix_mode = ", cooperative matrix";
  }
  const std::string fused_mode =
      trainer->fused_mlp_enabled() ? fmt::format(", fused MLP >= {}", trainer->fused_mlp_min_batch()) : "";
  std::cout << "Native trainer ready: native_" << used << " (" << trainer->adapter_name() << matrix_mode << fused_mode
            << ")\n";
  // An absent reason and an empty one both mean that no fallback notice is printed.
  if (native_fallback_reason && !native_fallback_reason->empty()) {
    std::cout << "Native WGPU unavailable; using CPU fallback: " << *native_fallback_reason << "\n";
  }
  std::cout << std::flush;
  return trainer;
}

// The override comes first and needs no model, which lets the evaluation passes run on a
// compressor that never built one.
core::NdArray<float> QORVCompressor::model_forward(const core::NdArray<float>& coords) {
  if (forward_override) return forward_override(coords);
  if (!model) throw core::RuntimeError("the compressor has no model; call build_qorv_model() first");
  return model->forward(coords);
}

// Samples through the trainer itself rather than model_forward, so a forward_override has no
// effect here and a built model is required even when one is set.
SamplerState QORVCompressor::native_importance_sampler(const ValueArray& values,
                                                       std::span<const std::int64_t> valid_positions,
                                                       const core::NdArray<float>& spatial_coords,
                                                       const core::NdArray<float>& time_values,
                                                       std::int64_t spatial_size, std::int64_t batch_size,
                                                       double alpha) {
  if (!model) throw core::RuntimeError("native importance sampling requires a built model");
  NativeTrainer& trainer = *model;
  return importance_sampler_state([&](const core::NdArray<float>& coords) { return trainer.forward(coords); }, values,
                                  valid_positions, spatial_coords, time_values, spatial_size, batch_size, alpha);
}

// Gathers the trainer's facts and leaves the decision to the overload that takes them. On other
// devices the two storage fields keep their defaults.
BatchPlan native_training_batch_size(const NativeTrainer& model, std::int64_t requested_batch_size) {
  // The storage figures are only asked for on a WGPU trainer.
  TrainerBatchFacts facts{.device = model.device()};
  if (model.device() == "wgpu") {
    facts.storage_limit_bytes = model.storage_limit_bytes();
    facts.training_scratch_bytes_per_query = model.training_scratch_bytes_per_query();
  }
  return native_training_batch_size(facts, requested_batch_size);
}

}  // namespace qorv::encoder
