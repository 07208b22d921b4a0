/*
 * Lowers a requested batch size to what the device or the workload allows, and gives a reason only
 * when the size changes. Two separate rules do this: one works from environment settings and the
 * trainer's device facts, the other from samples, epochs and a minimum step count. Both take the
 * smaller of the request and a cap of at least 1, so neither raises a request. They share the
 * rounding in floor_multiple and the result building in plan.
 */
#include "qorv/encoder/batches/batch_planning.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/training/native_env.hpp"

namespace qorv::encoder {

namespace {

constexpr std::int64_t kPortableWgpuCap = 8192;
constexpr std::int64_t kDefaultScratchBytes = 2048 * 4;
constexpr std::int64_t kLargeStorage = 1073741824;
constexpr std::int64_t kLargePerformanceCap = 262144;
constexpr std::int64_t kSmallPerformanceCap = 192512;
constexpr std::int64_t kStorageCapStep = 4096;
constexpr std::int64_t kWorkloadCapStep = 1024;

BatchPlan plan(std::int64_t requested, std::int64_t size, std::string reason) {
  if (size == requested) return {requested, std::nullopt};
  return {size, std::move(reason)};
}

// a // b for doubles, as Python computes it (floor of the exact quotient of
// a - fmod(a, b), corrected toward the nearer integer).
double py_floordiv(double a, double b) {
  // fmod takes the sign of a, so a remainder whose sign differs from b means the quotient was cut
  // toward zero and must drop by one: -7 by 2 gives mod -1, div -3, then -4.
  const double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div == 0.0) return std::copysign(0.0, a / b);
  double floordiv = std::floor(div);
  // The division can land just under a whole number, where floor alone would lose one.
  if (div - floordiv > 0.5) floordiv += 1.0;
  return floordiv;
}

}  // namespace

std::int64_t floor_multiple(std::int64_t value, std::int64_t multiple) {
  if (value <= 0) return 1;
  if (multiple <= 1) return value;
  // The second term wins only below one multiple: with 4096, 10000 gives 8192, while 3000 gives
  // max(0, 3000) = 3000 instead of 0.
  return std::max((value / multiple) * multiple, std::min(value, multiple));
}

std::string format_mb(std::int64_t byte_count) {
  return core::megabytes(static_cast<double>(byte_count), 0) + " MB";
}

BatchPlan native_training_batch_size(const TrainerBatchFacts& model, std::int64_t requested_batch_size) {
  const std::int64_t requested = requested_batch_size;
  check_count(requested, "batch_size");

  // The explicit cap comes before the device test, so it applies on every device and bypasses the
  // storage and performance rules.
  if (auto cap_text = core::env_text("PYQORV_NATIVE_BATCH_CAP")) {
    const std::int64_t batch_cap = detail::parse_int_text(*cap_text);
    if (batch_cap <= 0) throw core::ValueError("PYQORV_NATIVE_BATCH_CAP must be positive");
    return plan(requested, std::min(requested, batch_cap), fmt::format("env cap={}", batch_cap));
  }

  if (!model.device || *model.device != "wgpu") return {requested, std::nullopt};

  const std::int64_t storage_limit = model.storage_limit_bytes;
  if (storage_limit <= 0) {
    return plan(requested, std::min(requested, kPortableWgpuCap), "fallback portable WGPU cap");
  }

  const double limit_fraction = detail::env_float_or("PYQORV_NATIVE_BATCH_FRACTION", "0.75");
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  if (!(limit_fraction > 0.0 && limit_fraction <= 1.0)) {
    throw core::ValueError("PYQORV_NATIVE_BATCH_FRACTION must be in (0, 1]");
  }
  std::int64_t scratch = model.training_scratch_bytes_per_query;
  if (scratch <= 0) scratch = kDefaultScratchBytes;

  // Rows whose scratch fits in the allowed share of storage. A 2147483648-byte limit at 0.75 with
  // 8192 bytes per row gives 196608.
  const double quotient =
      py_floordiv(static_cast<double>(storage_limit) * limit_fraction, static_cast<double>(scratch));
  const std::int64_t estimated = std::max<std::int64_t>(1, static_cast<std::int64_t>(quotient));
  const std::int64_t default_performance_cap =
      storage_limit >= kLargeStorage ? kLargePerformanceCap : kSmallPerformanceCap;
  // The variable replaces the default in either direction, but a larger value still cannot lift
  // the cap above the storage estimate.
  const std::int64_t performance_cap =
      detail::env_int_or("PYQORV_NATIVE_BATCH_MAX", std::to_string(default_performance_cap));
  if (performance_cap <= 0) throw core::ValueError("PYQORV_NATIVE_BATCH_MAX must be positive");

  const std::int64_t batch_cap = std::min(floor_multiple(estimated, kStorageCapStep), performance_cap);
  return plan(requested, std::min(requested, batch_cap),
              fmt::format("auto WGPU cap={} from storage limit {} at {}%, performance max={}", batch_cap,
                          format_mb(storage_limit), core::fixed(limit_fraction * 100.0, 0), performance_cap));
}

std::int64_t workload_rows_per_step(std::int64_t sample_count, std::int64_t epochs, std::int64_t min_steps) {
  // Samples times epochs can pass 64 bits for huge cubes and long runs.
  const __int128 work = static_cast<__int128>(sample_count) * epochs;
  // Adding min_steps - 1 rounds the division up; min_steps must be positive, which
  // native_workload_batch_size checks first. 1000000 samples over 10 epochs at 2005 steps give
  // 4988.
  const __int128 ceil_div = (work + min_steps - 1) / min_steps;
  return ceil_div > INT64_MAX ? INT64_MAX : std::max<std::int64_t>(1, static_cast<std::int64_t>(ceil_div));
}

BatchPlan native_workload_batch_size(std::int64_t batch_size, std::int64_t sample_count, std::int64_t epochs,
                                     std::int64_t min_steps) {
  const std::string enabled = detail::env_switch("PYQORV_NATIVE_WORKLOAD_CAP", "");
  if (enabled != "1" && enabled != "true" && enabled != "yes" && enabled != "on") return {batch_size, std::nullopt};
  if (sample_count <= 0 || epochs <= 0 || min_steps <= 0) return {batch_size, std::nullopt};

  // Rounding down makes batches smaller and so keeps the step count at or above the minimum: 4988
  // becomes 4096, about 2441 steps instead of 2005.
  const std::int64_t workload_cap =
      floor_multiple(workload_rows_per_step(sample_count, epochs, min_steps), kWorkloadCapStep);
  return plan(batch_size, std::min(batch_size, workload_cap),
              fmt::format("workload cap={} for {} epochs/{} min steps", workload_cap, epochs, min_steps));
}

}  // namespace qorv::encoder
