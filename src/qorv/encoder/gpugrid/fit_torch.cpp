// fit of the GPU compressor: set-up (Adam over one or two parameter groups,
// gradient scaler, cosine schedule, loss), the step budget, the choice of
// in-memory or streaming training, the in-memory loop with its strided walk
// and importance corrections, the threaded streaming loop fed by a producer
// thread, and the fallback from the first to the second when the device
// runs out of memory.
#include <atomic>
#include <cmath>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/sync.hpp"
#include "qorv/encoder/gpugrid/gpugrid_compressor.hpp"
#include "qorv/encoder/gpugrid/losses.hpp"
#include "qorv/encoder/gpugrid/mixed_precision.hpp"
#include "qorv/encoder/gpugrid/samplers.hpp"
#include "qorv/encoder/gpugrid/training_plan.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/encoder/sections/stored_chunk_checks.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"

namespace qorv::encoder::gpugrid {

using torch::indexing::Slice;

namespace {

// Trains the hash network on the compressor's samples. fit_tcnn validates the settings, plans the
// steps, gathers optimizer, loss and counters in one Run, and picks a loop by data size and device
// memory. Both loops take their optimizer steps through Run::train_step and write their progress
// back into the Run after each uniform step. That shared progress lets the streaming loop continue
// where an in-memory attempt ran out of memory. While streaming, a second thread only draws
// samples; the network is touched by the training thread alone.
constexpr double kFitGiB = 1073741824.0;
// How long the training loop waits for a super-batch before it checks that
// the producer still runs.
constexpr std::chrono::milliseconds kQueuePoll{100};
// A producer that draws this many empty super-batches in a row gives up.
constexpr int kMaxEmptyDraws = 1000;

// Everything one call of fit shares between its phases and loops.
struct Run {
  // The references point at the compressor and at locals of fit_tcnn, so a Run must not outlive
  // that call.
  QORVCompressor& c;
  const FitOptions& o;
  models::HashNetworkImpl& net;
  torch::optim::Adam& optimizer;
  GradScaler& scaler;
  CosineSchedule& schedule;
  LossFn compute_loss;
  std::optional<double> rrmse_scale;
  std::int64_t batch_size = 0, total_pixels = 0, spatial_size = 0;
  StepBudget budget;
  EarlyStopSettings es_settings;
  EarlyStopState es;
  torch::Tensor es_sum;  // the epoch's summed main loss, on the device
  std::int64_t es_count = 0;
  torch::Tensor cpu_time_lut;
  // Progress that survives a fallback from the in-memory to the streaming
  // loop, so the budget is not run again.
  std::int64_t uniform_done = 0;
  std::int64_t optimizer_step = 0;
  // Collects the fraction of a correction step owed per uniform step. At 0.125 a full step is due
  // after every eighth uniform step.
  double importance_budget = 0.0;
  std::int64_t uniform_trained = 0;  // uniform steps actually taken

  torch::Device device() const { return c.torch_device(); }
  // Autocast is used on CUDA only, even when use_amp is set.
  bool amp() const { return c.use_amp && device().is_cuda(); }

  // Takes one optimizer step and returns the total loss and the main loss without their graphs.
  // Uniform and correction steps both pass through here, so the schedule advances once for each of
  // them.
  std::pair<torch::Tensor, torch::Tensor> train_step(const torch::Tensor& coords, const torch::Tensor& targets) {
    optimizer.zero_grad();
    torch::Tensor loss, loss_main;
    {
      // The scope covers the forward pass and the losses and closes before backward, which runs
      // each operation in the type its forward pass chose.
      AutocastScope autocast(amp());
      const torch::Tensor coords_f32 = coords.to(torch::kFloat32);
      models::FieldOutput out = net.forward(coords_f32);
      // Autocast may return half-precision outputs; the loss is taken in float32 to keep small
      // errors and avoid overflow.
      loss_main = compute_loss(out.out.to(torch::kFloat32), targets.to(torch::kFloat32));
      loss = loss_main;
      // Penalises the mean square of the offsets, which holds the deformation small. It enters the
      // total loss but not loss_main, which early stopping watches.
      if (out.offsets) loss = loss + out.offsets->pow(2).mean();
      const double ref_t = net.ref_t_for_deformation;
      // A negative reference time switches the extra reference-frame loss off.
      if (ref_t >= 0.0) {
        // The last coordinate is the time; rows within 1e-5 of the reference count as that frame,
        // as exact equality could miss rounded values.
        const torch::Tensor is_ref = (coords_f32.index({Slice(), -1}) - ref_t).abs() < 1e-5;
        // A batch may hold no reference row, and the mean of an empty selection is NaN, which
        // would spoil the weights.
        if (is_ref.any().item<bool>()) {
          const torch::Tensor d = out.out.index({is_ref}).to(torch::kFloat32) - targets.index({is_ref}).to(torch::kFloat32);
          loss = loss + d.pow(2).mean() * 1.0;
        }
      }
    }
    // The order matters: the loss is scaled before backward, the scaler then steps the optimizer,
    // and only afterwards does it adjust its scale for the next step.
    scaler.scale(loss).backward();
    scaler.step(optimizer);
    scaler.update();
    schedule.step();
    return {loss.detach(), loss_main.detach()};
  }

  // item() waits for the device, so the loops call this only on every 1000th optimizer step.
  std::string postfix(const torch::Tensor& total, const torch::Tensor& main) {
    return progress_postfix(total.item<double>(), main.item<double>(), group_lr(optimizer.param_groups()[0]),
                            rrmse_scale);
  }

  // Adds a uniform step's loss; true when early stopping ends training.
  bool early_stop_step(const torch::Tensor& loss_main, std::int64_t u, const std::string& label) {
    // Summed on the device, so the host need not wait for the loss value at every step.
    es_sum = es_sum + loss_main.to(torch::kFloat32);
    es_count += 1;
    // u counts uniform steps from 1. With 100 steps per epoch, u = 300 closes epoch 3, and other
    // steps only add to the sum. Because u goes on counting after a fallback, epoch limits stay in
    // place.
    if (u % budget.es_steps_per_epoch != 0) return false;
    const std::int64_t epoch_idx = u / budget.es_steps_per_epoch;
    // Divides by the losses really added, because steps whose draw held no valid pixel add none.
    const double mean = es_sum.item<double>() / static_cast<double>(std::max<std::int64_t>(1, es_count));
    es_sum = torch::zeros({}, torch::TensorOptions().dtype(torch::kFloat32).device(device()));
    es_count = 0;
    if (!close_epoch(es, es_settings, epoch_idx, mean)) return false;
    std::cout << early_stop_description(label, epoch_idx, *es.ema) << "\n" << std::flush;
    return true;
  }

  // Copies go through the services object, whose allocation failures arrive as the
  // c10::OutOfMemoryError handled below.
  torch::Tensor to_device(const torch::Tensor& t, bool non_blocking = false) {
    return c.services->to_device(t, device(), non_blocking);
  }
};

// LibTorch's thread count of the calling thread, restored on every way out.
class ScopedTorchThreads {
 public:
  // Reads the old count before setting the new one, so the destructor can put it back.
  explicit ScopedTorchThreads(int threads) : saved_(torch::get_num_threads()), threads_(threads) {
    torch::set_num_threads(threads);
  }
  ~ScopedTorchThreads() { torch::set_num_threads(saved_); }
  // A copy would restore the old thread count a second time, at the wrong moment.
  ScopedTorchThreads(const ScopedTorchThreads&) = delete;
  ScopedTorchThreads& operator=(const ScopedTorchThreads&) = delete;
  int threads() const { return threads_; }

 private:
  int saved_, threads_;
};

// Keeps values, mask and coordinates on the device for the whole loop, so each step sends only
// indices. A failed device allocation leaves through an exception, and the caller switches to
// streaming.
void in_memory_loop(Run& r) {
  QORVCompressor& c = r.c;
  std::cout << "[Mode: In-Memory] Loading all data to device (" << c.device << ")...\n" << std::flush;
  const torch::Tensor host_values = host_tensor(c.cpu_values);
  // from_blob does not copy: the tensor reads cpu_mask's own memory, which must stay in place
  // while it is used.
  const torch::Tensor host_mask = torch::from_blob(c.cpu_mask.data(), {c.cpu_mask.size()}, torch::kBool);
  const torch::Tensor gpu_values = r.to_device(host_values);
  const torch::Tensor gpu_mask = r.to_device(host_mask);
  const torch::Tensor gpu_xyz = r.to_device(host_tensor(c.xyz_cache));
  const torch::Tensor gpu_time_lut = r.to_device(host_tensor(c.time_lut));

  // Chooses between a walk over the list of valid positions, which repeats none within a pass, and
  // random draws from all pixels.
  bool use_perm = true;
  torch::Tensor valid_pos;
  std::int64_t n_valid = 0;
  try {
    valid_pos = torch::nonzero(host_mask).reshape({-1});
    // Below 2^31 pixels each index fits in int32, which halves the memory of the list.
    if (r.total_pixels < 2147483648LL) valid_pos = valid_pos.to(torch::kInt32);
    n_valid = valid_pos.numel();
    std::cout << "  [sampling] without-replacement over " << n_valid << " valid pixels (CPU index "
              << core::megabytes(static_cast<double>(valid_pos.element_size() * n_valid), 0)
              << " MB, strided, ~2 MB/step to device)\n";
  } catch (const std::bad_alloc&) {
    use_perm = false;
    valid_pos = torch::Tensor();
    std::cout << "  [sampling] index array too large for RAM -> with-replacement random\n";
  }

  // Corrections draw from the list of valid positions, so they need the walk's index.
  bool imp_on = r.o.importance_sampling && r.budget.importance_extra_frac > 0.0 && use_perm;
  torch::Tensor imp_valid_pos, imp_cdf;
  std::int64_t imp_refresh_steps = 1;
  bool imp_active = false;
  if (imp_on) {
    // Tries out the memory that corrections will need: the index as int64 and one float per valid
    // pixel. If it does not fit, only the corrections are dropped and uniform training stays in
    // memory.
    try {
      imp_valid_pos = r.to_device(valid_pos).to(torch::kLong);
      (void)torch::ones({n_valid}, torch::TensorOptions().dtype(torch::kFloat32).device(r.device()));
    } catch (const c10::OutOfMemoryError&) {
      imp_on = false;
      std::cout << "  [importance] index/weights don't fit VRAM -> uniform sampling\n";
    }
  }
  if (imp_on) {
    // The floor of 1 keeps the modulo below from dividing by zero: 500 steps per epoch times 0.5
    // gives 250, but times 0.001 truncates to 0 and becomes 1.
    imp_refresh_steps = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::trunc(static_cast<double>(r.budget.es_steps_per_epoch) * r.o.imp_refresh_epochs)));
    std::cout << "  [importance] ON: uniform warmup " << r.budget.imp_warmup_steps << " steps ("
              << percent(r.o.imp_warmup_frac, 0) << "), then +" << percent(r.budget.importance_extra_frac, 1)
              << " error^" << core::float_repr(r.o.imp_alpha) << " correction steps; refresh every "
              << imp_refresh_steps << " uniform steps\n";
  }
  std::cout << std::flush;

  core::ProgressBar bar({.label = "Training (In-Memory)", .total = r.budget.optimizer_steps});
  bar.update(r.optimizer_step);
  // Starting at n_valid marks the pass as used up, so the first step sets up a new offset and
  // stride.
  std::int64_t perm_cur = n_valid, pass_offset = 0, pass_stride = 1;
  for (std::int64_t uniform_step = r.uniform_done; uniform_step < r.budget.steps; ++uniform_step) {
    torch::Tensor valid_indices;
    if (use_perm) {
      if (perm_cur >= n_valid) {
        perm_cur = 0;
        // A stride that shares no factor with n_valid takes a modular walk to each position once
        // before it repeats. With 10 positions, offset 4 and stride 3 it goes 4, 7, 0, 3, 6, 9, 2,
        // 5, 8, 1. No shuffled copy of the index is needed.
        pass_offset = torch::randint(0, n_valid, {1}, torch::kLong).item<std::int64_t>();
        pass_stride = rand_coprime_stride(n_valid);
      }
      // The last batch of a pass may be short: 1000 valid pixels in batches of 300 give 300, 300,
      // 300 and 100.
      const std::int64_t take = std::min(r.batch_size, n_valid - perm_cur);
      torch::Tensor q = torch::empty({take}, torch::kLong);
      auto* qp = q.data_ptr<std::int64_t>();
      for (std::int64_t j = 0; j < take; ++j) qp[j] = walk_index(pass_offset, perm_cur + j, pass_stride, n_valid);
      // The selection happens on the host, so only this batch's indices cross over; they are
      // widened to int64 on the device.
      valid_indices = r.to_device(valid_pos.index_select(0, q), true).to(torch::kLong);
      perm_cur += take;
    } else {
      const torch::Tensor draws =
          torch::randint(0, r.total_pixels, {r.batch_size}, torch::TensorOptions().dtype(torch::kLong).device(r.device()));
      // Drops the draws that hit invalid pixels, so these batches are usually smaller than
      // batch_size when the mask has gaps.
      valid_indices = draws.index({gpu_mask.index({draws})});
      if (valid_indices.numel() == 0) {
        // A draw without valid pixels uses up a step of the budget but trains nothing, so
        // uniform_trained stays as it is. Counting it also ensures that the loop ends.
        r.uniform_done = uniform_step + 1;
        continue;
      }
    }
    const Batch b = gpu_batch(valid_indices, gpu_values, gpu_xyz, gpu_time_lut, r.spatial_size);
    const auto [loss_total, loss_main] = r.train_step(b.coords, b.targets);
    r.uniform_trained += 1;
    r.optimizer_step += 1;
    bar.update();
    if (r.optimizer_step % 1000 == 0) bar.set_postfix(r.postfix(loss_total, loss_main));
    // Set only once the step has succeeded. If train_step runs out of memory, streaming repeats
    // this step; if the correction below does, streaming starts with the next one.
    r.uniform_done = uniform_step + 1;
    if (r.o.early_stop && r.early_stop_step(loss_main, uniform_step + 1, "Training (In-Memory)")) {
      bar.close_early();
      break;
    }
    if (imp_on && uniform_step >= r.budget.imp_warmup_steps) {
      // Weights are computed at the first step after the warmup and again every imp_refresh_steps.
      // In between, draws use weights from a slightly older network, which saves a full pass over
      // the valid pixels.
      if (!imp_active || (uniform_step - r.budget.imp_warmup_steps) % imp_refresh_steps == 0) {
        const torch::Tensor w = r.c.importance_weights(imp_valid_pos, gpu_values, gpu_xyz, gpu_time_lut,
                                                       r.spatial_size, r.batch_size, r.o.imp_alpha);
        // The running sum lets cumulative_draw pick positions in proportion to their weights.
        imp_cdf = w.cumsum(0);
        imp_active = true;
      }
      r.importance_budget += r.budget.importance_extra_frac;
      // At a fraction of 0.3 the budget reads 0.3, 0.6, 0.9, 1.2, so the fourth uniform step
      // brings a correction and 0.2 is carried over. One uniform step triggers at most one
      // correction.
      if (r.importance_budget >= 1.0) {
        const torch::Tensor idx = cumulative_draw(imp_cdf, std::min(r.batch_size, n_valid));
        const Batch cb = gpu_batch(imp_valid_pos.index_select(0, idx), gpu_values, gpu_xyz, gpu_time_lut,
                                   r.spatial_size);
        // The returned losses are ignored: samples picked for their large errors would distort the
        // epoch mean that early stopping uses.
        r.train_step(cb.coords, cb.targets);
        r.optimizer_step += 1;
        r.importance_budget -= 1.0;
        bar.update();
      }
    }
  }
  bar.close();
}

// The producer thread's side: draws super-batches until stopped, and tells
// the training loop when it has ended and why.
struct Producer {
  // Called on the producer thread, so whatever it reads must not change while training runs.
  std::function<Batch(std::int64_t)> sampler;
  std::int64_t super_batch_size = 0;
  // The bound limits how many super-batches can pile up in host memory when training is slower
  // than sampling.
  core::BoundedQueue<Batch> queue{3};
  core::Event stop;
  std::atomic<bool> ended{false};
  std::string error;  // written before `ended` is set

  void run() {
    // An exception that left the thread function would terminate the process, so it is turned into
    // text for take to report.
    try {
      int empty_draws = 0;
      while (!stop.is_set()) {
        Batch b = sampler(super_batch_size);
        // Empty super-batches are not queued. Only an unbroken run of them counts as failure,
        // because a successful draw resets the counter.
        if (b.empty()) {
          if (++empty_draws >= kMaxEmptyDraws) {
            throw core::RuntimeError(fmt::format("the sampler found no sample in {} draws", kMaxEmptyDraws));
          }
          continue;
        }
        empty_draws = 0;
        if (!queue.put(std::move(b))) break;  // closed: training has ended
      }
    } catch (const std::exception& e) {
      std::cout << "Producer Thread Error: " << e.what() << "\n" << std::flush;
      error = e.what();
    }
    // Stored last, on success and on error alike, so a reader that sees ended also sees the
    // finished error text.
    ended.store(true);
  }

  // The next super-batch; RuntimeError once the producer has ended without
  // leaving one.
  Batch take() {
    for (;;) {
      if (auto item = queue.get_for(kQueuePoll)) return std::move(*item);
      // The flag is read before the queue size. The producer puts nothing after setting it, so an
      // empty queue then means that nothing more will come, and batches left in the queue are
      // still trained.
      if (ended.load() && queue.size() == 0) {
        throw core::RuntimeError("the batch producer stopped" + (error.empty() ? std::string() : ": " + error));
      }
    }
  }
};

// Stops and joins the producer on every way out of the streaming loop.
struct ProducerThread {
  Producer& p;
  core::NamedThread thread;
  // The thread starts inside the constructor, so the producer's sampler and super_batch_size must
  // be set beforehand.
  ProducerThread(Producer& producer) : p(producer), thread("qorv-batch-producer", [&producer] { producer.run(); }) {}
  ~ProducerThread() {
    // Both signals are needed before the join: stop ends the drawing loop, and closing the queue
    // frees a producer waiting in put on a full one. Without the close, join could wait forever.
    p.stop.set();
    p.queue.close();
    thread.join();
  }
};

// Trains on pools: each super-batch from the producer moves to the device and is split into
// batches there. It begins at r.uniform_done, which is above zero after an in-memory attempt that
// got some steps done.
void streaming_loop(Run& r) {
  QORVCompressor& c = r.c;
  std::cout << "[Mode: Threaded Streaming] Double-Buffering Enabled.\n";
  Producer producer;
  producer.super_batch_size = super_batch_size(r.batch_size);
  std::cout << " -> Super Batch Size: " << producer.super_batch_size << "\n";
  const bool imp_stream = r.o.importance_sampling && r.budget.importance_extra_frac > 0.0;
  if (imp_stream) {
    std::cout << "  [importance] ON (streaming, per-pool): uniform warmup " << r.budget.imp_warmup_steps << " steps ("
              << percent(r.o.imp_warmup_frac, 0) << "), then error^" << core::float_repr(r.o.imp_alpha)
              << " correction within each pool (+" << percent(r.budget.importance_extra_frac, 1) << " steps)\n";
  }
  std::cout << std::flush;

  // The samplers read the compressor's arrays, which outlive the thread.
  std::optional<StandardSampler> standard;
  // The sampler lambdas hold references to these optionals, so both are declared outside the block
  // that owns the thread and are destroyed after the join.
  std::optional<StreamingSampler> streaming;
  if (c.streaming_source) {
    streaming.emplace(c, c.xyz_cache, r.cpu_time_lut);
    producer.sampler = [&streaming](std::int64_t n) { return (*streaming)(n); };
  } else {
    standard.emplace(c.cpu_values, c.cpu_mask, c.xyz_cache, r.cpu_time_lut, r.spatial_size, r.total_pixels);
    producer.sampler = [&standard](std::int64_t n) { return (*standard)(n); };
  }

  core::ProgressBar bar({.label = "Training (Stream)", .total = r.budget.optimizer_steps});
  bar.update(r.optimizer_step);
  {
    ProducerThread thread(producer);
    std::int64_t uniform = r.uniform_done;
    while (uniform < r.budget.steps) {
      Batch item = producer.take();
      const torch::Tensor coords_pool = r.to_device(item.coords, true);
      const torch::Tensor targets_pool = r.to_device(item.targets, true);
      // Lets go of the host tensors before the pool is trained, so they do not add to the
      // super-batches waiting in the queue.
      item = Batch{};
      const std::int64_t pool_size = coords_pool.size(0);
      // Rounds up so that the tail of the pool is used: 10000 samples in batches of 4096 give 3
      // steps, the last with 1808 samples.
      const auto inner_steps = std::max<std::int64_t>(
          static_cast<std::int64_t>(std::ceil(static_cast<double>(pool_size) / static_cast<double>(r.batch_size))), 1);
      torch::Tensor pool_cdf;
      // Errors are measured once per pool, before its first step, and serve all corrections drawn
      // from it. During the warmup pool_cdf stays undefined, which turns corrections off below.
      if (imp_stream && uniform >= r.budget.imp_warmup_steps) {
        // The errors only steer the sampling, so no graph is recorded and its memory is saved.
        torch::NoGradGuard no_grad;
        torch::Tensor perr = torch::empty({pool_size}, torch::TensorOptions().dtype(torch::kFloat32).device(r.device()));
        // Works in slices of batch_size, so that predicting the whole pool needs no more memory at
        // a time than a batch.
        for (std::int64_t i = 0; i < pool_size; i += r.batch_size) {
          const std::int64_t j = std::min(i + r.batch_size, pool_size);
          torch::Tensor pred;
          {
            AutocastScope autocast(r.amp());
            pred = r.net.forward(coords_pool.index({Slice(i, j)}).to(torch::kFloat32)).out;
          }
          perr.index_put_({Slice(i, j)}, row_errors(pred, targets_pool.index({Slice(i, j)})));
        }
        // Negative values are clamped because a fractional power of them is NaN. The added 1e-8
        // leaves rows without error a small chance and keeps the total above zero: with imp_alpha
        // 0.5, errors 0 and 4 become about 1e-8 and 2.
        pool_cdf = perr.clamp_min_(0).pow_(r.o.imp_alpha).add_(1e-8).cumsum(0);
      }
      for (std::int64_t inner = 0; inner < inner_steps; ++inner) {
        // The budget can run out in the middle of a pool, and the rest of the pool is then
        // dropped.
        if (uniform >= r.budget.steps) break;
        const std::int64_t start = inner * r.batch_size, end = std::min(start + r.batch_size, pool_size);
        const auto [loss_total, loss_main] =
            r.train_step(coords_pool.index({Slice(start, end)}), targets_pool.index({Slice(start, end)}));
        r.uniform_trained += 1;
        r.optimizer_step += 1;
        uniform += 1;
        r.uniform_done = uniform;
        bar.update();
        if (r.optimizer_step % 1000 == 0) bar.set_postfix(r.postfix(loss_total, loss_main));
        if (r.o.early_stop && r.early_stop_step(loss_main, uniform, "Training (Stream)")) {
          bar.close_early();
          // break leaves only the inner loop; raising uniform to the budget ends the outer one.
          // r.uniform_done keeps the true count.
          uniform = r.budget.steps;
          break;
        }
        if (pool_cdf.defined()) {
          // The remainder lives in the Run, so fractions carry over from pool to pool and from the
          // in-memory loop.
          r.importance_budget += r.budget.importance_extra_frac;
          if (r.importance_budget >= 1.0) {
            // The last batch or a small pool may hold less than batch_size, so the draw is capped
            // at the pool's size.
            const torch::Tensor idx = cumulative_draw(pool_cdf, std::min(r.batch_size, pool_size));
            r.train_step(coords_pool.index_select(0, idx), targets_pool.index_select(0, idx));
            r.optimizer_step += 1;
            r.importance_budget -= 1.0;
            bar.update();
          }
        }
      }
    }
  }  // the producer is stopped and joined here, also when a step failed
  bar.close();
}

}  // namespace

// Returns false when there is no valid pixel, and true once a loop has finished, be it by budget
// or by early stopping. Invalid settings and a producer that stops early are reported as
// exceptions.
bool QORVCompressor::fit_tcnn(const FitOptions& o) {
  models::HashNetworkImpl& net = network();
  // The network may carry a deformation branch its record leaves out; no
  // chunk could store it, so it is not trained.
  if (config) check_model_to_train(with_deformation_switch(*config, net.enable_deformation));
  check_learning_rate(o.lr);
  if (o.lr_hash) check_learning_rate(*o.lr_hash, "lr_hash");
  check_value_range_to_train(meta_info.json());
  if (services->cuda_available()) services->empty_cache();

  // --- optimizer, start report, gradient scaler ---
  const bool two_groups = o.lr_hash && *o.lr_hash != o.lr;
  std::vector<torch::optim::OptimizerParamGroup> groups;
  if (two_groups) {
    auto [hash_params, mlp_params] = split_optimizer_params();
    groups.emplace_back(hash_params, std::make_unique<torch::optim::AdamOptions>(*o.lr_hash));
    groups.emplace_back(mlp_params, std::make_unique<torch::optim::AdamOptions>(o.lr));
  } else {
    groups.emplace_back(net.parameters(), std::make_unique<torch::optim::AdamOptions>(o.lr));
  }
  torch::optim::Adam optimizer(std::move(groups));
  std::cout << start_report(o.epochs, o.lr, o.lr_hash, two_groups, device) << "\n" << std::flush;
  GradScaler scaler(use_amp);

  // --- cube, valid samples, step budget ---
  const std::int64_t n_files = static_cast<std::int64_t>(core::list_copy(meta_info.at("timestamps")).size());
  const std::int64_t H = meta_info.height(), W = meta_info.width();
  std::string adjusted;
  std::int64_t batch_size = s2sr_batch_size(o.loss_type, o.batch_size, &adjusted);
  if (!adjusted.empty()) std::cout << adjusted << "\n";
  const std::int64_t total_pixels = n_files * H * W;
  std::int64_t num_valid = total_pixels;
  // The mask is not counted for zero training or a streaming source; num_valid then stays at the
  // full pixel count, and the budget is planned from that.
  if (!o.force_zero_training && !streaming_source) {
    std::cout << "Counting valid pixels in chunks (Total: " << cpu_mask.size() << ")...\n";
    num_valid = 0;
    for (bool v : cpu_mask) num_valid += v ? 1 : 0;
  }
  if (num_valid == 0) {
    std::cout << "Warning: No valid pixels found! Skipping training.\n" << std::flush;
    return false;
  }
  std::cout << "Total Pixels: " << total_pixels << "\n" << valid_pixels_line(num_valid, total_pixels) << "\n";
  if (!torch_device().is_cuda()) {
    std::string cpu_line;
    batch_size = cpu_device_batch_size(batch_size, num_valid, o.epochs, &cpu_line);
    if (!cpu_line.empty()) {
      std::cout << cpu_line << "\n";
      // S2_SR draws whole groups of four.
      if (o.loss_type == "S2_SR") {
        // The floor of 4 keeps at least one whole group when the CPU limit has made the batch very
        // small.
        batch_size = s2sr_batch_size(o.loss_type, std::max<std::int64_t>(batch_size, 4), nullptr);
      }
    }
  }
  // Must follow all changes to batch_size, since the number of steps per epoch depends on it.
  const StepBudget budget = plan_steps(num_valid, batch_size, o.epochs, o.importance_sampling, o.imp_warmup_frac,
                                       core::env_text("PYQORV_IMPORTANCE_EXTRA_FRAC", "0.125"));
  std::cout << total_steps_line(budget, batch_size) << "\n";
  const EarlyStopSettings es_settings{.patience = o.early_stop_patience,
                                      .min_delta_rel = o.early_stop_min_delta_rel,
                                      .warmup_epochs = o.early_stop_warmup_epochs,
                                      .ema_alpha = o.early_stop_ema_alpha};
  if (o.early_stop) std::cout << early_stop_banner(es_settings, budget.es_steps_per_epoch) << "\n";
  std::cout << std::flush;

  // --- schedule, losses ---
  CosineSchedule schedule(optimizer, std::max<std::int64_t>(budget.optimizer_steps, 1), 1e-4);
  std::optional<torch::Tensor> rrmse_weights_t;
  std::optional<double> rrmse_scale;
  if (o.loss_type == "MSE_RRMSE") {
    const core::Json* dr = meta_info.find("data_range");
    const RrmseWeights w = rrmse_weights(cpu_values, cpu_mask, dr ? *dr : core::Json(nullptr),
                                         meta_info.use_log_or(false), o.force_zero_training);
    std::cout << w.line << "\n";
    // Converted to float32 on the training device, because train_step hands its outputs and
    // targets to the loss in that form.
    rrmse_weights_t = torch::tensor(w.weights, torch::kFloat64).to(torch::kFloat32).to(torch_device());
    rrmse_scale = w.scale;
  }
  const LossChoice loss = select_loss(o.loss_type, rrmse_weights_t);
  std::cout << loss.line << "\n" << std::flush;

  Run run{.c = *this,
          .o = o,
          .net = net,
          .optimizer = optimizer,
          .scaler = scaler,
          .schedule = schedule,
          .compute_loss = loss.compute_loss,
          .rrmse_scale = rrmse_scale,
          .batch_size = batch_size,
          .total_pixels = total_pixels,
          .spatial_size = H * W,
          .budget = budget,
          .es_settings = es_settings,
          .es = {},
          .es_sum = torch::zeros({}, torch::TensorOptions().dtype(torch::kFloat32).device(torch_device())),
          .es_count = 0,
          .cpu_time_lut = host_tensor(time_lut).clone()};
  net.train();

  // --- CPU threads for this run ---
  std::optional<ScopedTorchThreads> cpu_threads;
  if (!torch_device().is_cuda()) {
    cpu_threads.emplace(cpu_training_threads(batch_size, torch::get_num_threads()));
    std::cout << "CPU threads: " << cpu_threads->threads() << "\n";
  }

  // --- routing ---
  const std::int64_t data_size_bytes =
      cpu_values ? cpu_values.size() * (cpu_values.is_f16() ? 2 : 4)
                 : total_pixels * core::to_int(meta_info.at("n_bands")) * bytes_per_pixel;
  const bool cuda = services->cuda_available();
  // The device query is passed as a callback and yields the total memory, not the free part, so
  // the cutoff does not vary with what else is loaded at the moment.
  const double cutoff = stream_cutoff_gb(core::env_text("PYQORV_STREAM_THRESHOLD_GB"), cuda,
                                         [this]() -> std::optional<std::int64_t> {
                                           const auto info = services->mem_get_info();
                                           if (!info) return std::nullopt;
                                           return info->second;
                                         });
  // Only data larger than the cutoff streams; with a cutoff of 8 GiB, exactly 8 GiB stays in
  // memory. The checks that follow can turn streaming on but never off again.
  bool use_streaming = static_cast<double>(data_size_bytes) > cutoff * kFitGiB;
  std::cout << router_line(cutoff, data_size_bytes) << "\n";
  if (o.loss_type == "S2_SR") {
    use_streaming = true;
    std::cout << "Force Streaming Mode for S2_SR to ensure structured batch sampling.\n";
  }
  if (streaming_source) {
    use_streaming = true;
    std::cout << "Force Streaming Mode: zarr_streaming source detected.\n";
  }
  // Unknown device memory keeps the in-memory route, as without CUDA.
  const auto device_memory = o.importance_sampling && !use_streaming && cuda ? services->mem_get_info() : std::nullopt;
  if (device_memory) {
    const std::int64_t est_peak = importance_peak_bytes(data_size_bytes, total_pixels, num_valid);
    const std::int64_t free_b = device_memory->first;
    // Keeps a tenth of the free memory in reserve: an estimated peak of 9.5 GiB with 10 GiB free
    // exceeds 9 GiB and goes to streaming.
    if (static_cast<double>(est_peak) > static_cast<double>(free_b) * 0.9) {
      use_streaming = true;
      std::cout << importance_route_line(est_peak, free_b) << "\n";
    }
  }
  std::cout << std::flush;

  if (!use_streaming) {
    try {
      in_memory_loop(run);
    } catch (const c10::OutOfMemoryError&) {
      // The in-memory loop's device copies are gone with its frame; the
      // streaming loop goes on from the steps already taken.
      std::cout << "OOM in in-memory mode! Falling back to Streaming...\n" << std::flush;
      if (cuda) services->empty_cache();
      // Only the flag is set here, so streaming runs after the handler has ended and the exception
      // is released. The same Run is passed on, with its optimizer state, schedule and counters.
      use_streaming = true;
    }
  }
  if (use_streaming) streaming_loop(run);
  // Leaves out correction steps and draws without valid pixels, so it can be lower than the
  // planned number of steps even without early stopping.
  trained_uniform_steps = run.uniform_trained;
  std::cout << completion_line(o.early_stop, run.es, o.epochs) << "\n" << std::flush;
  return true;
}

}  // namespace qorv::encoder::gpugrid
