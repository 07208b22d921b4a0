// Native training of a chunk held in memory: the run set-up behind `fit`
// (option checks, batch and step plans, valid samples, loss weights, start
// banner) and the choice between training from persistent device pools and
// training from host batches, with the fall-back from the first to the
// second when the device path fails at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/training/training_schedule.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

// The run values of one in-memory training call.
struct InMemoryRun {
  std::string normalized_loss_type;
  std::int64_t requested_batch_size = 0;
  std::int64_t batch_size = 0;
  ValueArray values;                 // (P, K) as prepared, never copied
  std::int64_t mask_entries = 0;     // entries of the validity mask, valid or not
  // Flat indices of the valid samples, ascending. Indices count as 32-bit
  // (fused gather, indexed device pools) when the mask has at most
  // 2^32 - 1 entries.
  std::shared_ptr<const std::vector<std::int64_t>> valid_positions;
  bool positions_fit_u32 = true;
  std::int64_t valid_count = 0;
  core::NdArray<float> spatial_coords;  // (S, 2)
  core::NdArray<float> time_values;     // (T,)
  std::int64_t spatial_size = 0;
  InMemoryStepPlan plan;
  std::optional<double> rrmse_scale;
  std::string resident_setting;
};

// The in-memory road of fit: set-up, path choice, training. Hands the whole
// run to the streaming trainer when the compressor holds a streaming source.
bool fit_native(QORVCompressor& compressor, const FitOptions& options);

// The set-up alone (checks, plans, loss weights, banner lines); nullopt when
// no sample is valid (after the warning line).
std::optional<InMemoryRun> set_up_in_memory_run(QORVCompressor& compressor, const FitOptions& options);

// The flat indices of the true entries of `mask`, ascending.
std::vector<std::int64_t> valid_sample_positions(const core::NdArray<bool>& mask);

// Largest mask whose indices count as 32-bit.
inline constexpr std::int64_t kMaxU32Entries = 4294967295LL;

// --- persistent-pool path choice --------------------------------------------

struct ResidentPathInputs {
  std::string device;
  std::string resident_setting;  // trimmed, lower-cased
  std::int64_t storage_limit = 0;
  double limit_fraction = 0.75;
  double max_pool_mb = 1536;
  double persistent_max_mb = 8192;
  bool float16_targets = false;
  std::int64_t channels = 1;  // columns of the training values
  std::int64_t valid_count = 0;
  std::int64_t frame_count = 0;  // entries of the time table
  std::int64_t batch_size = 1;
  std::int64_t mask_entries = 0;
};

struct ResidentPathDecision {
  bool use_pools = false;
  bool rotate_pools = false;
  std::int64_t resident_capacity = 0;  // rounded to whole batches when below valid_count
  std::int64_t bytes_per_sample = 0;
  std::int64_t persistent_bytes = 0;
  std::optional<std::string> message;  // printed when the pool path is refused
};

// The device/switch test, the byte budgets and the decision table. The
// numbers come in already read; a non-finite byte limit is a ValueError.
ResidentPathDecision decide_resident_path(const ResidentPathInputs& in);

// PYQORV_NATIVE_RESIDENT_POOL trimmed and lower-cased (default "1"), and
// whether it switches the pool path off.
std::string resident_pool_setting();
bool resident_setting_disables(const std::string& setting);

// --- host-batch set-up helpers ------------------------------------------------

// float16 on "cuda" unless PYQORV_CUDA_STREAM_TARGET_DTYPE (trimmed,
// lower-cased, default "float16") is "float32", "f32", "off" or "0";
// float32 everywhere else.
ValueType stream_target_type(const std::string& device);

// "Native importance sampling: warmup=<w> steps, error^<alpha>, refresh=<r> steps"
std::string importance_banner(std::int64_t warmup_steps, double alpha, std::int64_t refresh_steps);
// Python's "%g" of a real: 6 significant digits, trailing zeros dropped.
std::string general_float(double x);

// Where the wall time of a host-batch run went, in seconds: what a
// benchmark reads to tell which stage a busy machine slows.
struct HostRunTimes {
  double set_up = 0.0;       // target mirror, buffer pairs, the producer's start
  double sampler = 0.0;      // importance samplers rebuilt by the loop
  double batch_wait = 0.0;   // the loop getting its next batch (waiting or making it)
  double steps = 0.0;        // the engine's training steps
  double bookkeeping = 0.0;  // rate, loss sums, progress, epoch ends
  double shut_down = 0.0;    // stopping and joining the producer
  std::int64_t batches_made_by_loop = 0;  // of all steps, batches the loop made itself
  double producer = 0.0;  // the producer thread making batches, beside the loop
};

// Trains the prepared run from host batches gathered by a producer thread;
// true when at least one step was taken. Joins the producer on every exit.
// `times`, when given, receives where the run's time went.
bool train_from_host_batches(QORVCompressor& compressor, const InMemoryRun& run, const FitOptions& options,
                             HostRunTimes* times = nullptr);

}  // namespace qorv::encoder
