// Training from persistent indexed sample pools held on the GPU device: the
// valid samples are dealt by one coprime stride into shards, each shard is
// copied to the device whole (sample indices and targets only; the device
// derives the coordinates), and the optimizer steps then run on the device
// as strided sweeps plus importance-weighted correction steps. All shards
// stay resident, or, above the persistent budget, take turns as pool 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/training/training_schedule.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

class QORVCompressor;

struct PersistentPoolArgs {
  std::int64_t epochs = 1;
  std::int64_t batch_size = 1;
  double lr = 0.01;
  ValueArray values;  // one row per global sample index
  std::shared_ptr<const std::vector<std::int64_t>> valid_positions;
  core::NdArray<float> time_values;
  std::int64_t spatial_size = 1;
  std::int64_t resident_capacity = 1;
  EarlyStopSettings early_stop;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.1;
  double imp_alpha = 1.0;
  std::int64_t imp_refresh_epochs = 5;
  std::int64_t pool_bytes_per_sample = 0;
  std::optional<double> rrmse_scale;
  bool rotate_pools = false;
};

// The plan of one pool run: pool sizes, passes and steps.
struct PersistentPoolPlan {
  std::int64_t valid_count = 0;
  std::int64_t batch_size = 1;
  std::int64_t epochs = 1;
  std::int64_t resident_capacity = 0;
  std::int64_t pass_steps = 1;
  std::optional<std::int64_t> minimum_steps_per_epoch;  // below 1,000,000 samples only
  std::int64_t passes_per_epoch = 1;
  std::int64_t uniform_steps_per_epoch = 0;
  std::int64_t warmup_epochs = 0;
  double importance_extra_frac = 0.0;
  std::vector<std::int64_t> pool_sizes;
  std::vector<std::int64_t> pool_offsets;
  std::int64_t correction_steps_per_pass = 0;
  std::int64_t active_importance_epochs = 0;
  std::int64_t total_steps = 0;
  std::int64_t resident_bytes = 0;
  std::string pool_description;

  // Importance correction steps of a pool of `count` samples in one pass.
  std::int64_t correction_steps(std::int64_t count) const;
  // Banners 1, 2, 3 (only with a positive correction fraction) and 4.
  std::vector<std::string> banners() const;
  // The rotating-mode banner.
  std::string rotation_banner() const;
};

// PYQORV_IMPORTANCE_EXTRA_FRAC is read here (default "0.125"): text that is
// not a number fails always, a negative value only with importance sampling.
PersistentPoolPlan plan_persistent_pools(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs,
                                         std::int64_t resident_capacity, bool importance_sampling,
                                         double imp_warmup_frac, std::int64_t pool_bytes_per_sample);

// The valid-sample positions of one shard: entry k is
// ((base + k) * stride + offset) mod valid_count.
std::vector<std::uint64_t> shard_order(std::int64_t base, std::int64_t count, std::uint64_t stride,
                                       std::uint64_t offset, std::uint64_t valid_count);

// "  Persistent pool i/n uploaded (count samples[, rotating])"
std::string pool_upload_line(std::int64_t pool_index, std::int64_t pool_total, std::int64_t count, bool rotating);

// Trains the compressor's model from persistent pools; true when at least
// one optimizer step was taken. Runs on the caller's thread only.
bool fit_native_resident_pools(QORVCompressor& compressor, const PersistentPoolArgs& args);

}  // namespace qorv::encoder
