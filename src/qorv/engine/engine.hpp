// The native engine's object model: the abstract trainer and decoder that
// every device implementation offers, and the engine module that creates them
// by class name. The wrappers of the encoder and reader bind to a `Module`;
// the built-in one (`native_module()`) serves the CPU and reports the GPU
// classes as unable to serve on this build, and the host-emulated GPU double
// (emulated_gpu.hpp) stands in for a GPU engine in tests.
//
// Arrays cross this interface as flat spans: coordinates are N rows of
// (x, y, t) float32 (3 N values), targets and outputs N rows of
// `output_dim()` float32 values, weights one flat float32 vector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv::engine {

// The engine is compiled into the library, so it is always present.
inline constexpr bool HAS_NATIVE = true;

// Operations that an engine trainer may lack. The wrappers ask `has()` before
// calling one; calling an absent operation throws core::NotImplementedError
// "'<class>' object has no attribute '<name>'".
enum class TrainerOp {
  TrainStepStreaming,
  TrainStepStreamingF16,
  SetLossWeights,
  Forward,
  UploadTrainingPool,
  ClearTrainingPools,
  SelectTrainingPool,
  AppendIndexedTrainingPool,
  UpdateTrainingPoolCdf,
  SetTrainingPoolImportanceAlpha,
  RefreshTrainingPoolCdf,
  TrainStepFromPool,
  TrainStepFromPoolAsync,
  TrainStepFromPoolRange,
  TrainStepFromPoolRangeAsync,
  ProfileTrainStep,
  ProfileTrainStepFromPool,
  AdapterName,
};

enum class DecoderOp {
  AdapterName,
  LoadCompactWeights,
  ForwardArea,
};

// The attribute name of an operation ("train_step_streaming", ...), used in
// missing-attribute messages.
const char* op_name(TrainerOp op);
const char* op_name(DecoderOp op);

class Trainer {
 public:
  virtual ~Trainer() = default;

  // Engine class name ("NativeTrainer", "NativeWgpuTrainer", ...).
  virtual const char* class_name() const = 0;
  virtual bool has(TrainerOp op) const = 0;

  // Required facts.
  virtual std::int64_t output_dim() const = 0;
  virtual std::int64_t weight_count() const = 0;
  // Optimizer steps taken since construction or the last weight (re)set.
  virtual std::int64_t step() const = 0;

  // Optional facts: std::nullopt when this trainer does not report them (the
  // wrappers then use their documented defaults).
  virtual std::optional<std::int64_t> weight_buffer_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> storage_limit_bytes() const { return std::nullopt; }
  virtual std::optional<std::int64_t> training_scratch_bytes_per_query() const { return std::nullopt; }
  virtual std::optional<bool> cooperative_matrix_enabled() const { return std::nullopt; }
  virtual std::optional<bool> fused_mlp_enabled() const { return std::nullopt; }
  virtual std::optional<std::int64_t> fused_mlp_min_batch() const { return std::nullopt; }
  virtual std::optional<std::int64_t> resident_training_pool_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> resident_training_pool_total() const { return std::nullopt; }
  // Optional (TrainerOp::AdapterName).
  virtual std::string adapter_name() const;

  // Weights: a copy of the flat vector; seeding (deterministic per seed);
  // loading (exactly weight_count() values, else ValueError). Both return the
  // number of values set and reset the optimizer state and step().
  virtual std::vector<float> weights() const = 0;
  virtual std::int64_t initialize_weights(std::int64_t seed) = 0;
  virtual std::int64_t load_weights(std::span<const float> weights) = 0;

  // One Adam step on the batch; returns the batch loss before the update.
  virtual double train_step(std::span<const float> coords, std::span<const float> targets,
                            double learning_rate) = 0;
  // Optional: asynchronous host-batch steps; nullopt unless read_loss.
  virtual std::optional<double> train_step_streaming(std::span<const float> coords,
                                                     std::span<const float> targets,
                                                     double learning_rate, bool read_loss);
  // Optional: targets as float16 pairs packed in 32-bit words (value 2k low).
  virtual std::optional<double> train_step_streaming_f16(std::span<const float> coords,
                                                         std::span<const std::uint32_t> target_words,
                                                         double learning_rate, bool read_loss);
  // Optional: per-output loss weights (output_dim() values); returns the count.
  virtual std::int64_t set_loss_weights(std::span<const float> weights);
  // Loss without update, and loss plus the flat gradient (weight_count()
  // values, the layout of weights()).
  virtual double mse_loss(std::span<const float> coords, std::span<const float> targets) = 0;
  virtual std::pair<double, std::vector<float>> loss_and_gradients(std::span<const float> coords,
                                                                   std::span<const float> targets) = 0;
  // Optional: the field at the coordinates with the current weights.
  virtual std::vector<float> forward(std::span<const float> coords);

  // Resident training pools (optional; GPU trainers).
  virtual std::int64_t upload_training_pool(std::span<const float> coords, std::span<const float> targets);
  virtual void clear_training_pools();
  virtual std::int64_t select_training_pool(std::int64_t index);
  virtual std::int64_t append_indexed_training_pool(std::span<const std::uint32_t> global_indices,
                                                    std::span<const std::uint32_t> target_words,
                                                    bool targets_f16, std::span<const float> time_values,
                                                    std::int64_t spatial_size, std::int64_t grid_width);
  virtual std::int64_t update_training_pool_cdf(std::span<const float> cdf);
  virtual void set_training_pool_importance_alpha(double alpha);
  virtual std::int64_t refresh_training_pool_cdf();
  virtual double train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance);
  virtual void train_step_from_pool_async(std::int64_t batch_size, double learning_rate, bool importance);
  virtual double train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                            double learning_rate);
  virtual void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride,
                                                std::int64_t batch_size, double learning_rate);

  // Profiling (optional): twelve numbers, loss first, then the phase times in
  // milliseconds in the order the trainer wrapper names them.
  virtual std::vector<double> profile_train_step(std::span<const float> coords, std::span<const float> targets,
                                                 double learning_rate);
  virtual std::vector<double> profile_train_step_from_pool(std::int64_t batch_size, double learning_rate,
                                                           bool importance);

 protected:
  [[noreturn]] void missing(TrainerOp op) const;
};

class Decoder {
 public:
  virtual ~Decoder() = default;

  virtual const char* class_name() const = 0;
  virtual bool has(DecoderOp op) const = 0;

  virtual std::int64_t output_dim() const = 0;
  // Width of the decoder network's input before padding (spatial plus
  // temporal features).
  virtual std::int64_t decoder_in_dim() const = 0;

  // Optional facts (nullopt: not reported).
  virtual std::optional<bool> fused_decode_enabled() const { return std::nullopt; }
  virtual std::optional<std::int64_t> fused_decode_min_batch() const { return std::nullopt; }
  virtual std::optional<bool> cooperative_decode_enabled() const { return std::nullopt; }
  virtual std::optional<std::int64_t> weight_buffer_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> cache_allocation_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> area_query_limit() const { return std::nullopt; }
  // Optional (DecoderOp::AdapterName).
  virtual std::string adapter_name() const;

  // Exactly the model's weight count, else ValueError; returns the count.
  virtual std::int64_t load_weights(std::span<const float> weights) = 0;
  // Optional: encoded weights plus the five-word-per-segment recipe.
  virtual std::int64_t load_compact_weights(std::span<const std::uint8_t> raw,
                                            std::span<const std::uint32_t> recipe);

  // N x output_dim() values for N coordinate rows. Queries before any weight
  // load raise RuntimeError.
  virtual std::vector<float> forward(std::span<const float> coords) = 0;
  // Cell k of a grid `width` cells wide at column off_c + k % width and row
  // off_r + k / width of a divW x divH cell grid, evaluated at its centre:
  // x = float((col + 0.5) / divW), y = float((row + 0.5) / divH) (division in
  // double, rounded once), t = float(t_val); n rows of output_dim() values,
  // bit-identical to forward() on the same coordinates.
  virtual std::vector<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                            std::int64_t width, std::int64_t n, double t_val) = 0;
  // Optional GPU area reduction.
  virtual std::vector<float> forward_area(std::span<const float> coords, std::span<const std::uint32_t> layout,
                                          std::span<const float> areas, std::span<const float> corrections);

 protected:
  [[noreturn]] void missing(DecoderOp op) const;
};

// Fused host batch gather (see batch_gather.hpp for the concrete class).
class BatchGather;

// Result of the one-pixel residual filter `native_residual_filter_1x1`
// (residual_filter.hpp): the outliers of a batch and its per-band error sums,
// the quantities the per-band residual path computes for the same batch.
struct ResidualFilterResult {
  std::vector<std::int64_t> batch_indices;  // indices[i] * C + c per outlier, row-major (row, band)
  std::vector<float> batch_values;          // the difference of each outlier
  std::vector<double> model_sse, model_sae, model_max;           // C entries each
  std::vector<double> residual_sse, residual_sae, residual_max;  // C entries each
};

// An engine module: creates trainers and decoders by class name from the
// model configuration JSON text and offers the optional module functions.
class Module {
 public:
  virtual ~Module() = default;

  // Class names: trainers "NativeTrainer", "NativeWgpuTrainer",
  // "NativeCudaTrainer"; decoders "NativeDecoder", "NativeWgpuDecoder",
  // "NativeCudaDecoder"; "NativeBatchGather".
  virtual bool has_class(std::string_view name) const = 0;
  // RuntimeError when the module has no such class (callers test has_class
  // first); otherwise whatever the class's construction raises.
  virtual std::unique_ptr<Trainer> new_trainer(std::string_view class_name, const std::string& config_json) const = 0;
  virtual std::unique_ptr<Decoder> new_decoder(std::string_view class_name, const std::string& config_json) const = 0;
  virtual std::unique_ptr<BatchGather> new_batch_gather(std::int64_t workers) const;

  // Optional module function: JSON text of the adapter list; nullopt when the
  // module has no such function.
  virtual std::optional<std::string> wgpu_adapters_json() const { return std::nullopt; }
  // Optional module function `native_residual_filter_1x1`.
  virtual bool has_residual_filter() const { return false; }
  virtual ResidualFilterResult residual_filter_1x1(std::span<const std::int64_t> indices,
                                                   std::span<const float> differences,
                                                   std::span<const float> thresholds) const;
};

// The engine built into this library: CPU trainer and decoder, batch gather
// and residual filter; the WGPU and CUDA classes exist but raise RuntimeError
// naming what is missing when constructed; the adapter list names the CPU
// engine as the one adapter.
const Module& native_module();

// Threads used by the engine's parallel loops: 0 (the default) means all
// OpenMP threads. Results never depend on it.
void set_thread_count(int threads);
int thread_count();

}  // namespace qorv::engine
