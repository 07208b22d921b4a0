// Shared arithmetic of the native training loops.
#include "qorv/encoder/training/training_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

namespace {

// a * b for non-negative counts, held at INT64_MAX instead of wrapping: a
// plan that large can never run anyway.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  // Two 64-bit factors always fit in 128 bits, so the comparison sees the exact product; a 64-bit
  // multiply would already have overflowed, which is undefined for signed types.
  const __int128 p = static_cast<__int128>(a) * b;
  return p > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                      : static_cast<std::int64_t>(p);
}

}  // namespace

std::int64_t draw_below(TrainingRng& rng, std::int64_t low, std::int64_t high) {
  if (high <= low) throw core::ValueError(fmt::format("empty range for randrange({}, {})", low, high));
  // The distribution includes both of its bounds, hence high - 1; the check above keeps it from
  // getting an inverted range, which is undefined.
  return std::uniform_int_distribution<std::int64_t>(low, high - 1)(rng);
}

// An lr at or below 1e-4 is its own floor, which makes the schedule constant.
double cosine_eta_min(double lr) { return std::min(lr, 1e-4); }

double cosine_learning_rate(double lr, double eta_min, std::int64_t completed_steps, std::int64_t total_steps) {
  const double progress =
      static_cast<double>(completed_steps) / static_cast<double>(std::max<std::int64_t>(total_steps, 1));
  // Starts at lr, ends at eta_min and passes their mean halfway: lr 1e-2 with eta_min 1e-4 gives
  // 5.05e-3 there. Beyond total_steps the cosine would climb again.
  return eta_min + ((lr - eta_min) * (1.0 + std::cos(std::numbers::pi * progress))) * 0.5;
}

bool is_loss_read_step(std::int64_t next_step, std::int64_t reporting_steps, std::int64_t total_steps) {
  return next_step % 100 == 0 || (reporting_steps > 0 && next_step % reporting_steps == 0) ||
         next_step == total_steps;
}

bool EmaEarlyStopper::end_epoch(double mean_loss, std::int64_t epoch) {
  if (!settings_.enabled) return false;
  if (!ema_) {
    ema_ = mean_loss;
  } else {
    // With ema_alpha 0.3, an average of 1.0 and a new mean of 0.5 give 0.85. Once NaN, the average
    // stays NaN.
    ema_ = settings_.ema_alpha * mean_loss + (1.0 - settings_.ema_alpha) * *ema_;
  }
  // A NaN average compares false here and so never counts as improving.
  if (*ema_ < best_ * (1.0 - settings_.min_delta_rel)) {
    best_ = *ema_;
    patience_ = 0;
    return false;
  }
  // Improvements are tracked during warm-up too, only the counting waits. With warm-up 5 and
  // patience 10, a run that last improved in epoch 1 stops at epoch 14.
  if (epoch >= settings_.warmup_epochs) {
    patience_ += 1;
    if (patience_ >= settings_.patience) return true;
  }
  return false;
}

std::int64_t random_stride(TrainingRng& rng, std::int64_t count) {
  if (count <= 2) return 1;
  // The search ends below count, since count - 1 is always coprime with count: for count 12, a
  // draw of 8 moves past 9 and 10 to 11.
  std::int64_t stride = draw_below(rng, std::max<std::int64_t>(1, count / 4), count);
  while (std::gcd(stride, count) != 1) ++stride;
  return stride;
}

std::uint64_t strided_index(std::uint64_t offset, std::uint64_t k, std::uint64_t stride, std::uint64_t count) {
  const unsigned __int128 value = static_cast<unsigned __int128>(k) * stride + offset;
  return static_cast<std::uint64_t>(value % count);
}

InMemoryStepPlan plan_in_memory_steps(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs) {
  InMemoryStepPlan plan;
  plan.sampling_steps_per_pass = std::max<std::int64_t>(1, ceil_div(valid_count, batch_size));
  plan.total_steps = std::max(kMinimumTrainingSteps, saturating_mul(plan.sampling_steps_per_pass, epochs));
  // Derived from the raised total: 10 steps per pass over 3 epochs plans 2005 steps, not 30, and
  // reports every 668.
  plan.reporting_steps_per_epoch = std::max<std::int64_t>(1, plan.total_steps / std::max<std::int64_t>(1, epochs));
  return plan;
}

StreamingStepPlan plan_streaming_steps(std::int64_t total_pixels, std::int64_t batch_size, std::int64_t epochs,
                                       double imp_warmup_frac) {
  StreamingStepPlan plan;
  plan.steps_per_epoch = std::max<std::int64_t>(1, ceil_div(total_pixels, batch_size));
  plan.total_steps = std::max(kMinimumTrainingSteps, saturating_mul(plan.steps_per_epoch, epochs));
  plan.reporting_steps = std::max<std::int64_t>(1, plan.total_steps / std::max<std::int64_t>(1, epochs));
  plan.warmup_steps = static_cast<std::int64_t>(static_cast<double>(plan.total_steps) * imp_warmup_frac);
  return plan;
}

std::string training_postfix(double loss, std::optional<double> rrmse_scale, double current_lr) {
  if (rrmse_scale) {
    // A negative product is lifted to zero before the root, while a NaN loss passes through
    // std::max and stays visible.
    const double rrmse = 100.0 * std::sqrt(std::max(loss * *rrmse_scale, 0.0));
    return fmt::format("loss={:.2e}, rrmse={:.2f}%", loss, rrmse);
  }
  return fmt::format("loss={:.2e}, lr={:.2e}", loss, current_lr);
}

}  // namespace qorv::encoder
