// The host-batch path of in-memory training: pipeline set-up, the producer
// thread, and the training loop with its cosine rate, importance refresh,
// sparse loss reads and EMA early stopping.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/batches/host_batch_pipeline.hpp"
#include "qorv/encoder/batches/host_batch_producer.hpp"
#include "qorv/encoder/batches/host_batches.hpp"
#include "qorv/encoder/training/native_env.hpp"
#include "qorv/encoder/training/native_training.hpp"
#include "qorv/encoder/training/training_schedule.hpp"
#include "qorv/reader/engine_binding.hpp"

namespace qorv::encoder {

using detail::print_line;

// Trains the model from batches that a producer thread gathers into a fixed set of reused buffers.
// The run's arrays are first put in the form the producer reads; each turn of the loop then takes
// a filled buffer, runs one streaming step on it and hands it back. Loop and producer meet only in
// the shared pipeline and source, and the pipeline must be stopped before the thread is joined.
// Losses are read on chosen steps, averaged per reporting epoch and given to the early stopper.
ValueType stream_target_type(const std::string& device) {
  if (device != "cuda") return ValueType::float32;
  // Reads the same variable, with the same words for float32, as the trainer's CUDA step, so that
  // buffers are filled in the type the step sends. The two lists of words must be changed
  // together.
  const std::string setting = detail::env_switch("PYQORV_CUDA_STREAM_TARGET_DTYPE", "float16");
  if (setting == "float32" || setting == "f32" || setting == "off" || setting == "0") return ValueType::float32;
  return ValueType::float16;
}

// Up to six significant digits without trailing zeros: 2.0 prints as "2" and 0.5 as "0.5".
std::string general_float(double x) { return fmt::format("{:g}", x); }

std::string importance_banner(std::int64_t warmup_steps, double alpha, std::int64_t refresh_steps) {
  return fmt::format("Native importance sampling: warmup={} steps, error^{}, refresh={} steps", warmup_steps,
                     general_float(alpha), refresh_steps);
}

namespace {

// Everything the producer thread shares with the loop. The thread holds a
// reference of its own, so nothing it reads can be released under it.
struct HostRunShared {
  // Members are initialised in the order declared, and the pipeline and source are built from
  // `inputs`, so it must stay first. The constructor reads inputs.batch_size because `in` has been
  // moved from by then.
  HostProducerInputs inputs;
  HostBatchPipeline pipeline;
  HostBatchSource source;

  HostRunShared(HostProducerInputs in, std::int64_t buffer_count, std::int64_t width, ValueType target_type)
      : inputs(std::move(in)), pipeline(buffer_count, inputs.batch_size, width, target_type),
        source(inputs, pipeline) {}
};

// The engine's fused gather, when the setting asks for it and the run's
// arrays are in the form it takes; otherwise null, silently.
std::shared_ptr<const engine::BatchGather> make_fused_gather(const QORVCompressor& c, const InMemoryRun& run,
                                                             const FitOptions& o, const std::string& device,
                                                             const ValueArray& stream_values,
                                                             std::int64_t prep_workers) {
  if (core::env_text("PYQORV_NATIVE_FUSED_GATHER", "0") != "1") return nullptr;
  // The gather is used only on WGPU, with uniform sampling, positions that fit 32 bits and float32
  // values; any other run takes the ordinary gather.
  if (device != "wgpu" || o.importance_sampling || !run.positions_fit_u32 || !stream_values.is_f32()) return nullptr;
  if (run.spatial_coords.ndim() != 2 || run.spatial_coords.shape(0) != run.spatial_size ||
      run.spatial_coords.shape(1) != 2) {
    return nullptr;
  }
  // The engine forms its indices in 64 bits; keep to runs where that is exact.
  if (!fused_gather_index_fits(static_cast<std::uint64_t>(run.valid_count), run.plan.sampling_steps_per_pass,
                               run.batch_size)) {
    return nullptr;
  }
  // An engine set on the compressor takes precedence over the library's default one.
  const engine::Module* module = c.native_engine != nullptr ? c.native_engine : reader::default_engine();
  if (module == nullptr || !module->has_class("NativeBatchGather")) return nullptr;
  std::shared_ptr<const engine::BatchGather> gather = module->new_batch_gather(prep_workers);
  print_line(fmt::format("Native fused host gather: {} workers", prep_workers));
  return gather;
}

}  // namespace

// Returns true when at least one step was completed, and false when the producer delivered
// nothing. `times` is filled in on failure too, since both ways out go through `shutdown`.
bool train_from_host_batches(QORVCompressor& c, const InMemoryRun& run, const FitOptions& o, HostRunTimes* times) {
  HostRunTimes spent;
  using Clock = std::chrono::steady_clock;
  Clock::time_point mark = Clock::now();
  // Adds the time since the last mark to `stage`.
  const auto lap = [&](double& stage) {
    // One clock reading ends this stage and starts the next, so the stages neither overlap nor
    // leave gaps.
    const Clock::time_point now = Clock::now();
    stage += std::chrono::duration<double>(now - mark).count();
    mark = now;
  };
  NativeTrainer& model = *c.model;
  // A copy, because the trainer's own device changes if it falls back to the CPU; the target type
  // and progress label keep the starting device.
  const std::string device = model.device();

  // --- pipeline set-up -----------------------------------------------------
  const ValueType target_type = stream_target_type(device);
  HostProducerInputs inputs;
  inputs.stream_values = native_stream_values(run.values, target_type);
  inputs.prep_workers = native_stream_prep_threads();
  const std::int64_t buffer_count = native_stream_buffer_count();
  inputs.fused_gather = make_fused_gather(c, run, o, device, inputs.stream_values, inputs.prep_workers);
  inputs.valid_positions = run.valid_positions;
  inputs.batch_size = run.batch_size;
  inputs.sampling_steps_per_pass = run.plan.sampling_steps_per_pass;
  inputs.total_steps = run.plan.total_steps;
  inputs.spatial_coords = run.spatial_coords;
  inputs.time_values = run.time_values;
  inputs.spatial_size = run.spatial_size;
  // One-dimensional values count as a single output per row.
  const std::int64_t width = run.values.ndim() >= 2 ? run.values.shape(1) : 1;
  auto shared = std::make_shared<HostRunShared>(std::move(inputs), buffer_count, width, target_type);
  HostBatchPipeline& pipeline = shared->pipeline;
  HostBatchSource& source = shared->source;

  const bool importance_on = o.importance_sampling;
  // The fraction is cut, not rounded: 1001 steps at 0.25 give a warm-up of 250.
  const auto importance_warmup_steps =
      static_cast<std::int64_t>(static_cast<double>(run.plan.total_steps) * o.imp_warmup_frac);
  // At least 1, because an interval of 0 would never move the next refresh forward and the sampler
  // would be rebuilt before every step.
  const std::int64_t importance_refresh_steps =
      std::max<std::int64_t>(1, run.plan.reporting_steps_per_epoch * o.imp_refresh_epochs);
  if (importance_on) print_line(importance_banner(importance_warmup_steps, o.imp_alpha, importance_refresh_steps));

  // --- the loop ------------------------------------------------------------------
  core::NamedThread producer(kBatchPrefetchThreadName,
                             [shared] { shared->source.run_ahead(); });
  std::optional<core::ProgressBar> pbar;
  bool stopped_early = false;
  // The producer sees the stop within one 0.1 s wait (or after the gather in
  // hand) and is joined before fit returns, so it never outlives the run.
  auto shutdown = [&] {
    lap(spent.bookkeeping);
    // Stop has to precede join, or the loop could wait for a producer that is itself waiting for a
    // free buffer.
    pipeline.stop();
    producer.join();
    if (pbar && stopped_early) pbar->close_early();
    if (pbar) pbar->close();
    lap(spent.shut_down);
    // The source's counters are read after the join, when the producer can no longer change them.
    spent.batches_made_by_loop = source.made_by_trainer();
    spent.producer = source.producer_seconds();
    if (times != nullptr) *times = spent;
  };

  std::int64_t completed_steps = 0;
  // The producer is already running, so any error from here on must pass through `shutdown` before
  // it leaves the function.
  try {
    const double eta_min = cosine_eta_min(o.lr);
    double epoch_loss = 0.0;
    std::int64_t epoch_steps = 0;
    EmaEarlyStopper stopper({o.early_stop, o.early_stop_patience, o.early_stop_min_delta_rel,
                             o.early_stop_warmup_epochs, o.early_stop_ema_alpha});
    pbar.emplace(core::ProgressOptions{.label = "Training native_" + device, .total = run.plan.total_steps});
    std::int64_t next_importance_refresh = importance_warmup_steps;
    const std::int64_t total_steps = run.plan.total_steps;
    const std::int64_t reporting = run.plan.reporting_steps_per_epoch;
    lap(spent.set_up);

    while (completed_steps < total_steps) {
      // With a warm-up of 250 and an interval of 100, refreshes fall at 250, 350 and 450 completed
      // steps. With 4 buffers, the sampler built at 250 is published for step 254.
      if (importance_on && completed_steps >= next_importance_refresh) {
        lap(spent.bookkeeping);
        SamplerState state = c.native_importance_sampler(run.values, *run.valid_positions, run.spatial_coords,
                                                         run.time_values, run.spatial_size, run.batch_size,
                                                         o.imp_alpha);
        // From the first step the producer has not begun: the same batches
        // draw from it however far ahead the producer runs.
        pipeline.publish_sampler(std::make_shared<const SamplerState>(std::move(state)),
                                 completed_steps + pipeline.buffer_count());
        next_importance_refresh += importance_refresh_steps;
        lap(spent.sampler);
      }
      const double current_lr = cosine_learning_rate(o.lr, eta_min, completed_steps, total_steps);
      lap(spent.bookkeeping);
      const std::optional<std::int64_t> buffer = source.next_batch();
      lap(spent.batch_wait);
      // No buffer means no more batches will come; the steps done so far still count as a result.
      if (!buffer) break;
      const std::int64_t next_step = completed_steps + 1;
      const bool read_loss = is_loss_read_step(next_step, reporting, total_steps);
      std::optional<double> loss;
      // The buffer goes back to the pipeline even when the step throws, so the pipeline has all
      // its buffers when it is shut down.
      try {
        HostBatchPair& pair = pipeline.pair(*buffer);
        loss = model.train_step_streaming(pair.coords, as_target_array(pair.targets), current_lr,
                                          {.read_loss = read_loss});
      } catch (...) {
        pipeline.return_buffer(*buffer);
        throw;
      }
      pipeline.return_buffer(*buffer);
      lap(spent.steps);
      if (read_loss && !loss) throw core::RuntimeError("the trainer returned no loss for a step that reads it back");
      completed_steps += 1;
      // A loss can also arrive on a step that did not ask for one, as the trainer's CPU path
      // returns it each time. `epoch_steps` therefore counts losses, not steps.
      if (loss) {
        epoch_loss += *loss;
        epoch_steps += 1;
      }
      pbar->update(1);
      if (completed_steps % 100 == 0 && loss) pbar->set_postfix(training_postfix(*loss, run.rrmse_scale, current_lr));
      // Only full reporting epochs reach the stopper: with 250 steps and 100 per epoch, it is
      // asked at 100 and 200, and the last 50 steps are not judged.
      if (completed_steps % reporting != 0) continue;
      const std::int64_t epoch = completed_steps / reporting;
      // The mean is over the losses read in this epoch; the lower bound of 1 avoids dividing by
      // zero when there were none.
      const double mean_loss = epoch_loss / static_cast<double>(std::max<std::int64_t>(epoch_steps, 1));
      epoch_loss = 0.0;
      epoch_steps = 0;
      if (stopper.end_epoch(mean_loss, epoch)) {
        // Set before leaving the loop, because `shutdown` uses it to close the progress bar as
        // ended early.
        stopped_early = true;
        break;
      }
    }
  } catch (...) {
    shutdown();
    throw;
  }
  shutdown();
  return completed_steps > 0;
}

}  // namespace qorv::encoder
