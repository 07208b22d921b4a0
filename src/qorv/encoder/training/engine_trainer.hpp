// Native trainer with the engine's model-layout compatibility: the training
// side's wrapper around one engine trainer per chunk model. It chooses the
// engine trainer by device, replaces a GPU trainer that cannot be created or
// that fails while training by a CPU trainer holding the same weights (and
// loss weights), drives host-batch steps, resident GPU pools and profiling,
// and exports the flat weights cut into their named parts.
//
// One thread drives a trainer; it takes no locks and starts no threads.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/training/training_targets.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/reader/engine_decoder.hpp"

namespace qorv::encoder {

// True: the engine is compiled into this library (see reader::HAS_NATIVE).
inline constexpr bool HAS_NATIVE = engine::HAS_NATIVE;

struct StreamingStepOptions {
  // Read the step's loss back (a device synchronisation on a GPU).
  bool read_loss = false;
};

// The flat weights cut into parts: "spatial", "phenology" (absent when the
// temporal grid is disabled) and "decoder", last. Parts share one fresh copy.
struct WeightComponents {
  std::vector<core::NdArray<float>> parts;
  std::vector<std::string> names;
};

class NativeTrainer {
 public:
  // TypeError when `model_config` is not a dictionary; the layout check's
  // NativeCapabilityError; ValueError for a device other than "cpu", "wgpu",
  // "cuda". A GPU trainer that cannot be created is replaced by a CPU one,
  // the error's text kept in fallback_reason. The engine module must outlive
  // the trainer; a null module stands for an absent engine.
  explicit NativeTrainer(const core::Json& model_config, std::string device = "cpu",
                         const engine::Module* engine = reader::default_engine());
  NativeTrainer(const NativeTrainer&) = delete;
  NativeTrainer& operator=(const NativeTrainer&) = delete;

  // Rejects model variants that the native training kernels do not implement.
  static void _validate_config(const core::Json& model_config);
  // Creates the engine trainer for `device`; state changes only once it exists.
  void _set_trainer(const std::string& device);
  // Recovers a requested GPU trainer when its weights remain readable: true
  // when it now runs on a CPU trainer with the same weights and loss weights.
  bool _fallback_to_cpu(const std::exception& error);

  // --- facts ---------------------------------------------------------------
  const core::Json& _config() const { return config_; }
  const std::optional<std::string>& fallback_reason() const { return fallback_reason_; }
  const std::string& device() const { return device_; }
  const std::string& requested_device() const { return requested_device_; }
  std::int64_t output_dim() const { return output_dim_; }
  std::int64_t weight_count() const { return weight_count_; }
  std::string adapter_name() const;
  std::int64_t step() const;
  std::int64_t weight_buffer_count() const;
  std::int64_t storage_limit_bytes() const;
  // Bytes used by one activation or gradient scratch row.
  std::int64_t training_scratch_bytes_per_query() const;
  bool cooperative_matrix_enabled() const;
  // Whether fused cooperative-matrix MLP training kernels are available.
  bool fused_mlp_enabled() const;
  // Smallest batch that uses fused MLP kernels instead of the layer-wise path.
  std::int64_t fused_mlp_min_batch() const;
  std::int64_t resident_training_pool_count() const;
  std::int64_t resident_training_pool_total() const;
  bool _has_inference_decoder() const { return inference_decoder_ != nullptr; }
  engine::Trainer& _engine_trainer() const { return *trainer_; }

  // --- host-batch steps, losses, inference ----------------------------------
  double train_step(const core::NdArray<float>& coords, const TargetArray& targets, double learning_rate);
  // Enqueues a GPU update, synchronizing only for requested loss samples;
  // nullopt when the engine returned no loss.
  std::optional<double> train_step_streaming(const core::NdArray<float>& coords, const TargetArray& targets,
                                             double learning_rate, const StreamingStepOptions& options = {});
  // Per-output loss weights (output_dim values, any shape); kept so that a
  // CPU trainer that takes over applies them too.
  std::int64_t set_loss_weights(const core::NdArray<float>& weights);
  double mse_loss(const core::NdArray<float>& coords, const TargetArray& targets);
  std::pair<double, core::NdArray<float>> loss_and_gradients(const core::NdArray<float>& coords,
                                                             const TargetArray& targets);
  // (N, output_dim) outputs for (N, 3) coordinates.
  core::NdArray<float> forward(const core::NdArray<float>& coords);

  // --- resident training pools (GPU trainers) --------------------------------
  // Uploads a reusable coordinate/target pool to the GPU device.
  std::int64_t upload_training_pool(const core::NdArray<float>& coords, const TargetArray& targets);
  // Releases persistent GPU training pools; CPU trainers are a no-op.
  void clear_training_pools();
  // Selects one persistent training pool for subsequent steps.
  std::int64_t select_training_pool(std::int64_t index);
  // Appends a persistent pool whose coordinates are generated on the device;
  // target_dtype "float16" or "float32".
  std::int64_t append_indexed_training_pool(const core::NdArray<std::uint32_t>& global_indices,
                                            const TargetArray& targets, const core::NdArray<float>& time_values,
                                            std::int64_t spatial_size, std::int64_t grid_width,
                                            const std::string& target_dtype);
  // Uploads a cumulative importance distribution for the resident pool.
  std::int64_t update_training_pool_cdf(const core::NdArray<float>& cdf);
  void set_training_pool_importance_alpha(double alpha);
  // Rebuilds the resident importance CDF entirely on the device.
  std::int64_t refresh_training_pool_cdf();
  // Samples and updates entirely on the device from the resident pool.
  double train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance = false);
  // Queues a resident-pool update without synchronously reading loss.
  void train_step_from_pool_async(std::int64_t batch_size, double learning_rate, bool importance = false);
  // Trains one deterministic strided range from the resident pool.
  double train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                    double learning_rate);
  // Queues one deterministic resident-pool range without reading loss.
  void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                        double learning_rate);

  // --- weights --------------------------------------------------------------
  // A fresh copy of the flat float32 weights.
  core::NdArray<float> weights() const;
  std::int64_t initialize_weights(std::int64_t seed = 42);
  std::int64_t load_weights(const core::NdArray<float>& weights);
  // Float32 values of one hash grid whose keys start with `prefix`.
  static std::int64_t _grid_weight_count(const core::Json& config, std::string_view prefix,
                                         std::int64_t dimensions);
  // Returns grid and MLP arrays in the stored layout for the file writer;
  // ValueError when the parts do not add up to weight_count.
  WeightComponents export_weight_components() const;

  // --- profiling (GPU) -------------------------------------------------------
  // Runs one GPU update and returns pass timings in milliseconds.
  core::Json profile_train_step(const core::NdArray<float>& coords, const TargetArray& targets,
                                double learning_rate);
  // Profiles one resident-pool update with GPU timestamps.
  core::Json profile_train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance = false);

 private:
  std::string config_json() const;
  std::int64_t apply_loss_weights(const core::NdArray<float>& values);
  void drop_inference_decoder() { inference_decoder_.reset(); }

  const engine::Module* engine_;
  core::Json config_;
  std::optional<std::string> fallback_reason_;
  std::string device_;
  std::unique_ptr<engine::Trainer> trainer_;
  std::int64_t output_dim_ = 0;
  std::int64_t weight_count_ = 0;
  std::unique_ptr<engine::Decoder> inference_decoder_;
  std::string requested_device_;
  std::optional<core::NdArray<float>> loss_weights_;
};

}  // namespace qorv::encoder
