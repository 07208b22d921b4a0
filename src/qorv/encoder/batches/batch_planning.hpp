// Training batch-size planning for native training: the environment cap,
// the WGPU storage rule with its performance maximum, and the opt-in
// workload rule that keeps small jobs at a minimum number of steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qorv::encoder {

class NativeTrainer;

// The size to train with, and why it differs from the size given (absent
// when it does not).
struct BatchPlan {
  std::int64_t size = 0;
  std::optional<std::string> reason;
  bool operator==(const BatchPlan&) const = default;
};

// What the planner reads of a trainer. A device of nullopt counts as not
// WGPU; 0 stands for a missing storage limit or scratch figure.
struct TrainerBatchFacts {
  std::optional<std::string> device;
  std::int64_t storage_limit_bytes = 0;
  std::int64_t training_scratch_bytes_per_query = 0;
};

BatchPlan native_training_batch_size(const TrainerBatchFacts& model, std::int64_t requested_batch_size);
BatchPlan native_training_batch_size(const NativeTrainer& model, std::int64_t requested_batch_size);

// ceil(sample_count x epochs / min_steps), at least 1, saturating at the
// largest int64: the batch at which every epoch shows each sample about once
// within the minimum step count.
std::int64_t workload_rows_per_step(std::int64_t sample_count, std::int64_t epochs, std::int64_t min_steps);

BatchPlan native_workload_batch_size(std::int64_t batch_size, std::int64_t sample_count, std::int64_t epochs,
                                     std::int64_t min_steps = 2005);

// `value` rounded down to a multiple of `multiple`; a value below one
// multiple comes back unchanged, a non-positive value gives 1.
std::int64_t floor_multiple(std::int64_t value, std::int64_t multiple);
// Bytes as whole mebibytes, ties to even: "2048 MB".
std::string format_mb(std::int64_t byte_count);

}  // namespace qorv::encoder
