// The arithmetic of one GPU training run.
#include "qorv/encoder/gpugrid/training_plan.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/int_math.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/batches/batch_planning.hpp"

namespace qorv::encoder::gpugrid {

namespace {

// Both counts are divided as doubles and the result is rounded up, so 2005 over 10 gives 201. The
// callers below keep the divisor at 1 or more.
std::int64_t ceil_quotient(double a, double b) { return static_cast<std::int64_t>(std::ceil(a / b)); }

double parse_real(const std::string& text, const char* name) {
  const std::optional<double> v = core::parse_py_float(text);
  // The message carries the rejected text in Python repr form and the setting's name, which serves
  // no other purpose here.
  if (!v) throw core::ValueError(fmt::format("could not convert string to float: {} ({})", core::repr_str(text), name));
  return *v;
}

// int() of a real: trunc, refusing what has no integer value.
std::int64_t trunc_int(double x) {
  // Both checks must come before the cast, because converting NaN or an infinity to an integer is
  // undefined behaviour in C++.
  if (std::isnan(x)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw core::ValueError("cannot convert float infinity to integer");
  return static_cast<std::int64_t>(std::trunc(x));
}

}  // namespace

std::int64_t s2sr_batch_size(const std::string& loss_type, std::int64_t batch_size, std::string* adjusted_line) {
  if (loss_type == "S2_SR" && batch_size % 4 != 0) {
    // A batch of 10 becomes 8, while 1 to 3 become 0. That is why the lower bound is tested after
    // the rounding and not before it.
    batch_size = core::floor_div(batch_size, std::int64_t{4}) * 4;
    if (adjusted_line) *adjusted_line = fmt::format("Warning: Batch size adjusted to {} for S2_SR mode.", batch_size);
  }
  // A batch of no samples would make every step budget a division by zero.
  if (batch_size < 1) throw core::ValueError(fmt::format("batch_size must be at least 1, got {}", batch_size));
  return batch_size;
}

std::int64_t cpu_device_batch_size(std::int64_t batch_size, std::int64_t num_valid, std::int64_t epochs,
                                   std::string* adjusted_line) {
  // Without samples or epochs there is no workload to derive a cap from, so the batch passes
  // through unchanged.
  if (num_valid <= 0 || epochs <= 0) return batch_size;
  // For 1,000,000 valid samples over 10 epochs this is ceil(10,000,000 / 2005) = 4988 rows, which
  // the next step brings down to 4096. Rounding down can only raise the number of steps.
  const std::int64_t raw = encoder::workload_rows_per_step(num_valid, epochs, kMinimumGpuSteps);
  // Below 256 rows a step's fixed costs dominate, so fewer would only add noise.
  const std::int64_t cap = std::max<std::int64_t>(encoder::floor_multiple(raw, 1024), kMinimumCpuBatch);
  // The cap only shrinks a batch. A batch of 128 stays 128 even though the cap is at least 256.
  if (cap >= batch_size) return batch_size;
  if (adjusted_line) {
    *adjusted_line = fmt::format("CPU batch size: {} (from {}; {} valid samples x {} epochs over {} steps).", cap,
                                 batch_size, num_valid, epochs, kMinimumGpuSteps);
  }
  return cap;
}

int cpu_training_threads(std::int64_t batch_size, int available) {
  // Integer division counts full shares only: 200,000 rows ask for 3 threads, and anything under
  // 65,536 asks for 0, which the clamp raises to 1.
  const std::int64_t wanted = batch_size / kCpuRowsPerThread;
  // std::clamp needs an upper bound no lower than the lower one, so an `available` of 0 or less is
  // first lifted to 1. The result then fits an int.
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, std::max(available, 1)));
}

// The numbers come from the constants that cpu_device_batch_size and cpu_training_threads use, so
// the text follows a change to them. The rounding to 1,024 is not mentioned in the line.
std::string cpu_sizing_line() {
  return fmt::format(
      "CPU sizing: batches of at most ceil(valid samples x epochs / {}) rows (at least {}), so each epoch shows every "
      "sample about once, and one thread per {} batch rows; GPU batch sizes apply on CUDA.",
      kMinimumGpuSteps, kMinimumCpuBatch, kCpuRowsPerThread);
}

// Builds the budget from pass to epoch to run, then adds the importance steps. With 100,000 valid
// samples, batch 4096 and 10 epochs, a pass is 25 steps, the minimum is 201 per epoch, so 9 passes
// give 225 steps per epoch and 2250 in all. A warm-up fraction of 0.1 and an extra fraction of
// 0.125 give 225 warm-up steps, trunc(2025 x 0.125) = 253 extra steps and 2503 optimizer steps.
StepBudget plan_steps(std::int64_t num_valid, std::int64_t batch_size, std::int64_t epochs, bool importance_sampling,
                      double imp_warmup_frac, const std::string& extra_frac_text) {
  if (batch_size < 1) throw core::ValueError(fmt::format("batch_size must be at least 1, got {}", batch_size));
  StepBudget b;
  // The floor of 1 holds even with no valid samples, and it keeps this value usable as the divisor
  // for the passes below.
  b.pass_steps_per_epoch = std::max<std::int64_t>(
      ceil_quotient(static_cast<double>(num_valid), static_cast<double>(batch_size)), 1);
  // From 1,000,000 valid samples up, an epoch is a single pass and minimum_steps_per_epoch stays
  // empty.
  if (num_valid < 1000000) {
    // Zero epochs count as one here just to keep the division defined; the total further down
    // still comes out as 0 steps.
    const std::int64_t minimum = std::max<std::int64_t>(
        ceil_quotient(static_cast<double>(kMinimumGpuSteps), static_cast<double>(std::max<std::int64_t>(epochs, 1))), 1);
    b.minimum_steps_per_epoch = minimum;
    // Rounded up to whole passes, so an epoch may overshoot the minimum but does not fall short of
    // it.
    b.passes_per_epoch = std::max<std::int64_t>(
        ceil_quotient(static_cast<double>(minimum), static_cast<double>(b.pass_steps_per_epoch)), 1);
  }
  b.es_steps_per_epoch = b.pass_steps_per_epoch * b.passes_per_epoch;
  b.steps = b.es_steps_per_epoch * epochs;

  // The text is parsed before the importance switch is looked at, so a non-number fails the plan
  // even with importance sampling off. A negative number is then replaced by 0 and accepted.
  double extra = parse_real(extra_frac_text, "PYQORV_IMPORTANCE_EXTRA_FRAC");
  if (!importance_sampling) extra = 0.0;
  // A NaN fraction compares false here and is refused further down by trunc_int.
  if (extra < 0.0) throw core::ValueError("PYQORV_IMPORTANCE_EXTRA_FRAC must be non-negative");
  b.importance_extra_frac = extra;
  b.imp_warmup_steps = trunc_int(static_cast<double>(b.steps) * imp_warmup_frac);
  // The inner maximum covers a warm-up fraction above 1, which would otherwise leave a negative
  // number of steps to scale.
  b.importance_extra_steps =
      trunc_int(static_cast<double>(std::max<std::int64_t>(b.steps - b.imp_warmup_steps, 0)) * extra);
  b.optimizer_steps = b.steps + b.importance_extra_steps;
  return b;
}

std::string total_steps_line(const StepBudget& b, std::int64_t batch_size) {
  return fmt::format("Total Steps: {} uniform + {} importance (Batch Size: {}, {} complete pass(es)/epoch)", b.steps,
                     b.importance_extra_steps, batch_size, b.passes_per_epoch);
}

std::string valid_pixels_line(std::int64_t num_valid, std::int64_t total_pixels) {
  const double ratio = static_cast<double>(num_valid) / static_cast<double>(total_pixels) * 100.0;
  return fmt::format("Valid Pixels: {} (Ratio: {}%)", num_valid, core::fixed(ratio, 2));
}

std::int64_t super_batch_size(std::int64_t batch_size) {
  // The floor of 4194304 applies to batches up to 83,886. Above it, a batch of 100,001 gives
  // 5,000,050, which the integer division below trims to 5,000,048.
  const std::int64_t size = std::max<std::int64_t>(batch_size * 50, 4194304);
  return size / 4 * 4;
}

double stream_cutoff_gb(const std::optional<std::string>& env_value, bool cuda_available,
                        const std::function<std::optional<std::int64_t>()>& total_device_bytes) {
  // A set value wins over the hardware and is used as given; the 2 GiB floor below does not apply
  // to it.
  if (env_value) return parse_real(*env_value, "PYQORV_STREAM_THRESHOLD_GB");
  if (!cuda_available) return 6.0;
  const std::optional<std::int64_t> total = total_device_bytes();
  if (!total) return 6.0;
  const double total_gb = static_cast<double>(*total) / 1073741824.0;
  // A 24 GiB device gives a cutoff of 12, and a 3 GiB device is raised from 1.5 to 2.
  return total_gb * 0.5 > 2.0 ? total_gb * 0.5 : 2.0;
}

std::string router_line(double cutoff_gb, std::int64_t data_size_bytes) {
  return fmt::format("  [router] in-memory cutoff {} GB  (this chunk {} GB)", core::fixed(cutoff_gb, 1),
                     core::fixed(static_cast<double>(data_size_bytes) / 1073741824.0, 2));
}

std::int64_t importance_peak_bytes(std::int64_t data_size_bytes, std::int64_t total_pixels,
                                   std::int64_t num_valid_pixels) {
  // Adds one byte per pixel, 16 bytes per valid pixel and a flat 1 GiB to the data. For 2 GiB of
  // data with 100 million pixels, half of them valid, that is 4,121,225,472 bytes, about 3.8 GiB.
  return data_size_bytes + total_pixels + num_valid_pixels * 16 + 1073741824;
}

std::string importance_route_line(std::int64_t est_peak, std::int64_t free_bytes) {
  // The free memory is printed at 90 % of its value while the estimate is printed in full: 10 GiB
  // free shows as 9.0.
  return fmt::format(
      "  [importance] Full-GPU footprint ~{} GB > {} GB free -> routing to streaming (per-pool importance, works at "
      "any size)",
      core::fixed(static_cast<double>(est_peak) / 1073741824.0, 1),
      core::fixed(static_cast<double>(free_bytes) * 0.9 / 1073741824.0, 1));
}

double cosine_lr(double lr0, double eta_min, std::int64_t t, std::int64_t t_max) {
  // The cosine runs from 1 at t = 0 to -1 at t = t_max, so the rate starts at lr0, passes the
  // midpoint of the two rates halfway and ends at eta_min. `t_max` must not be 0, and past t_max
  // the rate climbs again.
  return eta_min + (lr0 - eta_min) * (1.0 + std::cos(std::numbers::pi * static_cast<double>(t) /
                                                     static_cast<double>(t_max))) / 2.0;
}

bool close_epoch(EarlyStopState& s, const EarlyStopSettings& settings, std::int64_t epoch_idx, double mean_loss) {
  // The first closed epoch seeds the average with its own loss. After that, an average of 1.0 and
  // a loss of 0.5 with alpha 0.3 give 0.85. A NaN loss stays in the average from then on.
  s.ema = s.ema ? settings.ema_alpha * mean_loss + (1.0 - settings.ema_alpha) * *s.ema : mean_loss;
  if (epoch_idx >= settings.warmup_epochs) {
    // With a best of 1.0 and a relative delta of 0.005, the average must fall below 0.995 to
    // count. The initial infinite best lets a finite average through.
    if (*s.ema < s.best_loss * (1.0 - settings.min_delta_rel)) {
      s.best_loss = *s.ema;
      s.patience_counter = 0;
    } else {
      // A gain too small to count leaves best_loss as it is, so slow progress is still measured
      // against the old best and can add up to an improvement.
      s.patience_counter += 1;
      if (s.patience_counter >= settings.patience) {
        // completion_line reads this to tell an early stop from a full run.
        s.stopped_at = epoch_idx;
        return true;
      }
    }
  } else if (*s.ema < s.best_loss) {
    // During warm-up even the smallest drop lowers the best, and the patience counter is not
    // touched.
    s.best_loss = *s.ema;
  }
  return false;
}

std::string early_stop_banner(const EarlyStopSettings& s, std::int64_t es_steps_per_epoch) {
  return fmt::format(
      "Early stop ON: patience={} epochs, min_delta_rel={}, ema_alpha={}, warmup={} epochs (1 epoch = {} steps).",
      s.patience, core::float_repr(s.min_delta_rel), core::float_repr(s.ema_alpha), s.warmup_epochs,
      es_steps_per_epoch);
}

std::string early_stop_description(const std::string& label, std::int64_t epoch_idx, double ema) {
  return fmt::format("{}  [early stop @ epoch {} ema={:.3e}]", label, epoch_idx, ema);
}

std::string completion_line(bool early_stop, const EarlyStopState& state, std::int64_t epochs) {
  // Both tests are needed: a run with early stopping on that reached its last epoch has no
  // stopped_at and gets the plain text.
  if (early_stop && state.stopped_at) {
    return fmt::format("Training Done (early stopped at epoch {} of {}).", *state.stopped_at, epochs);
  }
  return "Training Done.";
}

std::string progress_postfix(double loss_total, double loss_main, double current_lr,
                             const std::optional<double>& rrmse_scale) {
  if (!rrmse_scale) return fmt::format("loss={:.2e}, mse={:.2e}, lr={:.2e}", loss_total, loss_main, current_lr);
  double r = loss_main * *rrmse_scale;
  // A negative product would make the square root NaN, so it is cut to 0. Otherwise a main loss of
  // 0.0004 with scale 1 prints as 2.00%.
  if (0.0 > r) r = 0.0;
  return fmt::format("loss={:.2e}, rrmse={:.2f}%", loss_main, std::sqrt(r) * 100.0);
}

std::string start_report(std::int64_t epochs, double lr, const std::optional<double>& lr_hash, bool two_groups,
                         const std::string& device) {
  // Two groups without a hash rate fall through to the single-rate text.
  if (two_groups && lr_hash) {
    return fmt::format("Training Start: epochs={}, LR_hash={} / LR_mlp={} (Device: {})", epochs,
                       core::float_repr(*lr_hash), core::float_repr(lr), device);
  }
  return fmt::format("Training Start: epochs={}, LR={} (Device: {})", epochs, core::float_repr(lr), device);
}

std::string percent(double fraction, int decimals) { return core::fixed(fraction * 100.0, decimals) + "%"; }

}  // namespace qorv::encoder::gpugrid
