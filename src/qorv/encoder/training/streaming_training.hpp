// Native training straight from a streaming cube source: a loader thread
// keeps one pool of random timestep chunks ready, and the driver trains
// each pool either from a random device-resident subset (GPU trainers, when
// one batch fits the budget) or from host batches made by a per-pool batch
// thread, under one cosine schedule and EMA early stopping for the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/compressor/compressor.hpp"

namespace qorv::encoder {

// The streaming run behind fit; true when at least one step was taken.
// Every thread it starts is stopped and joined before it returns.
bool fit_native_streaming(QORVCompressor& compressor, const FitOptions& options);

// Device budget of a resident streaming pool.
struct ResidentStreamBudget {
  std::int64_t bytes_per_sample = 0;
  std::int64_t pool_limit = 0;
  std::int64_t resident_count = 0;
};
ResidentStreamBudget resident_stream_budget(std::int64_t channel_count, std::int64_t storage_limit,
                                            double limit_fraction, double max_pool_mb, std::int64_t pool_size);

// When a resident pool rebuilds its device importance distribution.
struct ResidentRefreshSchedule {
  bool importance_active = false;
  std::int64_t refresh_interval = 1;
  std::int64_t refresh_at = 0;
};
ResidentRefreshSchedule resident_refresh_schedule(std::int64_t completed_steps, std::int64_t steps_for_pool,
                                                  std::int64_t reporting_steps, std::int64_t warmup_steps,
                                                  std::int64_t imp_refresh_epochs);

// The pool rows that hold at least one finite target; every row when none
// does. Batches and importance distributions draw from these rows only.
std::vector<std::int64_t> finite_target_rows(const core::NdArray<float>& pool_values);

}  // namespace qorv::encoder
