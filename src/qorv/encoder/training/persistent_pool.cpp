// Persistent-pool training: shard uploads and the device-side training loop.
#include "qorv/encoder/training/persistent_pool.hpp"

#include <limits>
#include <optional>

#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/batches/host_batch_pipeline.hpp"

namespace qorv::encoder {

namespace {

using detail::print_line;

// The rows of `values` at `selected`, in `type`.
ValueArray gather_rows(const ValueArray& values, const std::vector<std::uint32_t>& selected, ValueType type) {
  const std::int64_t width = values.ndim() >= 2 ? values.shape(1) : 1;
  ValueArray out = ValueArray::zeros(type, {static_cast<std::int64_t>(selected.size()), width});
  values.visit([&](const auto& src) {
    out.visit([&](auto& dst) {
      using Dst = std::remove_reference_t<decltype(*dst.data())>;
      for (std::size_t k = 0; k < selected.size(); ++k) {
        // The index is widened to 64 bits before multiplying, since a uint32 row number times the
        // width could wrap. Row 5 with three columns starts at element 15.
        const auto* from = src.data() + static_cast<std::int64_t>(selected[k]) * width;
        Dst* to = dst.data() + static_cast<std::int64_t>(k) * width;
        // Each value goes through float first, so a double source is narrowed to single precision
        // even before a narrower target type is applied.
        for (std::int64_t j = 0; j < width; ++j) to[j] = static_cast<Dst>(static_cast<float>(from[j]));
      }
    });
  });
  return out;
}

// The run state of one call, shared by the uploads and the loop.
class PoolRun {
 public:
  // The arguments are kept by reference and must outlive the run. plan_ is declared before the two
  // flag vectors, which are sized from it, and that declaration order must stay. The constant seed
  // gives repeated runs the same sequence of generator draws.
  PoolRun(QORVCompressor& c, const PersistentPoolArgs& a, PersistentPoolPlan plan)
      : c_(c), model_(*c.model), a_(a), plan_(std::move(plan)), rng_(29071),
        uploaded_(plan_.pool_sizes.size(), false), cdf_initialized_(plan_.pool_sizes.size(), false) {}

  void start() {
    model_.clear_training_pools();
    // Stride and offset are drawn once per run and passed to shard_order at every upload, so a
    // shard that returns during rotation is built from the same inputs as before.
    upload_stride_ = static_cast<std::uint64_t>(random_stride(rng_, plan_.valid_count));
    upload_offset_ = static_cast<std::uint64_t>(draw_below(rng_, 0, plan_.valid_count));
    if (a_.rotate_pools) {
      print_line(plan_.rotation_banner());
    } else {
      // Uploading in ascending order makes the device pool number equal the shard number, which
      // the later select_training_pool(pool_index) calls rely on.
      for (std::size_t i = 0; i < plan_.pool_sizes.size(); ++i) upload_pool_shard(static_cast<std::int64_t>(i));
    }
  }

  bool train();

 private:
  void upload_pool_shard(std::int64_t pool_index);
  // Uses the count of steps already finished, so the first step runs at position 0 of the
  // schedule. train() must set eta_min_ before this is called.
  double learning_rate() const { return cosine_learning_rate(a_.lr, eta_min_, completed_steps_, plan_.total_steps); }

  QORVCompressor& c_;
  NativeTrainer& model_;
  const PersistentPoolArgs& a_;
  const PersistentPoolPlan plan_;
  TrainingRng rng_;
  std::uint64_t upload_stride_ = 1;
  std::uint64_t upload_offset_ = 0;
  // Shard most recently uploaded, empty before the first upload. Only rotation consults it;
  // without rotation, uploaded_ answers the question.
  std::optional<std::int64_t> gpu_pool_index_;
  std::vector<bool> uploaded_;
  std::vector<bool> cdf_initialized_;
  double eta_min_ = 0.0;
  std::int64_t completed_steps_ = 0;
};

// Makes the shard resident and selected, whichever mode is in use. Without rotation each shard has
// its own device pool; with rotation there is one pool, number 0, whose content is replaced. Shard
// 3 is thus selected as 3 or as 0.
void PoolRun::upload_pool_shard(std::int64_t pool_index) {
  const auto i = static_cast<std::size_t>(pool_index);
  if (!a_.rotate_pools && uploaded_[i]) {
    model_.select_training_pool(pool_index);
    return;
  }
  if (a_.rotate_pools) {
    // With a single rotating shard this test holds on each visit after the first, which avoids
    // uploading the same data again.
    if (gpu_pool_index_ == pool_index) {
      model_.select_training_pool(0);
      return;
    }
    // The old shard is dropped before the new one is appended, so rotation does not need device
    // room for two shards.
    model_.clear_training_pools();
  }
  const std::int64_t pool_count = plan_.pool_sizes[i];
  const std::int64_t grid_width = c_.meta_info.width();
  {
    std::vector<std::uint32_t> selected(static_cast<std::size_t>(pool_count));
    {
      const std::vector<std::uint64_t> order =
          shard_order(plan_.pool_offsets[i], pool_count, upload_stride_, upload_offset_,
                      static_cast<std::uint64_t>(plan_.valid_count));
      const std::vector<std::int64_t>& positions = *a_.valid_positions;
      for (std::size_t k = 0; k < order.size(); ++k) {
        const std::int64_t p = positions[static_cast<std::size_t>(order[k])];
        // Pool indices are stored as uint32; without this check a larger position would wrap in
        // the cast below and silently train on another sample.
        if (p < 0 || p > std::numeric_limits<std::uint32_t>::max()) {
          throw core::ValueError("indexed persistent pools require uint32 sample indices");
        }
        selected[k] = static_cast<std::uint32_t>(p);
      }
    }
    const ValueArray pool_targets = gather_rows(a_.values, selected, c_.dtype_np);
    core::NdArray<std::uint32_t> indices({pool_count});
    std::copy(selected.begin(), selected.end(), indices.data());
    selected = {};
    model_.append_indexed_training_pool(indices, as_target_array(pool_targets), a_.time_values, a_.spatial_size,
                                        grid_width, c_.train_dtype_str);
  }
  gpu_pool_index_ = pool_index;
  uploaded_[i] = true;
  // A fresh pool has no importance distribution yet, so clearing the flag makes train() refresh it
  // before drawing corrections.
  cdf_initialized_[i] = false;
  // The selection must come before the alpha call, which names no pool of its own.
  model_.select_training_pool(a_.rotate_pools ? 0 : pool_index);
  model_.set_training_pool_importance_alpha(a_.imp_alpha);
  print_line(pool_upload_line(pool_index, static_cast<std::int64_t>(plan_.pool_sizes.size()), pool_count,
                              a_.rotate_pools));
}

bool PoolRun::train() {
  eta_min_ = cosine_eta_min(a_.lr);
  completed_steps_ = 0;
  EmaEarlyStopper stopper(a_.early_stop);
  core::ProgressBar pbar({.label = "Training native_" + model_.device(), .total = plan_.total_steps});
  const auto pool_total = static_cast<std::int64_t>(plan_.pool_sizes.size());
  // A lower bound of 1 keeps the modulo in the refresh test from dividing by zero.
  const std::int64_t refresh_every = std::max<std::int64_t>(a_.imp_refresh_epochs, 1);
  try {
    for (std::int64_t epoch = 0; epoch < a_.epochs; ++epoch) {
      double epoch_loss = 0.0;
      std::int64_t epoch_loss_count = 0;
      const bool importance_active = epoch >= plan_.warmup_epochs && plan_.importance_extra_frac > 0.0;
      for (std::int64_t pass = 0; pass < plan_.passes_per_epoch; ++pass) {
        for (std::int64_t pool_index = 0; pool_index < pool_total; ++pool_index) {
          const std::int64_t pool_count = plan_.pool_sizes[static_cast<std::size_t>(pool_index)];
          upload_pool_shard(pool_index);
          // A new stride and offset for each visit change the order of the batches without moving
          // any data.
          const std::int64_t pool_stride = random_stride(rng_, pool_count);
          const std::int64_t pool_offset = draw_below(rng_, 0, pool_count);
          for (std::int64_t cursor = 0; cursor < pool_count;) {
            // The last batch takes what is left: 10 samples in batches of 4 give 4, 4 and 2.
            const std::int64_t count = std::min(pool_count - cursor, a_.batch_size);
            const auto start = static_cast<std::int64_t>(
                strided_index(static_cast<std::uint64_t>(pool_offset), static_cast<std::uint64_t>(cursor),
                              static_cast<std::uint64_t>(pool_stride), static_cast<std::uint64_t>(pool_count)));
            const std::int64_t next_step = completed_steps_ + 1;
            const bool epoch_last = pass == plan_.passes_per_epoch - 1 && pool_index == pool_total - 1 &&
                                    cursor + count >= pool_count;
            // Only these steps return a loss; the rest are queued without reading one back. If an
            // epoch covers steps 1 to 250 with no corrections, steps 100, 200 and 250 are read and
            // the epoch loss is the mean of three values. Forcing the last range batch gives the
            // early stopper a value even in short epochs.
            if (next_step % 100 == 0 || epoch_last) {
              const double loss = model_.train_step_from_pool_range(start, pool_stride, count, learning_rate());
              epoch_loss += loss;
              epoch_loss_count += 1;
              pbar.set_postfix(training_postfix(loss, a_.rrmse_scale, learning_rate()));
            } else {
              model_.train_step_from_pool_range_async(start, pool_stride, count, learning_rate());
            }
            // Advanced only after the step and its progress text, so both show the same learning
            // rate.
            completed_steps_ += 1;
            pbar.update(1);
            cursor += count;
          }
          if (!importance_active) continue;
          const std::size_t pi = static_cast<std::size_t>(pool_index);
          // Refreshes after each upload and, for shards that stay resident, in epochs divisible by
          // refresh_every. With several rotating shards the upload has cleared the flag, so this
          // happens on each visit.
          if (!cdf_initialized_[pi] || epoch % refresh_every == 0) {
            model_.refresh_training_pool_cdf();
            cdf_initialized_[pi] = true;
          }
          const std::int64_t corrections = plan_.correction_steps(pool_count);
          // Corrections follow the range pass over the same shard while it is still selected. They
          // advance completed_steps_ as well, and so move the learning rate along its curve.
          for (std::int64_t k = 0; k < corrections; ++k) {
            model_.train_step_from_pool_async(std::min(pool_count, a_.batch_size), learning_rate(), true);
            completed_steps_ += 1;
            pbar.update(1);
          }
        }
      }
      if (a_.early_stop.enabled && epoch_loss_count > 0 &&
          stopper.end_epoch(epoch_loss / static_cast<double>(epoch_loss_count), epoch + 1)) {
        pbar.close_early();
        break;
      }
    }
  } catch (...) {
    // Closes the progress bar before the exception travels on, so a fall-back message printed by
    // the caller does not land in an open bar.
    pbar.close();
    throw;
  }
  pbar.close();
  return completed_steps_ > 0;
}

}  // namespace

// The banners are printed before the plan is moved into the run. Runtime errors are not handled
// here but pass to try_resident_pools, which drops the pools and turns to host batches.
bool fit_native_resident_pools(QORVCompressor& c, const PersistentPoolArgs& a) {
  PersistentPoolPlan plan =
      plan_persistent_pools(static_cast<std::int64_t>(a.valid_positions->size()), a.batch_size, a.epochs,
                            a.resident_capacity, a.importance_sampling, a.imp_warmup_frac, a.pool_bytes_per_sample);
  for (const std::string& line : plan.banners()) print_line(line);
  PoolRun run(c, a, std::move(plan));
  run.start();
  return run.train();
}

}  // namespace qorv::encoder
