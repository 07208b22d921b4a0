// The arithmetic every native training loop shares: the cosine learning
// rate, the loss read-back cadence, EMA early stopping, coprime strides for
// strided sweeps (with 128-bit index arithmetic) and the step plans of the
// in-memory and streaming runs.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "qorv/core/int_math.hpp"

namespace qorv::encoder {

// The generator behind every training draw (seeded per run or per thread).
using TrainingRng = std::mt19937_64;

// A uniform integer in [low, high); high > low.
std::int64_t draw_below(TrainingRng& rng, std::int64_t low, std::int64_t high);

// Floor of the cosine schedule: the smaller of lr and 1e-4.
double cosine_eta_min(double lr);
// Rate before the step that follows `completed_steps` finished steps, over
// a horizon of `total_steps` (at least 1 is used).
double cosine_learning_rate(double lr, double eta_min, std::int64_t completed_steps, std::int64_t total_steps);

// A step reads its loss back when its 1-based number is a multiple of 100 or
// of the reporting period, or is the run's last step.
bool is_loss_read_step(std::int64_t next_step, std::int64_t reporting_steps, std::int64_t total_steps);

// EMA early stopping over reporting epochs. The first epoch mean starts the
// average; an epoch improves when the average falls strictly below
// best * (1 - min_delta_rel); from the (1-based) warm-up epoch on, every
// other epoch adds to the patience count.
struct EarlyStopSettings {
  bool enabled = true;
  std::int64_t patience = 10;
  double min_delta_rel = 1e-4;
  std::int64_t warmup_epochs = 5;
  double ema_alpha = 0.3;
};

class EmaEarlyStopper {
 public:
  explicit EmaEarlyStopper(EarlyStopSettings settings) : settings_(settings) {}
  // Folds in the mean loss of 1-based reporting epoch `epoch`; true when
  // training must stop. Does nothing when stopping is off.
  bool end_epoch(double mean_loss, std::int64_t epoch);

  std::optional<double> ema() const { return ema_; }
  double best() const { return best_; }
  std::int64_t patience() const { return patience_; }

 private:
  EarlyStopSettings settings_;
  std::optional<double> ema_;
  double best_ = std::numeric_limits<double>::infinity();
  std::int64_t patience_ = 0;
};

// 1 for count <= 2 (no draw); otherwise a draw from [max(1, count / 4),
// count) raised until coprime with count.
std::int64_t random_stride(TrainingRng& rng, std::int64_t count);

// (offset + k * stride) mod count, computed exactly: the product is formed
// in 128 bits, so a sweep stays a permutation even when k * stride passes
// 2^64. count > 0.
std::uint64_t strided_index(std::uint64_t offset, std::uint64_t k, std::uint64_t stride, std::uint64_t count);

// Step plan of an in-memory run.
struct InMemoryStepPlan {
  std::int64_t sampling_steps_per_pass = 1;
  std::int64_t total_steps = 0;
  std::int64_t reporting_steps_per_epoch = 1;
};
InMemoryStepPlan plan_in_memory_steps(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs);

// Step plan of a streaming run.
struct StreamingStepPlan {
  std::int64_t steps_per_epoch = 1;
  std::int64_t total_steps = 0;
  std::int64_t reporting_steps = 1;
  std::int64_t warmup_steps = 0;
};
StreamingStepPlan plan_streaming_steps(std::int64_t total_pixels, std::int64_t batch_size, std::int64_t epochs,
                                       double imp_warmup_frac);

// The fewest optimizer steps any native run plans.
inline constexpr std::int64_t kMinimumTrainingSteps = 2005;

// Progress-bar trailing fields: "loss" (".2e") then "rrmse" (".2f" and "%")
// with a scale, or "lr" (".2e") without.
std::string training_postfix(double loss, std::optional<double> rrmse_scale, double current_lr);

using core::ceil_div;

}  // namespace qorv::encoder
