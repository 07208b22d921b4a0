// The streaming training driver and its device-resident pools.
#include "qorv/encoder/training/streaming_training.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/encoder/batches/batch_planning.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/batches/host_batch_pipeline.hpp"
#include "qorv/encoder/batches/host_batches.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/training/native_env.hpp"
#include "qorv/encoder/training/native_training.hpp"
#include "qorv/encoder/training/pool_batch_thread.hpp"
#include "qorv/encoder/training/stream_pool_loader.hpp"
#include "qorv/encoder/training/streaming_pool_transform.hpp"
#include "qorv/encoder/training/training_schedule.hpp"

namespace qorv::encoder {

using detail::print_line;

// Finds how many pool rows fit on the device under the tighter of two limits, a fixed cap in MB
// and a share of the storage limit. With 4 channels a sample is charged (3 + 4 + 2) * 4 = 36
// bytes, so a limit of 512 MB holds 14,913,080 samples, or the whole pool if that is smaller.
ResidentStreamBudget resident_stream_budget(std::int64_t channel_count, std::int64_t storage_limit,
                                            double limit_fraction, double max_pool_mb, std::int64_t pool_size) {
  ResidentStreamBudget b;
  b.bytes_per_sample = (3 + channel_count + 2) * 4;
  const double by_cap = max_pool_mb * 1048576.0;
  const double by_storage = static_cast<double>(storage_limit) * limit_fraction;
  // Tested before the casts below, which are undefined for infinity and NaN.
  if (!std::isfinite(by_cap) || !std::isfinite(by_storage)) {
    throw core::ValueError("cannot convert float infinity or NaN to integer");
  }
  b.pool_limit = std::min(static_cast<std::int64_t>(by_cap), static_cast<std::int64_t>(by_storage));
  std::int64_t by_budget = b.pool_limit / b.bytes_per_sample;
  // Integer division rounds toward zero, so a limit of -10 bytes at 36 per sample would give 0
  // instead of -1. Either way the count stays below a batch, and make_resident leaves the pool on
  // the host.
  if (b.pool_limit < 0 && b.pool_limit % b.bytes_per_sample != 0) by_budget -= 1;  // floor division
  b.resident_count = std::min(by_budget, pool_size);
  return b;
}

// Sets when a resident pool first builds its importance weights and how often it renews them. A
// pool starting at step 1,000 with 400 steps, reporting every 100, warmup 300 and 5 refresh epochs
// refreshes at max(1,100, 300) = 1,100 and then every 500 steps. If the pool is no longer than one
// reporting period, the first refresh falls at or after its end, so it trains uniformly
// throughout.
ResidentRefreshSchedule resident_refresh_schedule(std::int64_t completed_steps, std::int64_t steps_for_pool,
                                                  std::int64_t reporting_steps, std::int64_t warmup_steps,
                                                  std::int64_t imp_refresh_epochs) {
  ResidentRefreshSchedule s;
  s.refresh_interval = std::max<std::int64_t>(1, reporting_steps * imp_refresh_epochs);
  s.refresh_at = std::max(completed_steps + std::min(steps_for_pool, reporting_steps), warmup_steps);
  return s;
}

// Keeps the rows where at least one channel is finite: {NaN, 1}, {NaN, NaN}, {2, 3} gives rows 0
// and 2. Kept rows can therefore still contain NaN channels.
std::vector<std::int64_t> finite_target_rows(const core::NdArray<float>& pool_values) {
  const std::int64_t rows = pool_values.ndim() >= 1 ? pool_values.shape(0) : 0;
  const std::int64_t width = rows > 0 ? pool_values.size() / rows : 0;
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(rows));
  const float* v = pool_values.data();
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = v + r * width;
    if (std::any_of(row, row + width, [](float x) { return std::isfinite(x); })) out.push_back(r);
  }
  // A pool without one finite value falls back to all its rows, since the draws that use this list
  // need a non-empty range.
  if (out.empty()) {
    out.resize(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) out[static_cast<std::size_t>(r)] = r;
  }
  return out;
}

namespace {

// One host-trained pool: what its batch thread reads, and its pipeline.
struct PoolShared {
  // Must stay declared before the pipeline: members are initialised in this order, and the
  // pipeline takes its batch size from here because `in` has already been moved from.
  PoolBatchInputs inputs;
  HostBatchPipeline pipeline;

  PoolShared(PoolBatchInputs in, std::int64_t buffer_count, std::int64_t width, ValueType target_type)
      : inputs(std::move(in)), pipeline(buffer_count, inputs.batch_size, width, target_type) {}
};

struct StreamingPlan {
  std::int64_t batch_size = 0;
  std::int64_t channel_count = 0;
  std::int64_t spatial_size = 0;
  StreamingStepPlan steps;
  std::int64_t chunk_size_t = 24, chunks_in_pool = 32, pool_reuse = 16;
};

// The character is passed as unsigned because toupper is undefined for negative values other than
// EOF.
std::string upper_text(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return text;
}

// Checks the options, then fixes the batch size before the step counts that depend on it: the
// device adjusts the requested size first, the workload adjusts that result, and only then are the
// steps planned. A later change to the batch size would leave the step plan out of date.
StreamingPlan plan_streaming_run(QORVCompressor& c, const FitOptions& o) {
  if (upper_text(o.loss_type) != "MSE") throw core::ValueError("native streaming currently supports loss_type='MSE' only");
  if (o.lr_hash && !(*o.lr_hash == o.lr))
    print_line("Native training uses one Adam learning rate; lr_hash is ignored.");
  check_count(o.epochs, "epochs");
  check_count(o.batch_size, "batch_size");
  // Written as a negated range test so that NaN is refused too.
  if (!(o.imp_warmup_frac >= 0.0 && o.imp_warmup_frac <= 1.0)) {
    throw core::ValueError("imp_warmup_frac must be between 0 and 1");
  }
  if (o.imp_alpha < 0.0) throw core::ValueError("imp_alpha must be non-negative");
  check_count(o.imp_refresh_epochs, "imp_refresh_epochs");
  NativeTrainer& model = *c.model;
  StreamingPlan p;
  const BatchPlan device_plan = native_training_batch_size(model, o.batch_size);
  p.batch_size = device_plan.size;
  if (device_plan.reason && !device_plan.reason->empty()) {
    print_line(fmt::format("Native batch size auto-adjusted to {} (requested {}; {}).", p.batch_size, o.batch_size,
                           *device_plan.reason));
  }
  const ZarrStreamingSource& source = *c.streaming_source;
  const std::int64_t frame_count = source.n_timesteps();
  const auto [bh, bw] = config_block_size(c.config);
  // One target row holds a whole pixel block: 3 bands in 2 by 2 blocks make 12 channels, the last
  // axis that transform_streaming_pool produces.
  p.channel_count = source.n_bands() * bh * bw;
  // Used as the number of pool rows per frame, so it has to agree with the frames the loader
  // delivers; the split of a row into frame and cell rests on it.
  p.spatial_size = c.meta_info.height() * c.meta_info.width();
  const std::int64_t total_pixels = frame_count * p.spatial_size;
  const BatchPlan workload = native_workload_batch_size(p.batch_size, total_pixels, o.epochs);
  if (workload.reason && !workload.reason->empty()) {
    print_line(fmt::format("Native batch size workload-adjusted to {} (from {}; {}).", workload.size, p.batch_size,
                           *workload.reason));
    p.batch_size = workload.size;
  }
  p.steps = plan_streaming_steps(total_pixels, p.batch_size, o.epochs, o.imp_warmup_frac);
  p.chunk_size_t = c.streaming_chunk_size.value_or(24);
  p.chunks_in_pool = c.streaming_chunks_in_pool.value_or(32);
  p.pool_reuse = c.streaming_pool_refresh_every.value_or(16);
  // Zero would break later arithmetic: the chunk size is a divisor, and a pool reuse of 0 gives
  // every pool 0 steps, so run() would take pools without ever advancing.
  if (p.chunk_size_t <= 0 || p.chunks_in_pool <= 0 || p.pool_reuse <= 0) {
    throw core::ValueError("native streaming pool settings must be positive");
  }
  print_line(fmt::format("Native Streaming Start: backend=native_{}, batch={}, steps={}, pool reuse={} passes",
                         model.device(), p.batch_size, p.steps.total_steps, p.pool_reuse));
  return p;
}

// The coordinates and targets of `selected` pool rows, for a device upload.
void gather_resident(const std::vector<std::int64_t>& selected, const core::NdArray<float>& pool_values,
                     const core::NdArray<float>& xyz, const core::NdArray<float>& times, std::int64_t spatial_size,
                     core::NdArray<float>& coords, core::NdArray<float>& targets) {
  const std::int64_t width = pool_values.shape(1);
  const std::int64_t xyz_width = xyz.ndim() >= 2 ? xyz.shape(1) : 2;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    // Pool rows run through all cells of one frame before the next. With 100 cells per frame, row
    // 250 is frame 2, cell 50.
    const auto p = static_cast<std::uint64_t>(selected[i]);
    const auto frame = static_cast<std::int64_t>(p / static_cast<std::uint64_t>(spatial_size));
    const auto cell = static_cast<std::int64_t>(p % static_cast<std::uint64_t>(spatial_size));
    float* c = coords.data() + static_cast<std::int64_t>(i) * 3;
    // Only the first two columns of the table are used; xyz_width steps over any others.
    c[0] = xyz.data()[cell * xyz_width];
    c[1] = xyz.data()[cell * xyz_width + 1];
    // `frame` counts frames within the pool, so `times` must be in pool order, not indexed by
    // source timestep.
    c[2] = times.data()[frame];
    std::copy_n(pool_values.data() + static_cast<std::int64_t>(p) * width, width,
                targets.data() + static_cast<std::int64_t>(i) * width);
  }
}

// Drives one training run on the caller's thread. The loader thread feeds it pools through a
// PoolChannel; each pool is then trained either from device memory or from batches prepared by a
// second thread. All step counters belong to the caller's thread, and the other threads get copies
// or shared inputs instead of this object.
class StreamingRun {
 public:
  StreamingRun(QORVCompressor& c, const FitOptions& o, StreamingPlan plan)
      : c_(c), o_(o), model_(*c.model), plan_(std::move(plan)) {}

  bool run();

 private:
  struct PoolState {
    core::NdArray<float> values;  // (pool_size, channel_count)
    std::int64_t pool_size = 0;
    // Rows that may be drawn, shared unchanged with the batch thread and never used to shrink
    // `values`.
    std::shared_ptr<const std::vector<std::int64_t>> rows;
    core::NdArray<float> time_values;
    bool resident = false;
    std::int64_t resident_count = 0;
    std::int64_t steps_for_pool = 0;
  };

  void train_pool(PoolItem item);
  bool make_resident(PoolState& pool);
  std::optional<double> resident_step(double current_lr, bool read_loss, ResidentRefreshSchedule& refresh);
  // Folds in a finished reporting period; true when training must stop.
  bool end_period();
  void stop_current_pool();

  QORVCompressor& c_;
  // Held by reference, like the compressor, so both must outlive the run.
  const FitOptions& o_;
  NativeTrainer& model_;
  StreamingPlan plan_;
  // Counts across pools and drives the learning rate, warmup, random seeds and reporting. An early
  // stop sets it to the total, so it is then no longer the number of steps taken.
  std::int64_t completed_steps_ = 0;
  double eta_min_ = 0.0;
  // Sums only the losses that were read back; the count beside it is the matching divisor.
  double epoch_loss_ = 0.0;
  std::int64_t epoch_step_count_ = 0;
  std::optional<EmaEarlyStopper> stopper_;
  std::optional<core::ProgressBar> pbar_;
  // Set only while a host-trained pool is in use; empty for a resident one.
  std::shared_ptr<PoolShared> current_pool_;
  core::NamedThread batch_thread_;
};

// Tries to move a sample of the pool to the device. False leaves the pool untouched, and
// train_pool then takes the host path.
bool StreamingRun::make_resident(PoolState& pool) {
  const ResidentStreamBudget budget = resident_stream_budget(
      plan_.channel_count, model_.storage_limit_bytes(),
      detail::env_float_or("PYQORV_NATIVE_RESIDENT_POOL_FRACTION", "0.5"),
      detail::env_float_or("PYQORV_NATIVE_RESIDENT_POOL_MAX_MB", "512"), pool.pool_size);
  // The device must hold at least one full batch. Small pools fail this test as well, since the
  // count never exceeds the pool size.
  if (budget.resident_count < plan_.batch_size) return false;
  Mt64Uniform rng(static_cast<std::uint64_t>(29000 + completed_steps_));
  std::vector<std::int64_t> selected;
  {
    const std::vector<std::int64_t>& rows = *pool.rows;
    selected.resize(static_cast<std::size_t>(budget.resident_count));
    const auto n = static_cast<std::int64_t>(rows.size());
    // Drawn with replacement, so some rows may appear twice and others not at all, even when the
    // count equals the pool size.
    for (auto& s : selected) s = rows[static_cast<std::size_t>(draw_below(rng.engine(), 0, n))];
  }
  {
    // The block releases these host arrays right after the upload, before the pool's many steps
    // begin.
    core::NdArray<float> coords({budget.resident_count, 3});
    core::NdArray<float> targets({budget.resident_count, plan_.channel_count});
    gather_resident(selected, pool.values, c_.xyz_cache, pool.time_values, plan_.spatial_size, coords, targets);
    model_.upload_training_pool(coords, targets);
  }
  model_.set_training_pool_importance_alpha(o_.imp_alpha);
  pool.resident = true;
  pool.resident_count = budget.resident_count;
  return true;
}

std::optional<double> StreamingRun::resident_step(double current_lr, bool read_loss, ResidentRefreshSchedule& refresh) {
  // The refresh comes before the step, so the step at refresh_at is already weighted. Once
  // switched on, weighting stays on until the pool ends.
  if (o_.importance_sampling && completed_steps_ >= refresh.refresh_at) {
    model_.refresh_training_pool_cdf();
    refresh.importance_active = true;
    refresh.refresh_at += refresh.refresh_interval;
  }
  // The loss is requested only on reading steps; the other steps return nothing, and the caller
  // leaves them out of the mean.
  if (read_loss) return model_.train_step_from_pool(plan_.batch_size, current_lr, refresh.importance_active);
  model_.train_step_from_pool_async(plan_.batch_size, current_lr, refresh.importance_active);
  return std::nullopt;
}

// Called when the step count is a multiple of reporting_steps, so periods count from 1: step 300
// with 100 steps per period ends period 3. The divisor is at least 1, which covers a period
// without any loss read.
bool StreamingRun::end_period() {
  const std::int64_t epoch = completed_steps_ / plan_.steps.reporting_steps;
  const double mean_loss = epoch_loss_ / static_cast<double>(std::max<std::int64_t>(1, epoch_step_count_));
  epoch_loss_ = 0.0;
  epoch_step_count_ = 0;
  return stopper_->end_epoch(mean_loss, epoch);
}

// Runs after each finished pool and again from teardown, so it must also work with no pipeline and
// no running thread. The stop has to precede the join, because the batch thread may be waiting on
// the pipeline.
void StreamingRun::stop_current_pool() {
  if (current_pool_) current_pool_->pipeline.stop();
  // The batch thread sees its stop within one 0.1 s wait (or after the
  // gather in hand); joining it keeps it from outliving its pool.
  batch_thread_.join();
  current_pool_.reset();
}

void StreamingRun::train_pool(PoolItem item) {
  PoolState pool;
  {
    core::NdArray<float> frames = std::move(item.pool);
    // Flattens the frames to one row per cell: 768 frames of 64 by 64 cells with 3 channels become
    // 3,145,728 rows of 3.
    pool.values = frames.reshape({frames.size() / std::max<std::int64_t>(plan_.channel_count, 1), plan_.channel_count});
  }
  pool.pool_size = pool.values.shape(0);
  pool.rows = std::make_shared<const std::vector<std::int64_t>>(finite_target_rows(pool.values));
  pool.time_values = core::NdArray<float>({static_cast<std::int64_t>(item.time_indices.size())});
  for (std::size_t i = 0; i < item.time_indices.size(); ++i) {
    const std::int64_t t = item.time_indices[i];
    // The table is read through a raw pointer below, so this is the only bounds check on that
    // read.
    if (t < 0 || t >= c_.time_lut.size()) {
      throw core::IndexError(fmt::format("index {} is out of bounds for the time table of size {}", t,
                                         c_.time_lut.size()));
    }
    pool.time_values[static_cast<std::int64_t>(i)] = c_.time_lut.data()[t];
  }
  const std::string device = model_.device();
  // The result is not needed here, because make_resident records its success in the pool itself.
  if (device == "wgpu" || device == "cuda") make_resident(pool);

  std::shared_ptr<const SamplerState> sampler;
  // Decided once, at the start of the pool. A host pool that begins before warmup ends is drawn
  // uniformly to its last step, and a weighted one keeps the same sampler throughout.
  if (!pool.resident && o_.importance_sampling && completed_steps_ >= plan_.steps.warmup_steps) {
    sampler = std::make_shared<const SamplerState>(c_.native_importance_sampler(
        ValueArray(pool.values), *pool.rows, c_.xyz_cache, pool.time_values, plan_.spatial_size, plan_.batch_size,
        o_.imp_alpha));
  }
  const std::int64_t n = pool.resident ? pool.resident_count : pool.pool_size;
  // 10,000 samples in batches of 4,096 make 3 steps per pass, so a reuse of 16 gives 48 steps, cut
  // to what the run has left.
  pool.steps_for_pool = std::min(plan_.steps.total_steps - completed_steps_,
                                 std::max<std::int64_t>(1, ceil_div(n, plan_.batch_size)) * plan_.pool_reuse);

  if (!pool.resident) {
    const ValueType target_type = stream_target_type(device);
    PoolBatchInputs inputs;
    inputs.prep_workers = native_stream_prep_threads();
    const std::int64_t buffer_count = native_stream_buffer_count();
    inputs.stream_pool_values = native_stream_values(ValueArray(pool.values), target_type);
    inputs.spatial_coords = c_.xyz_cache;
    inputs.pool_time_values = pool.time_values;
    inputs.spatial_size = plan_.spatial_size;
    inputs.batch_size = plan_.batch_size;
    inputs.steps_for_pool = pool.steps_for_pool;
    inputs.completed_steps = completed_steps_;
    inputs.draw_rows = pool.rows;
    inputs.importance_sampler = sampler;
    current_pool_ = std::make_shared<PoolShared>(std::move(inputs), buffer_count, plan_.channel_count, target_type);
    // The thread captures this pointer and not `this`, which keeps its inputs and pipeline alive
    // for as long as it runs.
    std::shared_ptr<PoolShared> shared = current_pool_;
    batch_thread_ = core::NamedThread(kStreamBatchThreadName,
                                      [shared] { make_pool_batches(shared->inputs, shared->pipeline); });
  }

  ResidentRefreshSchedule refresh =
      resident_refresh_schedule(completed_steps_, pool.steps_for_pool, plan_.steps.reporting_steps,
                                plan_.steps.warmup_steps, o_.imp_refresh_epochs);
  const std::int64_t total = plan_.steps.total_steps;
  for (std::int64_t pool_steps = 0; completed_steps_ < total && pool_steps < pool.steps_for_pool; ++pool_steps) {
    // The rate uses the steps already completed, 0 for the first, while the loss test takes the
    // number this step will have once done.
    const double current_lr = cosine_learning_rate(o_.lr, eta_min_, completed_steps_, total);
    const bool read_loss = is_loss_read_step(completed_steps_ + 1, plan_.steps.reporting_steps, total);
    std::optional<double> loss;
    if (pool.resident) {
      loss = resident_step(current_lr, read_loss, refresh);
    } else {
      HostBatchPipeline& pipeline = current_pool_->pipeline;
      const std::optional<std::int64_t> buffer = HostBatchPipeline::unpack(pipeline.take_pending());
      // Without a buffer this pool ends early, and run() goes on to the next one if steps remain.
      if (!buffer) break;
      try {
        HostBatchPair& pair = pipeline.pair(*buffer);
        loss = model_.train_step_streaming(pair.coords, as_target_array(pair.targets), current_lr,
                                           {.read_loss = read_loss});
      } catch (...) {
        // The pair goes back on failure as well as on success, and only after the training call
        // has ended, since the batch thread refills returned buffers.
        pipeline.return_buffer(*buffer);
        throw;
      }
      pipeline.return_buffer(*buffer);
    }
    completed_steps_ += 1;
    if (loss) {
      epoch_loss_ += *loss;
      epoch_step_count_ += 1;
    }
    pbar_->update(1);
    if (completed_steps_ % plan_.steps.reporting_steps == 0 && end_period()) {
      pbar_->close_early();
      // Ends the pool loop in run() as well, so no further pool is taken.
      completed_steps_ = total;
      break;
    }
  }
  // Not reached when a step throws; the teardown in run() covers that case.
  stop_current_pool();
}

bool StreamingRun::run() {
  // Settings the loader needs are copied now, so the thread reads nothing
  // of the compressor while training runs.
  std::shared_ptr<ZarrStreamingSource> source = c_.streaming_source;
  StreamingPoolLayout layout;
  layout.use_log = c_.meta_info.use_log_or(false);
  layout.valid_range = source->valid_range();
  std::tie(layout.block_height, layout.block_width) = config_block_size(c_.config);
  // Checked before the loader thread starts, so this throw has nothing to shut down.
  if (!c_.xyz_cache || !c_.time_lut) throw core::RuntimeError("Prepare streaming training data before native fit().");

  auto channel = std::make_shared<PoolChannel>();
  auto loader_inputs = std::make_shared<PoolLoaderInputs>();
  loader_inputs->frame_count = source->n_timesteps();
  loader_inputs->chunk_size_t = plan_.chunk_size_t;
  loader_inputs->chunks_in_pool = plan_.chunks_in_pool;
  // Captures the source pointer and the layout by value, so the loader does not depend on this
  // function's locals.
  loader_inputs->read_pool = [source, layout](const std::vector<std::int64_t>& time_indices) {
    return transform_streaming_pool(source->read_timesteps(time_indices), layout);
  };
  // Loading begins here, and the first pool is read while the setup below runs.
  core::NamedThread loader(kStreamIoThreadName, [channel, loader_inputs] { load_pools(*loader_inputs, *channel); });
  // The order matters: the batch thread ends first, then the channel is stopped before the loader
  // is joined. A loader facing a full queue retries until it sees the stop, so joining first would
  // never return.
  auto teardown = [&] {
    stop_current_pool();
    channel->stop();
    loader.join();
    if (pbar_) pbar_->close();
  };
  try {
    eta_min_ = cosine_eta_min(o_.lr);
    stopper_.emplace(EarlyStopSettings{o_.early_stop, o_.early_stop_patience, o_.early_stop_min_delta_rel,
                                       o_.early_stop_warmup_epochs, o_.early_stop_ema_alpha});
    pbar_.emplace(core::ProgressOptions{.label = "Streaming native_" + model_.device(),
                                        .total = plan_.steps.total_steps});
    while (completed_steps_ < plan_.steps.total_steps) {
      PoolItem item = channel->take();
      if (item.kind == PoolItem::Kind::sentinel) break;
      // Raises the loader's exception on the caller's thread; the handler below shuts the threads
      // down and passes it on.
      if (item.kind == PoolItem::Kind::error) std::rethrow_exception(item.error);
      train_pool(std::move(item));
    }
  } catch (...) {
    teardown();
    throw;
  }
  teardown();
  // False if no step was taken, as when the plan has none or the loader ends before its first
  // pool.
  return completed_steps_ > 0;
}

}  // namespace

bool fit_native_streaming(QORVCompressor& c, const FitOptions& o) {
  // Must come before planning, which dereferences the model.
  if (!c.model) throw core::RuntimeError("Build the model before calling fit().");
  StreamingPlan plan = plan_streaming_run(c, o);
  StreamingRun run(c, o, std::move(plan));
  return run.run();
}

}  // namespace qorv::encoder
