// The plan of a persistent-pool run: shards, passes, steps and banners.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/batches/batch_planning.hpp"
#include "qorv/encoder/training/native_env.hpp"
#include "qorv/encoder/training/persistent_pool.hpp"

namespace qorv::encoder {

namespace {

// math.ceil of a real: non-finite values cannot become a step count.
std::int64_t ceil_to_int(double x) {
  // The cast below is undefined for NaN and infinity, so both are refused first.
  if (std::isnan(x)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw core::ValueError("cannot convert float infinity to integer");
  return static_cast<std::int64_t>(std::ceil(x));
}

}  // namespace

// Rounds up twice, to whole batches and then to whole correction steps, so a non-empty pool gets
// at least one step whenever the fraction is positive. With 10,000 samples, batches of 4,096 and a
// fraction of 0.125: 3 uniform steps, 0.375 of that, 1 correction step.
std::int64_t PersistentPoolPlan::correction_steps(std::int64_t count) const {
  if (importance_extra_frac <= 0.0) return 0;
  const std::int64_t uniform = ceil_div(count, batch_size);
  return ceil_to_int(static_cast<double>(uniform) * importance_extra_frac);
}

PersistentPoolPlan plan_persistent_pools(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs,
                                         std::int64_t resident_capacity, bool importance_sampling,
                                         double imp_warmup_frac, std::int64_t pool_bytes_per_sample) {
  PersistentPoolPlan p;
  p.valid_count = valid_count;
  p.batch_size = batch_size;
  p.epochs = epochs;
  p.resident_capacity = std::min(resident_capacity, valid_count);
  // Also reached with no valid samples, because the minimum above then gives 0. The pool loop
  // below needs a capacity of at least 1 to come to an end.
  if (p.resident_capacity < 1) throw core::ValueError("resident_capacity must be positive");
  p.pass_steps = std::max<std::int64_t>(1, ceil_div(valid_count, batch_size));
  if (valid_count < 1000000) {
    const std::int64_t m = std::max<std::int64_t>(1, epochs);
    // Small sets repeat whole passes until an epoch reaches its share of the minimum step count.
    // If that share is 100 steps and one pass has 30, the epoch gets 4 passes and 120 uniform
    // steps.
    p.minimum_steps_per_epoch = std::max<std::int64_t>(1, ceil_div(kMinimumTrainingSteps, m));
    p.passes_per_epoch = std::max<std::int64_t>(1, ceil_div(*p.minimum_steps_per_epoch, p.pass_steps));
  } else {
    p.passes_per_epoch = 1;
  }
  p.uniform_steps_per_epoch = p.pass_steps * p.passes_per_epoch;
  // A part of an epoch counts as a whole warmup epoch: 25 epochs at 0.1 give 2.5, so 3. The clamp
  // keeps the active epochs below from going negative.
  p.warmup_epochs = std::clamp<std::int64_t>(ceil_to_int(static_cast<double>(epochs) * imp_warmup_frac), 0, epochs);

  p.importance_extra_frac = detail::env_float_or("PYQORV_IMPORTANCE_EXTRA_FRAC", "0.125");
  // Cleared before the sign test, which is why a negative setting passes when importance sampling
  // is off.
  if (!importance_sampling) p.importance_extra_frac = 0.0;
  if (p.importance_extra_frac < 0.0) throw core::ValueError("PYQORV_IMPORTANCE_EXTRA_FRAC must be non-negative");

  // Cuts the dealt order into consecutive ranges without gaps; the last may be shorter. 10 samples
  // at capacity 4 give offsets 0, 4, 8 and sizes 4, 4, 2.
  for (std::int64_t remaining = valid_count; remaining > 0;) {
    const std::int64_t count = std::min(p.resident_capacity, remaining);
    p.pool_offsets.push_back(valid_count - remaining);
    p.pool_sizes.push_back(count);
    remaining -= count;
  }
  // Rounded up per pool, not once over all samples: with batches of 4 and a fraction of 0.125,
  // pools of 4, 4 and 2 take 3 correction steps, while one pool of 10 takes 1.
  for (std::int64_t size : p.pool_sizes) p.correction_steps_per_pass += p.correction_steps(size);
  p.active_importance_epochs = std::max<std::int64_t>(0, epochs - p.warmup_epochs);
  // Correction steps count only after warmup. 10 epochs of 2 passes with 3 uniform steps each, 1
  // warmup epoch and 1 correction step per pass give 60 + 9 * 2 * 1 = 78.
  p.total_steps = epochs * p.uniform_steps_per_epoch +
                  p.active_importance_epochs * p.passes_per_epoch * p.correction_steps_per_pass;
  p.resident_bytes = p.resident_capacity * pool_bytes_per_sample;
  if (p.resident_capacity < valid_count) {
    p.pool_description = fmt::format("{} of {} samples per pool", core::group_thousands(p.resident_capacity),
                                     core::group_thousands(valid_count));
  } else {
    p.pool_description = fmt::format("all {} samples", core::group_thousands(valid_count));
  }
  return p;
}

std::vector<std::string> PersistentPoolPlan::banners() const {
  std::vector<std::string> lines;
  const auto n = static_cast<std::int64_t>(pool_sizes.size());
  lines.push_back(fmt::format("Native resident GPU passes: {}, {}, {} pool(s)/pass", pool_description,
                              format_mb(resident_bytes), n));
  lines.push_back(fmt::format("Native epoch coverage: {} complete pass(es), {} uniform steps/epoch", passes_per_epoch,
                              uniform_steps_per_epoch));
  if (importance_extra_frac > 0.0) {
    lines.push_back(fmt::format("Native importance correction: starts after {} epoch(s), +{}% weighted steps per "
                                "resident pool",
                                warmup_epochs, core::fixed(importance_extra_frac * 100.0, 1)));
  }
  const std::int64_t uniform_total = epochs * uniform_steps_per_epoch;
  lines.push_back(fmt::format("Native optimizer steps: {} uniform + {} importance", uniform_total,
                              total_steps - uniform_total));
  return lines;
}

std::string PersistentPoolPlan::rotation_banner() const {
  return fmt::format("Native rotating GPU pools: one shard resident at a time, {} shard(s), {} each",
                     pool_sizes.size(), format_mb(resident_bytes));
}

// With a stride coprime to valid_count, different k below valid_count never give the same
// position, so shards over separate ranges share no sample. Base 4, count 4, stride 3, offset 1
// and 10 valid samples give 3, 6, 9, 2.
std::vector<std::uint64_t> shard_order(std::int64_t base, std::int64_t count, std::uint64_t stride,
                                       std::uint64_t offset, std::uint64_t valid_count) {
  std::vector<std::uint64_t> order(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    order[static_cast<std::size_t>(k)] =
        strided_index(offset, static_cast<std::uint64_t>(base + k), stride, valid_count);
  }
  return order;
}

std::string pool_upload_line(std::int64_t pool_index, std::int64_t pool_total, std::int64_t count, bool rotating) {
  return fmt::format("  Persistent pool {}/{} uploaded ({} samples{})", pool_index + 1, pool_total,
                     core::group_thousands(count), rotating ? ", rotating" : "");
}

}  // namespace qorv::encoder
