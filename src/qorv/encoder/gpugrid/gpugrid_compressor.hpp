// The GPU compressor ("tcnn_cuda"): the compressor of the native module with
// a hash-grid network trained through LibTorch. Loading is the native
// compressor's; preparation adds the planar and spherical coordinate modes
// and its own block layout; the network is a HashField (or its LibTorch twin
// for another training backend) with hash and network parameters in two Adam
// groups; fit trains in memory or from a
// threaded super-batch producer; saving writes the same sections, evaluated
// through the weights as stored.
//
// The class is implemented across several files, one concept each:
//   gpugrid_compressor_torch.cpp   construction, registration, model build
//   training_data_torch.cpp        preparation and coordinate cache
//   block_layout_torch.cpp         the block reshape (RAM or a private file)
//   losses_torch.cpp, samplers_torch.cpp, fit_torch.cpp    training
//   artefacts_torch.cpp            residuals, metrics and the save path
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/gpugrid/device_services.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#include "qorv/models/HashNetwork.hpp"

namespace qorv::encoder::gpugrid {

// Options of fit_tcnn, with this trainer's defaults.
struct FitOptions {
  std::int64_t epochs = 100;
  std::int64_t batch_size = 524288;
  double lr = 0.01;
  std::optional<double> lr_hash;
  std::string loss_type = "MSE";
  bool force_zero_training = false;
  bool early_stop = false;
  std::int64_t early_stop_patience = 8;
  double early_stop_min_delta_rel = 0.005;
  std::int64_t early_stop_warmup_epochs = 20;
  double early_stop_ema_alpha = 0.3;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.5;
  double imp_alpha = 1.0;
  double imp_refresh_epochs = 3;
};

class QORVCompressor : public encoder::QORVCompressor {
 public:
  // What make_compressor() builds for "tcnn_cuda": resolves the train mode
  // first (ValueError, then ImportError without tiny-cuda-nn, then
  // RuntimeError without CUDA), before anything is set or printed.
  explicit QORVCompressor(const CompressorOptions& options = {.train_mode = "tcnn_cuda"});

  // Trains on `device` (e.g. "cpu") with the LibTorch network, without the
  // train-mode checks; `reason` records why this device was chosen.
  QORVCompressor(const CompressorOptions& options, const std::string& device, std::string reason,
                 std::shared_ptr<DeviceServices> services = nullptr);
  ~QORVCompressor() override;

  // --- preparation and model build ---
  void prepare_training_data_optimized(const PrepareOptions& options = {}) override;
  // "_apply_block_reshape": the cube as one sample of bh*bw pixels per block.
  void apply_block_reshape(std::pair<std::int64_t, std::int64_t> block_size);
  // Builds the HashField, or the HashFieldTorch when `train_backend` is not
  // "tcnn" (returns no native trainer).
  std::shared_ptr<NativeTrainer> build_qorv_model(const ModelOptions& options) override;
  // (hash_params, mlp_params) of the network; both empty before a build.
  std::pair<std::vector<torch::Tensor>, std::vector<torch::Tensor>> split_optimizer_params();
  // A component's `params` tensor, or all its parameters.
  static std::vector<torch::Tensor> trainable_params(torch::nn::Module& module);

  // Per valid position: the model's mean squared error over the finite
  // targets, clamped at 0, to the power alpha, plus 1e-8.
  torch::Tensor importance_weights(const torch::Tensor& valid_pos, const torch::Tensor& values,
                                   const torch::Tensor& xyz, const torch::Tensor& time_lut, std::int64_t spatial_size,
                                   std::int64_t batch, double alpha);

  // --- training ---
  // True when training ran, false when there is no valid sample.
  bool fit_tcnn(const FitOptions& options = {});
  // The native options mapped onto fit_tcnn (for callers of the base class).
  bool fit(const encoder::FitOptions& options) override;

  // --- residuals, metrics, saving ---
  OutlierTrack compute_residuals(const ResidualOptions& options = {}) override;
  std::optional<core::Json> compute_quality_metrics(const QualityMetricsOptions& options = {}) override;
  // A streamed cube has no values in memory to decode against: its sampled
  // metrics stand in (none), unchecked.
  std::optional<core::Json> check_decoded_values() override;
  ChunkArtifacts build_v09_artifacts(const SaveOptions& options) override;

  // The field of the trained network on host coordinates (rows, D + 1).
  core::NdArray<float> torch_forward(const core::NdArray<float>& coords);

  // --- state ---
  std::shared_ptr<models::HashNetworkImpl> torch_model;  // "model"
  std::string device_reason;                            // why `device` was chosen
  std::shared_ptr<DeviceServices> services;
  std::optional<std::string> block_file_path;  // "_block_mmap_path" while a file backs cpu_values
  std::int64_t trained_uniform_steps = 0;      // uniform steps the last fit took

  // Streaming pool (left on the compressor between fits).
  ValueArray streaming_pool_data;
  std::vector<std::int64_t> streaming_pool_time_indices;
  std::int64_t streaming_pool_uses = 0;

  torch::Device torch_device() const;
  const models::HashNetworkImpl& network() const;
  models::HashNetworkImpl& network();

 private:
  void init_state(const CompressorOptions& options);
};

}  // namespace qorv::encoder::gpugrid
