// fit's in-memory road: run set-up and the choice of the training path.
#include "qorv/encoder/training/native_training.hpp"

#include "qorv/core/int_math.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/batches/batch_planning.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/batches/loss_weights.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/training/native_env.hpp"
#include "qorv/encoder/training/persistent_pool.hpp"
#include "qorv/encoder/training/streaming_training.hpp"

namespace qorv::encoder {

namespace {

using detail::print_line;

// Makes the loss type case-insensitive, so "mse_rrmse" is compared as "MSE_RRMSE". The lambda
// takes unsigned char because std::toupper is undefined for most negative char values.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return text;
}

// "[0.1234 0.5678]": the values with at most `decimals` fractional digits.
std::string array_text(const std::vector<double>& values, int decimals) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += core::fixed(values[i], decimals);
  }
  return out + "]";
}

// int(x) of a byte limit: a non-finite limit is refused like the conversion does.
std::int64_t truncate_bytes(double value) {
  if (std::isnan(value)) throw core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw core::ValueError("cannot convert float infinity to integer");
  // Casting a double outside the int64 range is undefined in C++, so huge limits saturate here.
  // The constant is 2^63 as a double, the first value that no longer fits.
  if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}


}  // namespace

// Two passes over the flat mask: the first counts the true entries so that the vector is reserved
// once, the second collects their indices. A mask of 0, 1, 1, 0, 1 gives 1, 2, 4.
std::vector<std::int64_t> valid_sample_positions(const core::NdArray<bool>& mask) {
  std::vector<std::int64_t> positions;
  const bool* m = mask.data();
  const std::int64_t n = mask.size();
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < n; ++i) count += m[i] ? 1 : 0;
  positions.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < n; ++i) {
    if (m[i]) positions.push_back(i);
  }
  return positions;
}

// Checks the options before any batch planning, then fills the run in dependency order: device
// batch size, arrays, valid positions, loss weights, workload batch size, step plan. Both training
// paths read the result, so a fall-back from pools to host batches does not repeat this work.
std::optional<InMemoryRun> set_up_in_memory_run(QORVCompressor& c, const FitOptions& o) {
  if (!c.cpu_values || !c.cpu_mask) throw core::RuntimeError("Prepare in-memory training data before native fit().");
  InMemoryRun run;
  run.normalized_loss_type = upper(o.loss_type);
  if (run.normalized_loss_type != "MSE" && run.normalized_loss_type != "MSE_RRMSE") {
    throw core::ValueError("native training currently supports loss_type='MSE' or 'MSE_RRMSE'");
  }
  // NaN never equals itself, so a NaN lr_hash always differs.
  if (o.lr_hash && !(*o.lr_hash == o.lr))
    print_line("Native training uses one Adam learning rate; lr_hash is ignored.");
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(o.imp_warmup_frac >= 0.0 && o.imp_warmup_frac <= 1.0)) {
    throw core::ValueError("imp_warmup_frac must be between 0 and 1");
  }
  if (o.imp_alpha < 0.0) throw core::ValueError("imp_alpha must be non-negative");
  check_count(o.imp_refresh_epochs, "imp_refresh_epochs");
  run.requested_batch_size = o.batch_size;
  check_count(run.requested_batch_size, "batch_size");
  check_count(o.epochs, "epochs");

  NativeTrainer& model = *c.model;
  // First of two batch adjustments: this one looks at the model and the requested size. The
  // workload adjustment further down starts from its result and needs the valid count, which is
  // not known yet.
  const BatchPlan device_plan = native_training_batch_size(model, run.requested_batch_size);
  run.batch_size = device_plan.size;
  if (device_plan.reason && !device_plan.reason->empty()) {
    print_line(fmt::format("Native batch size auto-adjusted to {} (requested {}; {}).", run.batch_size,
                           run.requested_batch_size, *device_plan.reason));
  }

  run.values = c.cpu_values;
  const core::NdArray<bool>& valid_mask = c.cpu_mask;
  if (!c.xyz_cache || !c.time_lut) throw core::RuntimeError("Prepare in-memory training data before native fit().");
  run.spatial_coords = c.xyz_cache;
  run.time_values = c.time_lut;

  auto positions = std::make_shared<std::vector<std::int64_t>>(valid_sample_positions(valid_mask));
  // An empty selection is not an error: the caller gets nullopt and fit_native returns false.
  // Leaving here also keeps the loss-weight and step planning below from running on zero samples.
  if (positions->empty()) {
    print_line("Warning: No valid pixels found! Skipping training.");
    return std::nullopt;
  }
  // Counts the whole mask rather than the valid entries, because positions are flat indices into
  // the mask. One valid sample at the very end of a huge mask still needs an index of mask_entries
  // - 1.
  run.mask_entries = valid_mask.size();
  run.positions_fit_u32 = run.mask_entries <= kMaxU32Entries;
  run.spatial_size = c.meta_info.height() * c.meta_info.width();

  if (run.normalized_loss_type == "MSE_RRMSE") {
    // Weights are computed over the valid positions only, so this has to run while `positions`
    // still owns the list; it is moved into the run further down.
    const RrmseLossWeights w = native_rrmse_loss_weights(run.values, *positions, c.meta_info.at(meta_keys::data_range),
                                                         c.meta_info.use_log_or(false));
    core::NdArray<float> weights({static_cast<std::int64_t>(w.weights.size())});
    std::copy(w.weights.begin(), w.weights.end(), weights.data());
    model.set_loss_weights(weights);
    run.rrmse_scale = w.relative_scale;
    const std::vector<double> shown_weights(w.weights.begin(), w.weights.end());
    print_line(fmt::format("Native loss: band-wise relative MSE (power={}, weights={})", array_text(w.band_power, 4),
                           array_text(shown_weights, 3)));
  } else {
    // Plain MSE sets a weight of 1 for each output explicitly, so that weights given to the same
    // model by an earlier MSE_RRMSE run do not carry over.
    model.set_loss_weights(core::NdArray<float>({model.output_dim()}, 1.0f));
  }
  // The count must be read before the move on the next line, which leaves `positions` null.
  run.valid_count = static_cast<std::int64_t>(positions->size());
  run.valid_positions = std::move(positions);

  const BatchPlan workload = native_workload_batch_size(run.batch_size, run.valid_count, o.epochs);
  if (workload.reason && !workload.reason->empty()) {
    print_line(fmt::format("Native batch size workload-adjusted to {} (from {}; {}).", workload.size, run.batch_size,
                           *workload.reason));
    // The adjusted size is adopted only together with a reason, so a changed batch size is always
    // reported. It has to be settled before plan_in_memory_steps, which derives the steps from it.
    run.batch_size = workload.size;
  }
  run.plan = plan_in_memory_steps(run.valid_count, run.batch_size, o.epochs);
  print_line(fmt::format("Native Training Start: backend=native_{}, epochs={}, LR={}, batch={}", model.device(),
                         o.epochs, core::float_repr(o.lr), run.batch_size));
  if (model.device() == "cpu" && run.valid_count > 10000000) {
    print_line("Warning: native CPU training is a compatibility fallback and may be slow.");
  }
  run.resident_setting = resident_pool_setting();
  return run;
}

std::string resident_pool_setting() { return detail::env_switch("PYQORV_NATIVE_RESIDENT_POOL", "1"); }

// Compares exactly, so the text must already be trimmed and lower-cased, as
// resident_pool_setting() returns it. Any text other than these four words leaves the pool path
// enabled.
bool resident_setting_disables(const std::string& setting) {
  return setting == "0" || setting == "false" || setting == "no" || setting == "off";
}

// Works from its inputs alone, without touching the model or the environment. Two separate limits
// apply: pool_limit bounds a single pool and so the shard size, while the persistent budget bounds
// all samples together and decides whether shards stay on the device or take turns.
ResidentPathDecision decide_resident_path(const ResidentPathInputs& in) {
  ResidentPathDecision d;
  if ((in.device != "wgpu" && in.device != "cuda") || resident_setting_disables(in.resident_setting)) return d;
  // The smaller limit wins. With 1 GiB of storage and a fraction of 0.75 the first term is
  // 805306368 bytes, below the 1610612736 bytes of a 1536 MB cap.
  const std::int64_t pool_limit =
      std::min(truncate_bytes(static_cast<double>(in.storage_limit) * in.limit_fraction),
               truncate_bytes(in.max_pool_mb * 1048576.0));
  const std::int64_t target_bytes = in.float16_targets ? 2 : 4;
  // Three float16 channels take 4 + 3 * 2 + 8 = 18 bytes per sample; as float32 they take 24.
  d.bytes_per_sample = 4 + in.channels * target_bytes + 8;
  d.persistent_bytes = in.valid_count * d.bytes_per_sample + in.frame_count * 4;
  std::int64_t capacity = std::min(in.valid_count, core::floor_div(pool_limit, d.bytes_per_sample));
  const std::int64_t budget = truncate_bytes(in.persistent_max_mb * 1048576.0);
  // At 18 bytes per sample, 500 million samples need about 9.0e9 bytes and exceed an 8192 MB
  // budget of 8589934592 bytes, so they rotate; 400 million need 7.2e9 and can all stay resident.
  const bool over_budget = d.persistent_bytes > budget;
  // Capacity is capped at valid_count, so a run with fewer samples than one batch fails this test
  // too, however much memory there is.
  const bool fits_batch = capacity >= in.batch_size;
  const bool u32 = in.mask_entries <= kMaxU32Entries;
  if (fits_batch && u32) {
    d.use_pools = true;
    d.rotate_pools = over_budget;
    if (capacity < in.valid_count) {
      // Rounds down to whole batches so that a full shard does not end in a short batch: a
      // capacity of 10500 with batches of 4096 becomes 8192. When all samples fit in one pool, the
      // capacity stays exact.
      capacity = std::max(in.batch_size, capacity / in.batch_size * in.batch_size);
    }
    d.resident_capacity = capacity;
    return d;
  }
  d.resident_capacity = capacity;
  // The budget message takes precedence when the index range is too large as well. A capacity
  // below one batch that is within the budget is refused without any message.
  if (over_budget) {
    d.message = fmt::format("Native persistent pools exceed budget ({} > {} MB); using threaded host streaming.",
                            format_mb(d.persistent_bytes), core::fixed(in.persistent_max_mb, 0));
  } else if (!u32) {
    d.message = "Native indexed persistent pools require uint32 sample indices; using threaded host streaming.";
  }
  return d;
}

namespace {

// Runs the pool path when the decision allows it. True when it ran to its
// end (the result is in `trained`); false when the run must go on from host
// batches, after a runtime error of the pool path was answered.
bool try_resident_pools(QORVCompressor& c, const InMemoryRun& run, const FitOptions& o, bool& trained) {
  NativeTrainer& model = *c.model;
  const std::string device = model.device();
  // decide_resident_path makes the same test, but making it here first means the numeric pool
  // settings are not read on other devices or with pools switched off, so a malformed value cannot
  // stop such a run.
  if ((device != "wgpu" && device != "cuda") || resident_setting_disables(run.resident_setting)) return false;
  ResidentPathInputs in;
  in.device = device;
  in.resident_setting = run.resident_setting;
  in.storage_limit = model.storage_limit_bytes();
  in.limit_fraction = detail::env_float_or("PYQORV_NATIVE_RESIDENT_POOL_FRACTION", "0.75");
  in.max_pool_mb = detail::env_float_or("PYQORV_NATIVE_RESIDENT_POOL_MAX_MB", "1536");
  in.float16_targets = c.train_dtype_str == "float16";
  in.channels = run.values.ndim() >= 2 ? run.values.shape(1) : 1;
  in.persistent_max_mb = detail::env_float_or("PYQORV_NATIVE_PERSISTENT_MAX_MB", "8192");
  in.valid_count = run.valid_count;
  in.frame_count = run.time_values.size();
  in.batch_size = run.batch_size;
  in.mask_entries = run.mask_entries;
  const ResidentPathDecision d = decide_resident_path(in);
  if (d.message) print_line(*d.message);
  if (!d.use_pools) return false;

  PersistentPoolArgs args;
  args.epochs = o.epochs;
  args.batch_size = run.batch_size;
  args.lr = o.lr;
  args.values = run.values;
  args.valid_positions = run.valid_positions;
  args.time_values = run.time_values;
  args.spatial_size = run.spatial_size;
  args.resident_capacity = d.resident_capacity;
  // Positional initialisation: the order of these values must follow the members of the early-stop
  // settings.
  args.early_stop = {o.early_stop, o.early_stop_patience, o.early_stop_min_delta_rel, o.early_stop_warmup_epochs,
                     o.early_stop_ema_alpha};
  args.importance_sampling = o.importance_sampling;
  args.imp_warmup_frac = o.imp_warmup_frac;
  args.imp_alpha = o.imp_alpha;
  args.imp_refresh_epochs = o.imp_refresh_epochs;
  args.pool_bytes_per_sample = d.bytes_per_sample;
  args.rrmse_scale = run.rrmse_scale;
  args.rotate_pools = d.rotate_pools;
  try {
    trained = fit_native_resident_pools(c, args);
    return true;
  } catch (const core::RuntimeError& error) {
    try {
      c.model->clear_training_pools();
    } catch (const core::RuntimeError&) {
      // The pools are being dropped anyway; the host path does not need them.
    }
    print_line("Native resident GPU pool unavailable; using CPU batches: " + core::error_str(error));
    return false;
  }
}

}  // namespace

// A streaming source takes over before the in-memory set-up, which would throw without cpu_values
// and cpu_mask. `trained` carries a result only when try_resident_pools returns true; on false the
// same prepared run goes to the host trainer.
bool fit_native(QORVCompressor& c, const FitOptions& o) {
  if (!c.model) throw core::RuntimeError("Build the model before calling fit().");
  if (c.streaming_source) return fit_native_streaming(c, o);
  std::optional<InMemoryRun> run = set_up_in_memory_run(c, o);
  if (!run) return false;
  bool trained = false;
  if (try_resident_pools(c, *run, o, trained)) return trained;
  return train_from_host_batches(c, *run, o);
}

}  // namespace qorv::encoder
