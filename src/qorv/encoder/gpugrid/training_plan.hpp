// The arithmetic of one GPU training run, kept apart from the tensors: the
// step budget, the importance budget, the super-batch size, the in-memory
// or streaming decision, the cosine learning rate, the EMA early-stopping
// rule and the texts the run prints.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace qorv::encoder::gpugrid {

// The batch size after the "S2_SR" rule (rounded down to a multiple of 4);
// `adjusted_line` receives the warning when it changed. ValueError when the
// batch would be smaller than 1.
std::int64_t s2sr_batch_size(const std::string& loss_type, std::int64_t batch_size, std::string* adjusted_line);

// Sizing on the CPU device, where a step costs in proportion to its rows:
// the batch shrinks to the workload cap, ceil(valid samples x epochs / 2005)
// brought down to a multiple of 1,024 and at least 256, so the budget's
// 2005 or more steps show every valid sample about once per epoch (the
// native engine's workload rule) instead of the whole cube on every step. A
// batch already at or below the cap stays; `adjusted_line` then stays
// untouched.
inline constexpr std::int64_t kMinimumGpuSteps = 2005;
inline constexpr std::int64_t kMinimumCpuBatch = 256;
std::int64_t cpu_device_batch_size(std::int64_t batch_size, std::int64_t num_valid, std::int64_t epochs,
                                   std::string* adjusted_line);
// LibTorch threads of a training step on the CPU device: one per 65,536
// batch rows, at least one, at most `available`. Smaller steps finish
// sooner on one thread than spread over several; on a busy machine the
// hand-over alone can cost more than the step.
inline constexpr std::int64_t kCpuRowsPerThread = 65536;
int cpu_training_threads(std::int64_t batch_size, int available);
// Said once with the device line when training runs on the CPU.
std::string cpu_sizing_line();

struct StepBudget {
  std::int64_t pass_steps_per_epoch = 1;
  std::optional<std::int64_t> minimum_steps_per_epoch;
  std::int64_t passes_per_epoch = 1;
  std::int64_t es_steps_per_epoch = 1;
  std::int64_t steps = 0;
  double importance_extra_frac = 0.0;
  std::int64_t imp_warmup_steps = 0;
  std::int64_t importance_extra_steps = 0;
  std::int64_t optimizer_steps = 0;
};

// Uniform and importance step counts. `extra_frac_text` is the text of
// PYQORV_IMPORTANCE_EXTRA_FRAC ("0.125" when unset); ValueError when it is
// not a number, or negative with importance sampling on.
StepBudget plan_steps(std::int64_t num_valid_pixels, std::int64_t batch_size, std::int64_t epochs,
                      bool importance_sampling, double imp_warmup_frac, const std::string& extra_frac_text);

// "Total Steps: ..." line of a budget.
std::string total_steps_line(const StepBudget& b, std::int64_t batch_size);
// "Valid Pixels: n (Ratio: 50.00%)".
std::string valid_pixels_line(std::int64_t num_valid, std::int64_t total_pixels);

// max(50 * batch, 4194304), rounded down to a multiple of 4.
std::int64_t super_batch_size(std::int64_t batch_size);

// The in-memory cutoff in GiB: PYQORV_STREAM_THRESHOLD_GB when set (ValueError
// when not a number), else half the device's memory (at least 2) with CUDA,
// else 6, also when the device's memory is unknown. `total_device_bytes` is
// asked only when needed.
double stream_cutoff_gb(const std::optional<std::string>& env_value, bool cuda_available,
                        const std::function<std::optional<std::int64_t>()>& total_device_bytes);
std::string router_line(double cutoff_gb, std::int64_t data_size_bytes);

// Estimated device bytes of in-memory training with importance weights.
std::int64_t importance_peak_bytes(std::int64_t data_size_bytes, std::int64_t total_pixels,
                                   std::int64_t num_valid_pixels);
std::string importance_route_line(std::int64_t est_peak, std::int64_t free_bytes);

// lr after t of t_max schedule steps, from lr0 down to eta_min.
double cosine_lr(double lr0, double eta_min, std::int64_t t, std::int64_t t_max);

struct EarlyStopSettings {
  std::int64_t patience = 8;
  double min_delta_rel = 0.005;
  std::int64_t warmup_epochs = 20;
  double ema_alpha = 0.3;
};

// The EMA rule's state between epochs; the per-epoch loss sum lives with the
// tensors.
struct EarlyStopState {
  std::optional<double> ema;
  double best_loss = std::numeric_limits<double>::infinity();
  std::int64_t patience_counter = 0;
  std::optional<std::int64_t> stopped_at;
};

// Closes epoch `epoch_idx` with its mean loss; true when training stops.
bool close_epoch(EarlyStopState& state, const EarlyStopSettings& settings, std::int64_t epoch_idx, double mean_loss);

std::string early_stop_banner(const EarlyStopSettings& s, std::int64_t es_steps_per_epoch);
// "Training (In-Memory)  [early stop @ epoch 27 ema=1.234e-03]".
std::string early_stop_description(const std::string& label, std::int64_t epoch_idx, double ema);
std::string completion_line(bool early_stop, const EarlyStopState& state, std::int64_t epochs);

// The progress bar's postfix: "loss=..., mse=..., lr=..." or, with the
// band-wise relative loss, "loss=..., rrmse=...%".
std::string progress_postfix(double loss_total, double loss_main, double current_lr,
                             const std::optional<double>& rrmse_scale);

// "Training Start: ..." for one or two parameter groups.
std::string start_report(std::int64_t epochs, double lr, const std::optional<double>& lr_hash, bool two_groups,
                         const std::string& device);

// Python's "{:.0%}" and "{:.1%}".
std::string percent(double fraction, int decimals);

}  // namespace qorv::encoder::gpugrid
