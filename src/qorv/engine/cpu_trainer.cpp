// The CPU trainer (see cpu_trainer.hpp). A batch is cut into chunks whose
// size depends only on the batch size; each chunk's loss and decoder
// gradient are kept apart and summed in chunk order, and each grid level's
// gradient is scattered by one task walking the points in order, so the
// result is the same for any number of threads.
#include "qorv/engine/cpu_trainer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qorv/core/errors.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/engine/field_kernels.hpp"
#include "qorv/engine/weight_init.hpp"

namespace qorv::engine {

namespace {

using detail::AlignedFloats;

// Per-thread buffers for one chunk.
struct Workspace {
  // Points per chunk that the buffers can hold. It only grows, so alternating between small and
  // large batches does not reallocate each time.
  int cap = 0;
  AlignedFloats acts, dy, scratch_a, scratch_b, dx;
  void ensure(const detail::FieldPlan& plan, int points) {
    if (points <= cap) return;
    cap = points;
    const auto n = static_cast<std::size_t>(detail::row_stride(cap));
    acts.resize(static_cast<std::size_t>(plan.act_rows) * n);
    dy.resize(static_cast<std::size_t>(plan.out) * n);
    scratch_a.resize(static_cast<std::size_t>(plan.max_rows) * n);
    scratch_b.resize(static_cast<std::size_t>(plan.max_rows) * n);
    dx.resize(static_cast<std::size_t>(plan.in_dim) * n);
  }
};

// Threads worth starting for n points (small batches run on one thread; the
// split never changes a result).
int threads_for(std::int64_t n, std::int64_t points_per_thread) {
  // Rounds down: 10000 points at 2048 per thread give 4 threads, and anything below 4096,
  // including an empty batch, gives one.
  return static_cast<int>(std::clamp<std::int64_t>(n / points_per_thread, 1, std::max(1, thread_count())));
}

// Chunk size of a training batch: at most 512 chunks, at least 1024 points
// (large chunks amortise the horizontal sums of the decoder gradient).
int training_chunk(std::int64_t n) {
  // 100000 points give 196 per chunk, raised to 1024, so 98 chunks. 1000000 points give 1954,
  // which is then rounded up to whole lanes. Thread count must not enter here, or the summation
  // order and thus the result would depend on it.
  const std::int64_t per = (n + 511) / 512;
  return std::max(1024, detail::round_up_lanes(per));
}

// Validates the shapes and hands the row count back through `n`. It runs before any buffer is
// touched, so a mismatch leaves the trainer unchanged.
void check_rows(std::span<const float> coords, std::span<const float> targets, int out, std::int64_t& n) {
  if (coords.size() % 3 != 0) {
    throw core::ValueError("coords must have shape (N, 3); got " + std::to_string(coords.size()) + " values");
  }
  n = static_cast<std::int64_t>(coords.size() / 3);
  if (targets.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(out)) {
    throw core::ValueError("targets must have shape (" + std::to_string(n) + ", " + std::to_string(out) + "); got " +
                           std::to_string(targets.size()) + " values");
  }
}

}  // namespace

struct CpuTrainer::State {
  NetworkLayout layout;
  detail::FieldPlan plan;
  // Four vectors of weight_count entries sharing one index: weights, gradient, and Adam's two
  // moments. `g` is zero between public calls, and each caller of a gradient run has to restore
  // that.
  AlignedFloats w, g, m, v;
  std::vector<float> loss_weights;
  // Number of Adam updates since the last reset. It belongs to `m` and `v` and must be reset
  // together with them.
  std::int64_t step = 0;
  AdamSettings adam;

  // Reused between calls and written by both run and forward, so calls on one trainer must not
  // overlap.
  std::vector<Workspace> workspaces;
  std::vector<float> wt;
  AlignedFloats dfeat;  // in_dim rows of N, feature gradients of the batch
  // One complete decoder gradient per chunk, dec_params values each, stored chunk after chunk, so
  // that workers never add into the same memory.
  std::vector<float> dw_chunks;
  std::vector<double> chunk_loss;
  std::vector<std::int64_t> chunk_count;
  std::vector<std::size_t> level_order;  // grid levels, most expensive first

  explicit State(NetworkLayout l) : layout(std::move(l)), plan(detail::make_plan(layout)) {
    const auto count = static_cast<std::size_t>(layout.weight_count);
    for (AlignedFloats* a : {&w, &g, &m, &v}) {
      a->resize(count);
      a->zero();
    }
    loss_weights.assign(static_cast<std::size_t>(layout.output_dim), 1.0f);
    level_order.resize(plan.levels.size());
    for (std::size_t i = 0; i < level_order.size(); ++i) level_order[i] = i;
    // Stable, so levels of equal cost keep their plan order.
    std::stable_sort(level_order.begin(), level_order.end(),
                     [&](std::size_t a, std::size_t b) { return plan.levels[a].cost > plan.levels[b].cost; });
  }

  // The bias factors 1 - beta^t assume that the moments were zero at step 0. Clearing the moments
  // without the counter, or the reverse, would missize the following updates.
  void reset_optimizer() {
    g.zero();
    m.zero();
    v.zero();
    step = 0;
  }
  std::span<float> span(AlignedFloats& a) { return {a.data(), a.size()}; }

  // Loss of the batch; with `grad` the gradient is added into g (which must
  // be zero). Returns the loss and sets `finite` to the number of finite
  // targets.
  double run(std::span<const float> coords, std::span<const float> targets, bool grad, std::int64_t& finite) {
    std::int64_t n = 0;
    check_rows(coords, targets, plan.out, n);
    const int threads = threads_for(n, 2048);
    const int out = plan.out;
    const int cs = training_chunk(n);
    const std::int64_t chunks = (n + cs - 1) / cs;
    // Grown here, before the parallel region, because workers hold references into this vector and
    // a resize would invalidate them.
    if (workspaces.size() < static_cast<std::size_t>(threads)) workspaces.resize(static_cast<std::size_t>(threads));
    for (auto& ws : workspaces) ws.ensure(plan, cs);
    chunk_loss.assign(static_cast<std::size_t>(chunks), 0.0);
    chunk_count.assign(static_cast<std::size_t>(chunks), 0);

    const float* tgt = targets.data();
    finite = 0;
    {
      // Counted in blocks and summed in block order: an integer sum, the
      // same for any thread count.
      constexpr std::int64_t kBlock = 1 << 16;
      // 100000 rows of 3 targets are 300000 values, counted in 5 blocks. This pass must finish
      // first, since the gradient scale used by every chunk depends on the total.
      const std::int64_t total = n * out, blocks = (total + kBlock - 1) / kBlock;
      std::vector<std::int64_t> counts(static_cast<std::size_t>(blocks), 0);
      core::parallel_for(blocks, threads, [&](std::int64_t b, int) {
        std::int64_t k = 0;
        for (std::int64_t i = b * kBlock; i < std::min(total, (b + 1) * kBlock); ++i) k += std::isfinite(tgt[i]) ? 1 : 0;
        counts[static_cast<std::size_t>(b)] = k;
      });
      for (std::int64_t k : counts) finite += k;
    }
    // Also covers an empty batch. Returns before the division by `finite` and before `g` is
    // written, so the gradient stays zero.
    if (finite == 0) return 0.0;

    const std::int64_t dec_params = layout.decoder_params;
    if (grad) {
      // Rebuilt for each gradient run because the weights may have changed since the last one; the
      // backward pass reads this copy.
      detail::transpose_layers(plan, w.data(), wt);
      dfeat.resize(static_cast<std::size_t>(plan.in_dim) * static_cast<std::size_t>(n));
      const std::size_t need = static_cast<std::size_t>(chunks) * static_cast<std::size_t>(dec_params);
      if (dw_chunks.size() < need) dw_chunks.assign(need, 0.0f);
    }
    // The loss is sum(lw * diff^2) / finite, so its derivative by one output is 2 / finite * lw *
    // diff. With 4 finite targets, weight 1 and diff 0.5, that is 0.25.
    const float scale = static_cast<float>(2.0 / static_cast<double>(finite));
    const float* weights = w.data();
    const float* lw = loss_weights.data();

    core::parallel_for(chunks, threads, [&](std::int64_t c, int worker) {
      Workspace& ws = workspaces[static_cast<std::size_t>(worker)];
      const std::int64_t p0 = c * cs;
      const int cn = static_cast<int>(std::min<std::int64_t>(cs, n - p0));
      const int cols = detail::round_up_lanes(cn);
      const int ld = detail::row_stride(cols);
      const int groups = cols / detail::kLanes;
      float* acts = ws.acts.data();
      detail::encode_chunk(plan, weights, coords.data() + p0 * 3, cn, cols, ld, acts);
      detail::mlp_forward(plan, weights, groups, ld, acts);
      // The last layer's rows inside `acts`: one row per output channel, with point p of channel o
      // at o * ld + p. Targets are stored the other way round, channel by channel within each
      // point.
      const float* y = acts + static_cast<std::ptrdiff_t>(plan.layers.back().out_row) * ld;
      float* dy = ws.dy.data();
      double loss = 0.0;
      std::int64_t counted = 0;
      // The backward pass works on whole lane groups, so the padding columns need a zero gradient;
      // leftovers from an earlier chunk would otherwise reach the weights.
      for (int o = 0; o < out; ++o) std::fill_n(dy + static_cast<std::ptrdiff_t>(o) * ld + cn, cols - cn, 0.0f);
      for (int p = 0; p < cn; ++p) {
        const float* t = tgt + (p0 + p) * out;
        for (int o = 0; o < out; ++o) {
          const float target = t[o];
          float d = 0.0f;
          // A NaN or infinite target drops only its own channel: no loss and a zero gradient,
          // while the other channels of the same point still count.
          if (std::isfinite(target)) {
            const float diff = y[static_cast<std::ptrdiff_t>(o) * ld + p] - target;
            loss += static_cast<double>(lw[o]) * (static_cast<double>(diff) * static_cast<double>(diff));
            d = scale * lw[o] * diff;
            ++counted;
          }
          dy[static_cast<std::ptrdiff_t>(o) * ld + p] = d;
        }
      }
      chunk_loss[static_cast<std::size_t>(c)] = loss;
      chunk_count[static_cast<std::size_t>(c)] = counted;
      if (grad) {
        float* dw = dw_chunks.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(dec_params);
        detail::mlp_backward(plan, wt.data(), acts, dy, groups, ld, ws.scratch_a.data(), ws.scratch_b.data(), dw,
                             ws.dx.data());
        // Moves the feature gradients from the chunk's stride `ld` to batch-wide rows of n,
        // without the padding columns. Each chunk fills its own range from p0, so that a grid
        // level can later walk all points in one pass.
        for (int f = 0; f < plan.in_dim; ++f) {
          std::memcpy(dfeat.data() + static_cast<std::size_t>(f) * static_cast<std::size_t>(n) + p0,
                      ws.dx.data() + static_cast<std::ptrdiff_t>(f) * ld, static_cast<std::size_t>(cn) * sizeof(float));
        }
      }
    });

    double total = 0.0;
    // Added in chunk order, not in order of completion, because floating-point sums depend on the
    // order.
    for (double l : chunk_loss) total += l;
    const double loss = total / static_cast<double>(finite);
    if (!grad) return loss;

    // Decoder gradient: chunk partials summed in chunk order.
    float* gd = g.data() + layout.decoder_offset;
    const float* parts = dw_chunks.data();
    constexpr std::int64_t kSpan = 2048;  // entries summed together, chunk after chunk
    const std::int64_t spans = (dec_params + kSpan - 1) / kSpan;
    // A parallel region costs more than a small sum (one descheduled thread
    // stalls it), so small decoders are summed on one thread.
    const int reduce_threads =
        static_cast<int>(std::clamp<std::int64_t>(dec_params * chunks >> 22, 1, threads));
    // One thread per 2^22 summed entries: 50000 parameters in 512 chunks are 25.6 million entries,
    // so at most 6 threads. Spans do not overlap, and within each one the chunks are added in the
    // same order.
    core::parallel_for(spans, reduce_threads, [&](std::int64_t b, int) {
      const std::int64_t lo = b * kSpan, hi = std::min(dec_params, lo + kSpan);
      // The first chunk is copied and the others are added to it. At least one chunk exists here,
      // because an empty batch has already returned.
      std::copy(parts + lo, parts + hi, gd + lo);
      for (std::int64_t c = 1; c < chunks; ++c) {
        const float* part = parts + c * dec_params;
        for (std::int64_t i = lo; i < hi; ++i) gd[i] = gd[i] + part[i];
      }
    });
    // Grid gradient: one task per level.
    const std::int64_t levels = static_cast<std::int64_t>(level_order.size());
    // Must follow the chunk loop, since each level reads its feature gradients for the whole
    // batch. A level is handled by a single task, so points sharing a grid entry add to it in
    // point order.
    core::parallel_for(levels, threads, [&](std::int64_t k, int) {
      const detail::LevelPlan& lv = plan.levels[level_order[static_cast<std::size_t>(k)]];
      detail::level_backward(plan, lv, coords.data(), n,
                             dfeat.data() + static_cast<std::size_t>(lv.feature_row) * static_cast<std::size_t>(n), n,
                             g.data());
    });
    return loss;
  }

  void forward(std::span<const float> coords, std::span<float> out_values) {
    if (coords.size() % 3 != 0) {
      throw core::ValueError("coords must have shape (N, 3); got " + std::to_string(coords.size()) + " values");
    }
    const std::int64_t n = static_cast<std::int64_t>(coords.size() / 3);
    if (out_values.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(plan.out)) {
      throw core::ValueError("output buffer must hold N x output_dim values");
    }
    const int threads = threads_for(n, 1024);
    constexpr int cs = 256;
    const std::int64_t chunks = (n + cs - 1) / cs;
    // Shares the training workspaces. Buffers already grown for larger chunks are kept, and each
    // chunk uses its own stride `ld` within them.
    if (workspaces.size() < static_cast<std::size_t>(threads)) workspaces.resize(static_cast<std::size_t>(threads));
    for (auto& ws : workspaces) ws.ensure(plan, cs);
    const float* weights = w.data();
    core::parallel_for(chunks, threads, [&](std::int64_t c, int worker) {
      Workspace& ws = workspaces[static_cast<std::size_t>(worker)];
      const std::int64_t p0 = c * cs;
      const int cn = static_cast<int>(std::min<std::int64_t>(cs, n - p0));
      const int cols = detail::round_up_lanes(cn);
      const int ld = detail::row_stride(cols);
      detail::encode_chunk(plan, weights, coords.data() + p0 * 3, cn, cols, ld, ws.acts.data());
      detail::mlp_forward(plan, weights, cols / detail::kLanes, ld, ws.acts.data());
      detail::store_outputs(plan, ws.acts.data(), cn, ld, out_values.data() + p0 * plan.out);
    });
  }
};

CpuTrainer::CpuTrainer(const std::string& config_json)
    : CpuTrainer(make_network_layout(parse_model_config_json(config_json))) {}

// The JSON constructor delegates here as well, so a new trainer always starts from the weights of
// seed 0 and can be trained or evaluated without loading any.
CpuTrainer::CpuTrainer(const NetworkLayout& layout) : state_(std::make_unique<State>(layout)) { initialize_weights(0); }

CpuTrainer::~CpuTrainer() = default;

bool CpuTrainer::has(TrainerOp op) const {
  switch (op) {
    case TrainerOp::SetLossWeights:
    case TrainerOp::Forward:
    case TrainerOp::ClearTrainingPools:
    case TrainerOp::AdapterName:
      return true;
    default:
      return false;
  }
}

std::int64_t CpuTrainer::output_dim() const { return state_->layout.output_dim; }
std::int64_t CpuTrainer::weight_count() const { return state_->layout.weight_count; }
std::int64_t CpuTrainer::step() const { return state_->step; }

std::vector<float> CpuTrainer::weights() const {
  return std::vector<float>(state_->w.data(), state_->w.data() + state_->w.size());
}

std::int64_t CpuTrainer::initialize_weights(std::int64_t seed) {
  detail::initialize_weights(state_->layout, static_cast<std::uint64_t>(seed), state_->span(state_->w));
  state_->reset_optimizer();
  return state_->layout.weight_count;
}

std::int64_t CpuTrainer::load_weights(std::span<const float> weights) {
  if (static_cast<std::int64_t>(weights.size()) != state_->layout.weight_count) {
    throw core::ValueError("weight vector has " + std::to_string(weights.size()) + " values, expected " +
                           std::to_string(state_->layout.weight_count));
  }
  // `w` got its size in State's constructor and the length was just checked, so the copy fits
  // without a resize. The moments described the old weights, hence the reset.
  std::copy(weights.begin(), weights.end(), state_->w.data());
  state_->reset_optimizer();
  return state_->layout.weight_count;
}

double CpuTrainer::train_step(std::span<const float> coords, std::span<const float> targets, double learning_rate) {
  // Checked before the run, so a bad rate leaves gradient, moments and step counter unchanged.
  if (!std::isfinite(learning_rate)) throw core::ValueError("learning rate must be finite");
  std::int64_t finite = 0;
  const double loss = state_->run(coords, targets, true, finite);
  if (finite == 0) return loss;  // nothing to learn from; weights untouched
  // Counted only once a gradient exists, and before the update, because adam_step expects t to
  // start at 1. A batch without finite targets must not advance the bias correction.
  state_->step += 1;
  // One thread per 2^18 weights: a million weights give 3 threads, if that many are available.
  const int threads = static_cast<int>(
      std::clamp<std::int64_t>(state_->layout.weight_count >> 18, 1, std::max(1, thread_count())));
  // Leaves `g` zero, which the next gradient run relies on.
  detail::adam_step(state_->layout, state_->adam, state_->step, learning_rate, state_->w.data(), state_->g.data(),
                    state_->m.data(), state_->v.data(), threads);
  return loss;
}

std::int64_t CpuTrainer::set_loss_weights(std::span<const float> weights) {
  if (static_cast<std::int64_t>(weights.size()) != state_->layout.output_dim) {
    throw core::ValueError("loss weights have " + std::to_string(weights.size()) + " values, expected " +
                           std::to_string(state_->layout.output_dim));
  }
  // All values are checked before the old ones are replaced. A weight of zero removes a channel
  // from loss and gradient, but its finite targets still count in the divisor.
  for (float x : weights) {
    if (!std::isfinite(x) || x < 0.0f) throw core::ValueError("loss weights must be finite and non-negative");
  }
  state_->loss_weights.assign(weights.begin(), weights.end());
  return static_cast<std::int64_t>(weights.size());
}

double CpuTrainer::mse_loss(std::span<const float> coords, std::span<const float> targets) {
  std::int64_t finite = 0;
  // Without `grad` the run leaves `g` alone, so nothing needs clearing afterwards.
  return state_->run(coords, targets, false, finite);
}

std::pair<double, std::vector<float>> CpuTrainer::loss_and_gradients(std::span<const float> coords,
                                                                     std::span<const float> targets) {
  std::int64_t finite = 0;
  const double loss = state_->run(coords, targets, true, finite);
  // Copied out first, then cleared, because no Adam step follows that would do it. Weights,
  // moments and step counter stay as they were; without finite targets the result is loss 0 and a
  // zero gradient.
  std::vector<float> grad(state_->g.data(), state_->g.data() + state_->g.size());
  state_->g.zero();
  return {loss, std::move(grad)};
}

std::vector<float> CpuTrainer::forward(std::span<const float> coords) {
  std::vector<float> out((coords.size() / 3) * static_cast<std::size_t>(state_->layout.output_dim));
  forward_into(coords, out);
  return out;
}

void CpuTrainer::forward_into(std::span<const float> coords, std::span<float> out) { state_->forward(coords, out); }

const NetworkLayout& CpuTrainer::layout() const { return state_->layout; }
// A view of the live weights, not a copy: later training or loading shows through it, and it must
// not outlive the trainer.
std::span<const float> CpuTrainer::weight_view() const { return {state_->w.data(), state_->w.size()}; }
// Takes effect at the next train_step. The moments and step counter are kept, so changing the
// betas midway continues from averages built with the old ones.
void CpuTrainer::set_adam(const AdamSettings& settings) { state_->adam = settings; }

}  // namespace qorv::engine
