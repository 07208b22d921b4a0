// Host-emulated GPU engine for tests (see emulated_gpu.hpp).
#include "support/emulated_gpu.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <sstream>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/engine/batch_gather.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "qorv/engine/cpu_trainer.hpp"
#include "qorv/engine/residual_filter.hpp"

namespace qorv::engine {

namespace {

// Renders a word array for the log, with its contents only up to 16 words so that large uploads
// stay one short entry. The words 1 and 65535 give u32[2]{0x00000001,0x0000FFFF}, while 17 words
// give just u32[17].
std::string words_text(std::span<const std::uint32_t> words) {
  std::ostringstream s;
  s << "u32[" << words.size() << "]";
  if (words.size() <= 16) {
    s << "{";
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The longest piece is a comma, 0x and eight hex digits, 11 characters plus the terminator,
      // so 16 bytes are enough.
      char buf[16];
      std::snprintf(buf, sizeof buf, "%s0x%08X", i ? "," : "", words[i]);
      s << buf;
    }
    s << "}";
  }
  return s.str();
}

// Joins the arguments with ", " through default stream formatting: a bool prints as 1 or 0 and a
// double with six significant digits. args_text(8, 0.5, true) gives "8, 0.5, 1", which is the form
// a test has to match against EmulatedCall::args.
template <typename... Parts>
std::string args_text(const Parts&... parts) {
  std::ostringstream s;
  bool first = true;
  ((s << (first ? "" : ", ") << parts, first = false), ...);
  return s.str();
}

// Float arrays are logged by length alone, so two calls with different values but equal sizes
// leave identical entries.
std::string floats(std::size_t n) { return "f32[" + std::to_string(n) + "]"; }

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a change of the system time during a profiled step can't produce a
// negative duration.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

void EmulatedGpuLog::record(std::string object, std::string op, std::string args) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({std::move(object), std::move(op), std::move(args)});
}

// Returns a copy made under the lock, so a caller can walk the list while other threads go on
// recording.
std::vector<EmulatedCall> EmulatedGpuLog::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// An empty object name selects the entries of all objects; otherwise the match is on the exact
// class name, or "module" for the module-level filter call.
std::vector<std::string> EmulatedGpuLog::ops(const std::string& object) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (object.empty() || c.object == object) out.push_back(c.op);
  return out;
}

// Empties the call list only. device_calls_ keeps its value, so a fail_on_call set afterwards
// still has to count the calls made before the clear.
void EmulatedGpuLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// An operation outside a non-empty fail_ops returns before the increment, so it neither fails nor
// advances the counter. With fail_ops = {"forward"} and fail_on_call = 3, the third forward fails
// however many other calls lie between. The counter also advances while fail_on_call is 0, so a
// test that arms a failure later must add the current device_calls() to its target.
bool EmulatedGpuLog::count_device_call(const EmulatedGpuOptions& options, const std::string& op) {
  if (!options.fail_ops.empty() && options.fail_ops.count(op) == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ++device_calls_;
  if (options.fail_on_call <= 0) return false;
  // With fail_on_call = 2, call 2 fails and call 3 succeeds again, which lets a retry pass;
  // fail_always makes call 3 and later ones fail too.
  return device_calls_ == options.fail_on_call || (options.fail_always && device_calls_ > options.fail_on_call);
}

std::int64_t EmulatedGpuLog::device_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_calls_;
}

// ---------------------------------------------------------------------------

class EmulatedGpuTrainer final : public Trainer {
 public:
  // cls becomes both the result of class_name() and the object name in the log. The options are
  // held by shared pointer and read at each use, not copied, while the network and its optimiser
  // steps live in the CpuTrainer built from the same config.
  EmulatedGpuTrainer(std::string cls, const std::string& config_json, std::shared_ptr<EmulatedGpuOptions> options,
                     std::shared_ptr<EmulatedGpuLog> log)
      : cls_(std::move(cls)), options_(std::move(options)), log_(std::move(log)),
        cpu_(std::make_unique<CpuTrainer>(config_json)) {}

  // The pointer refers to cls_ and is valid only as long as this trainer exists.
  const char* class_name() const override { return cls_.c_str(); }
  // Looks the name up on each call, so an operation can be added to or taken from missing_ops
  // while the trainer is in use.
  bool has(TrainerOp op) const override { return options_->missing_ops.count(op_name(op)) == 0; }

  std::int64_t output_dim() const override { return cpu_->output_dim(); }
  std::int64_t weight_count() const override { return cpu_->weight_count(); }
  // Queued steps have to run first or the count would lag behind the steps already issued. The
  // query is neither logged nor counted as a device call, so it can't trigger an injected failure.
  std::int64_t step() const override {
    flush();
    return cpu_->step();
  }
  std::string adapter_name() const override {
    if (!has(TrainerOp::AdapterName)) missing(TrainerOp::AdapterName);
    return options_->adapter_name;
  }
  std::optional<std::int64_t> weight_buffer_count() const override { return 1; }
  std::optional<std::int64_t> storage_limit_bytes() const override { return options_->storage_limit_bytes; }
  std::optional<std::int64_t> training_scratch_bytes_per_query() const override {
    return options_->scratch_bytes_per_query;
  }
  std::optional<bool> cooperative_matrix_enabled() const override { return options_->cooperative_matrix; }
  std::optional<bool> fused_mlp_enabled() const override { return options_->fused_mlp; }
  std::optional<std::int64_t> fused_mlp_min_batch() const override { return options_->fused_mlp_min_batch; }
  // No flush is needed for the pool counts: queued jobs read the pools but don't add, remove or
  // resize them.
  std::optional<std::int64_t> resident_training_pool_count() const override {
    return static_cast<std::int64_t>(pools_.size());
  }
  std::optional<std::int64_t> resident_training_pool_total() const override {
    std::int64_t total = 0;
    for (const Pool& p : pools_) total += p.size();
    return total;
  }

  // Runs pending steps before the read so that the weights include them. The flush comes before
  // device(), so those steps are applied even when this call is the one chosen to fail.
  std::vector<float> weights() const override {
    flush();
    device("weights", "");
    return cpu_->weights();
  }
  std::int64_t initialize_weights(std::int64_t seed) override {
    flush();
    device("initialize_weights", args_text(seed));
    return cpu_->initialize_weights(seed);
  }
  std::int64_t load_weights(std::span<const float> w) override {
    flush();
    device("load_weights", floats(w.size()));
    return cpu_->load_weights(w);
  }

  // The flush keeps issue order: steps queued by the streaming or pool calls update the weights
  // before this one computes its gradient.
  double train_step(std::span<const float> coords, std::span<const float> targets, double lr) override {
    flush();
    device("train_step", args_text(floats(coords.size()), floats(targets.size()), lr));
    return cpu_->train_step(coords, targets, lr);
  }
  // Logs and counts the call when it is issued, not when the step runs, so an injected failure
  // throws here and the step is never queued. Steps already in the queue stay there.
  std::optional<double> train_step_streaming(std::span<const float> coords, std::span<const float> targets,
                                             double lr, bool read_loss) override {
    require(TrainerOp::TrainStepStreaming);
    device("train_step_streaming", args_text(floats(coords.size()), floats(targets.size()), lr, read_loss));
    // The spans are copied because the job may run after this call has returned, when the caller
    // may have reused or freed its buffers.
    return queue_step(std::vector<float>(coords.begin(), coords.end()),
                      std::vector<float>(targets.begin(), targets.end()), lr, read_loss);
  }
  // Same path as train_step_streaming once the packed targets are unpacked. The number of targets
  // comes from the coordinates, three floats per sample: 12 coordinates with output_dim 3 need 4 *
  // 3 = 12 half floats, that is 6 words.
  std::optional<double> train_step_streaming_f16(std::span<const float> coords, std::span<const std::uint32_t> words,
                                                 double lr, bool read_loss) override {
    require(TrainerOp::TrainStepStreamingF16);
    device("train_step_streaming_f16", args_text(floats(coords.size()), words_text(words), lr, read_loss));
    const std::size_t n = coords.size() / 3 * static_cast<std::size_t>(output_dim());
    return queue_step(std::vector<float>(coords.begin(), coords.end()), decode_words(words, true, n), lr, read_loss);
  }
  std::int64_t set_loss_weights(std::span<const float> w) override {
    require(TrainerOp::SetLossWeights);
    // Steps issued before this call must still train with the old loss weights, so they run before
    // the new ones are set.
    flush();
    device("set_loss_weights", floats(w.size()));
    return cpu_->set_loss_weights(w);
  }
  double mse_loss(std::span<const float> coords, std::span<const float> targets) override {
    flush();
    device("mse_loss", args_text(floats(coords.size()), floats(targets.size())));
    return cpu_->mse_loss(coords, targets);
  }
  std::pair<double, std::vector<float>> loss_and_gradients(std::span<const float> coords,
                                                           std::span<const float> targets) override {
    flush();
    device("loss_and_gradients", args_text(floats(coords.size()), floats(targets.size())));
    return cpu_->loss_and_gradients(coords, targets);
  }
  std::vector<float> forward(std::span<const float> coords) override {
    require(TrainerOp::Forward);
    flush();
    device("forward", floats(coords.size()));
    return cpu_->forward(coords);
  }

  // Stores a copy of the samples as a new pool, makes it the selected one and returns its sample
  // count, not its index. Both checks come before the push, so a rejected upload leaves the pools
  // and the selection as they were.
  std::int64_t upload_training_pool(std::span<const float> coords, std::span<const float> targets) override {
    require(TrainerOp::UploadTrainingPool);
    flush();
    device("upload_training_pool", args_text(floats(coords.size()), floats(targets.size())));
    check_batch(coords, targets);
    // Four bytes per float: 1000 samples with output_dim 1 hold 3000 + 1000 floats, or 16000
    // bytes. The limit applies to each pool by itself, not to the sum of the resident pools.
    check_storage((coords.size() + targets.size()) * 4);
    pools_.push_back(Pool{std::vector<float>(coords.begin(), coords.end()),
                          std::vector<float>(targets.begin(), targets.end()), {}});
    selected_ = static_cast<std::int64_t>(pools_.size()) - 1;
    return pools_.back().size();
  }
  void clear_training_pools() override {
    require(TrainerOp::ClearTrainingPools);
    // Queued pool steps look up their pool only when they run, so they have to finish before the
    // pools go away.
    flush();
    device("clear_training_pools", "");
    pools_.clear();
    selected_ = -1;
  }
  std::int64_t select_training_pool(std::int64_t index) override {
    require(TrainerOp::SelectTrainingPool);
    // Queued steps use whatever pool is selected when they run. Flushing before the selection
    // changes makes them train on the pool that was selected when they were issued.
    flush();
    device("select_training_pool", args_text(index));
    if (index < 0 || index >= static_cast<std::int64_t>(pools_.size())) {
      throw core::IndexError("training pool index " + std::to_string(index) + " out of range");
    }
    selected_ = index;
    return index;
  }
  // Builds a pool from grid positions and packed targets and returns its index, unlike
  // upload_training_pool, which returns a sample count. The pool is assembled in a local and
  // pushed last, so a bad index, a wrong word count or an exceeded limit leaves the existing pools
  // unchanged.
  std::int64_t append_indexed_training_pool(std::span<const std::uint32_t> indices,
                                            std::span<const std::uint32_t> words, bool f16,
                                            std::span<const float> times, std::int64_t spatial_size,
                                            std::int64_t grid_width) override {
    require(TrainerOp::AppendIndexedTrainingPool);
    flush();
    device("append_indexed_training_pool", args_text("u32[" + std::to_string(indices.size()) + "]", words_text(words),
                                                     f16, floats(times.size()), spatial_size, grid_width));
    // Rejecting non-positive values first keeps the modulo and the divisions below from dividing
    // by zero, and the multiple rule gives a whole number of rows.
    if (spatial_size <= 0 || grid_width <= 0 || spatial_size % grid_width != 0) {
      throw core::ValueError("indexed pool needs spatial_size a positive multiple of grid_width");
    }
    const std::int64_t grid_height = spatial_size / grid_width;
    const std::size_t out = static_cast<std::size_t>(output_dim());
    Pool pool;
    pool.targets = decode_words(words, f16, indices.size() * out);
    pool.coords.reserve(indices.size() * 3);
    for (std::uint32_t p : indices) {
      // Splits a flat position into a frame and a cell within it. With spatial_size 12, grid_width
      // 4 and grid_height 3, position 18 is frame 1, cell 6, so column 2 and row 1: x = 2.5 / 4 =
      // 0.625, y = 1.5 / 3 = 0.5 and t = times[1].
      const std::int64_t frame = p / spatial_size, s = p % spatial_size;
      if (frame >= static_cast<std::int64_t>(times.size())) {
        throw core::IndexError("indexed pool position " + std::to_string(p) + " is beyond the time values");
      }
      pool.coords.push_back(static_cast<float>((static_cast<double>(s % grid_width) + 0.5) / grid_width));
      pool.coords.push_back(static_cast<float>((static_cast<double>(s / grid_width) + 0.5) / grid_height));
      pool.coords.push_back(times[static_cast<std::size_t>(frame)]);
    }
    // Charges what was passed in, one word per index plus the target words, rather than the larger
    // expanded floats kept in host memory. 1000 indices with 500 words count as 6000 bytes.
    check_storage(indices.size() * 4 + words.size() * 4);
    pools_.push_back(std::move(pool));
    // An appended pool is selected only when none is yet, so appending several leaves the first
    // one active until select_training_pool() is called. An upload, by contrast, switches to the
    // new pool at once.
    if (selected_ < 0) selected_ = 0;
    return static_cast<std::int64_t>(pools_.size()) - 1;
  }
  // Replaces the sampling table of the selected pool. Only the length is checked; sample() does a
  // binary search on the values, so the caller has to pass them in ascending order, scaled to end
  // at 1. The flush lets steps already queued draw from the old table.
  std::int64_t update_training_pool_cdf(std::span<const float> cdf) override {
    require(TrainerOp::UpdateTrainingPoolCdf);
    flush();
    device("update_training_pool_cdf", floats(cdf.size()));
    Pool& pool = current();
    if (static_cast<std::int64_t>(cdf.size()) != pool.size()) {
      throw core::ValueError("cdf has " + std::to_string(cdf.size()) + " values, pool has " +
                             std::to_string(pool.size()));
    }
    pool.cdf.assign(cdf.begin(), cdf.end());
    return pool.size();
  }
  // Needs no flush: alpha_ is read only by refresh_training_pool_cdf(), never by a queued step. A
  // new value therefore has no effect on sampling until the next refresh.
  void set_training_pool_importance_alpha(double alpha) override {
    require(TrainerOp::SetTrainingPoolImportanceAlpha);
    device("set_training_pool_importance_alpha", args_text(alpha));
    alpha_ = alpha;
  }
  // Rebuilds the sampling table from the current model error. Each row weighs (mean squared error
  // + 1e-12) ^ alpha_, and the table holds the running sum divided by the total. With alpha 1 and
  // row errors 1 and 3 the sums are 1 and 4, so the table is about 0.25, 1.0; with alpha 0 each
  // row weighs 1 and the draw is uniform. The flush makes the errors reflect all steps issued so
  // far.
  std::int64_t refresh_training_pool_cdf() override {
    require(TrainerOp::RefreshTrainingPoolCdf);
    flush();
    device("refresh_training_pool_cdf", "");
    Pool& pool = current();
    const auto pred = cpu_->forward(pool.coords);
    const std::size_t out = static_cast<std::size_t>(output_dim());
    pool.cdf.resize(static_cast<std::size_t>(pool.size()));
    double total = 0;
    for (std::size_t i = 0; i < pool.cdf.size(); ++i) {
      double e = 0;
      for (std::size_t o = 0; o < out; ++o) {
        const double d = pred[i * out + o] - pool.targets[i * out + o];
        // A single NaN or infinity would spread through the running total into all later entries,
        // so such an output adds nothing to its row's error.
        if (std::isfinite(d)) e += d * d;
      }
      // The small constant keeps a perfectly fitted row at a positive weight, so a pool without
      // any error still has a non-zero total to divide by.
      total += std::pow(e / static_cast<double>(out) + 1e-12, alpha_);
      pool.cdf[i] = static_cast<float>(total);
    }
    for (float& c : pool.cdf) c = static_cast<float>(c / total);
    return pool.size();
  }
  double train_step_from_pool(std::int64_t batch, double lr, bool importance) override {
    require(TrainerOp::TrainStepFromPool);
    device("train_step_from_pool", args_text(batch, lr, importance));
    // The dereference is valid because read_loss is true, and enqueue() then returns a value.
    // Steps queued earlier run first, and the loss is that of this step.
    return *queue_pool_step(batch, lr, importance, true);
  }
  // Returns before the step has run. A missing pool or a non-positive batch is therefore noticed
  // only when a later call flushes the queue, and the exception comes out of that call.
  void train_step_from_pool_async(std::int64_t batch, double lr, bool importance) override {
    require(TrainerOp::TrainStepFromPoolAsync);
    device("train_step_from_pool_async", args_text(batch, lr, importance));
    queue_pool_step(batch, lr, importance, false);
  }
  // Trains on rows start, start + stride and so on, wrapped around the pool, without drawing
  // random numbers, so it doesn't shift the sequence that later sampled steps see.
  double train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t batch,
                                    double lr) override {
    require(TrainerOp::TrainStepFromPoolRange);
    device("train_step_from_pool_range", args_text(start, stride, batch, lr));
    return *queue_range_step(start, stride, batch, lr, true);
  }
  void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride, std::int64_t batch,
                                        double lr) override {
    require(TrainerOp::TrainStepFromPoolRangeAsync);
    device("train_step_from_pool_range_async", args_text(start, stride, batch, lr));
    queue_range_step(start, stride, batch, lr, false);
  }

  std::vector<double> profile_train_step(std::span<const float> coords, std::span<const float> targets,
                                         double lr) override {
    require(TrainerOp::ProfileTrainStep);
    flush();
    device("profile_train_step", args_text(floats(coords.size()), floats(targets.size()), lr));
    const auto t0 = Clock::now();
    const double loss = cpu_->train_step(coords, targets, lr);
    const double total = ms_since(t0);
    // Only the loss and the total are measured; the slots between are fixed shares of the total,
    // so tests get a full list of 12 values. A step of 8 ms gives loss, 0, 4, 4, 2, 2, 0, 0, 2, 2,
    // 0, 8.
    return {loss, 0.0, total / 2, total / 2, total / 4, total / 4, 0.0, 0.0, total / 4, total / 4, 0.0, total};
  }
  std::vector<double> profile_train_step_from_pool(std::int64_t batch, double lr, bool importance) override {
    require(TrainerOp::ProfileTrainStepFromPool);
    flush();
    device("profile_train_step_from_pool", args_text(batch, lr, importance));
    const auto t0 = Clock::now();
    std::vector<float> coords, targets;
    // Drawing here takes numbers from the same generator as the queued steps, which is one more
    // reason for the flush above: it keeps the draws in issue order.
    sample(batch, importance, coords, targets);
    const double sample_ms = ms_since(t0);
    const auto t1 = Clock::now();
    const double loss = cpu_->train_step(coords, targets, lr);
    const double step_ms = ms_since(t1);
    // The second slot is the measured sampling time, and the last is taken from t0, so it covers
    // sampling and training together.
    return {loss,         sample_ms,    step_ms / 2, step_ms / 2, step_ms / 4, step_ms / 4,
            0.0,          0.0,          step_ms / 4, step_ms / 4, 0.0,         ms_since(t0)};
  }

 private:
  // One resident sample set. coords holds three floats per row and targets output_dim floats per
  // row. cdf is either empty, which means uniform draws, or has one entry per row.
  struct Pool {
    std::vector<float> coords, targets, cdf;
    std::int64_t size() const { return static_cast<std::int64_t>(coords.size() / 3); }
  };

  void require(TrainerOp op) const {
    if (!has(op)) missing(op);
  }
  // Common gate for the operations that stand for device work. The call is recorded before the
  // failure check, so a failed call still shows up in the log.
  void device(const std::string& op, std::string args) const {
    log_->record(cls_, op, std::move(args));
    if (log_->count_device_call(*options_, op)) throw core::RuntimeError(options_->failure_message);
  }
  // Runs the queued asynchronous work in issue order.
  void flush() const {
    while (!queue_.empty()) {
      auto job = std::move(queue_.front());
      // The job leaves the queue before it runs. If it throws, it isn't tried again, and the jobs
      // behind it stay queued for the next flush.
      queue_.pop_front();
      job();
    }
  }
  void check_batch(std::span<const float> coords, std::span<const float> targets) const {
    if (coords.size() % 3 != 0 || targets.size() != coords.size() / 3 * static_cast<std::size_t>(output_dim())) {
      throw core::ValueError("pool coords and targets do not match");
    }
  }
  // A size equal to the limit is accepted; only a larger one throws.
  void check_storage(std::size_t bytes) const {
    if (static_cast<std::int64_t>(bytes) > options_->storage_limit_bytes) {
      throw core::RuntimeError("emulated training pool of " + std::to_string(bytes) +
                               " bytes exceeds the storage limit of " + std::to_string(options_->storage_limit_bytes) +
                               " bytes");
    }
  }
  // Unpacks n target values from 32-bit words, either one float bit pattern per word or two half
  // floats per word. An odd count rounds up: n = 3 needs (3 + 1) / 2 = 2 words, and the upper half
  // of the last one is ignored.
  static std::vector<float> decode_words(std::span<const std::uint32_t> words, bool f16, std::size_t n) {
    const std::size_t need = f16 ? (n + 1) / 2 : n;
    if (words.size() != need) {
      throw core::ValueError("target words: expected " + std::to_string(need) + ", got " +
                             std::to_string(words.size()));
    }
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (f16) {
        const std::uint32_t w = words[i / 2];
        // The low half comes first: value 0 is the low 16 bits of word 0, value 1 its high 16
        // bits, and value 2 the low 16 bits of word 1.
        out[i] = core::f16_value(static_cast<std::uint16_t>(i % 2 == 0 ? (w & 0xFFFF) : (w >> 16)));
      } else {
        // Copies the bits instead of converting the number, so 0x3F800000 becomes 1.0f.
        std::memcpy(&out[i], &words[i], 4);
      }
    }
    return out;
  }
  // The reference points into pools_, so it must not be kept across a call that adds or clears
  // pools.
  Pool& current() {
    if (selected_ < 0 || selected_ >= static_cast<std::int64_t>(pools_.size())) {
      throw core::RuntimeError("no resident training pool is selected");
    }
    return pools_[static_cast<std::size_t>(selected_)];
  }
  // Copies the chosen rows into contiguous batch arrays. Rows may repeat, but each must lie in [0,
  // pool.size()), as there is no bounds check here; sample() and queue_range_step() produce only
  // such rows.
  void gather(const Pool& pool, const std::vector<std::int64_t>& rows, std::vector<float>& coords,
              std::vector<float>& targets) const {
    const std::size_t out = static_cast<std::size_t>(output_dim());
    coords.clear();
    targets.clear();
    for (std::int64_t r : rows) {
      coords.insert(coords.end(), pool.coords.begin() + r * 3, pool.coords.begin() + r * 3 + 3);
      targets.insert(targets.end(), pool.targets.begin() + r * static_cast<std::int64_t>(out),
                     pool.targets.begin() + (r + 1) * static_cast<std::int64_t>(out));
    }
  }
  // Draws rows with replacement, so a batch may be larger than the pool. Importance sampling
  // applies only when a table has been set; without one the request falls back to uniform draws.
  void sample(std::int64_t batch, bool importance, std::vector<float>& coords, std::vector<float>& targets) {
    Pool& pool = current();
    if (batch <= 0 || pool.size() == 0) throw core::ValueError("pool step needs a positive batch and samples");
    std::vector<std::int64_t> rows(static_cast<std::size_t>(batch));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto& r : rows) {
      if (importance && !pool.cdf.empty()) {
        const float x = static_cast<float>(u(rng_));
        // Picks the first row whose table entry is at least x. With the table 0.25, 1.0, x = 0.2
        // gives row 0 and x = 0.3 gives row 1. The clamp covers an x above the last entry, which
        // rounding can leave slightly below 1.
        r = std::min<std::int64_t>(std::lower_bound(pool.cdf.begin(), pool.cdf.end(), x) - pool.cdf.begin(),
                                   pool.size() - 1);
      } else {
        r = static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(pool.size()));
      }
    }
    gather(pool, rows, coords, targets);
  }
  std::optional<double> queue_step(std::vector<float> coords, std::vector<float> targets, double lr, bool read_loss) {
    // The shapes are checked at issue time, so a mismatched batch throws from the call that passed
    // it and not from a later flush.
    check_batch(coords, targets);
    auto job = [this, c = std::move(coords), t = std::move(targets), lr]() { last_loss_ = cpu_->train_step(c, t, lr); };
    return enqueue(std::move(job), read_loss);
  }
  std::optional<double> queue_pool_step(std::int64_t batch, double lr, bool importance, bool read_loss) {
    // Rows are drawn when the job runs. As the queue is first in, first out, the same sequence of
    // calls draws the same rows whether or not the steps are asynchronous. The captured this means
    // the trainer has to stay at the same address while jobs wait.
    auto job = [this, batch, lr, importance]() {
      std::vector<float> c, t;
      sample(batch, importance, c, t);
      last_loss_ = cpu_->train_step(c, t, lr);
    };
    return enqueue(std::move(job), read_loss);
  }
  std::optional<double> queue_range_step(std::int64_t start, std::int64_t stride, std::int64_t batch, double lr,
                                         bool read_loss) {
    auto job = [this, start, stride, batch, lr]() {
      Pool& pool = current();
      if (batch <= 0 || pool.size() == 0) throw core::ValueError("pool step needs a positive batch and samples");
      std::vector<std::int64_t> rows(static_cast<std::size_t>(batch));
      const std::int64_t n = pool.size();
      // The second modulo brings negative positions into range, since % keeps the sign of its left
      // operand. With n = 5, start = -1 and stride = 2 the rows are 4, 1, 3.
      for (std::int64_t j = 0; j < batch; ++j) rows[static_cast<std::size_t>(j)] = ((start + j * stride) % n + n) % n;
      std::vector<float> c, t;
      gather(pool, rows, c, t);
      last_loss_ = cpu_->train_step(c, t, lr);
    };
    return enqueue(std::move(job), read_loss);
  }
  // Without read_loss the job just waits in the queue. With it the whole queue runs, and since
  // this job is the last in line, last_loss_ is its loss.
  std::optional<double> enqueue(std::function<void()> job, bool read_loss) {
    queue_.push_back(std::move(job));
    if (!read_loss) return std::nullopt;
    flush();
    return last_loss_;
  }

  std::string cls_;
  std::shared_ptr<EmulatedGpuOptions> options_;
  std::shared_ptr<EmulatedGpuLog> log_;
  std::unique_ptr<CpuTrainer> cpu_;
  std::vector<Pool> pools_;
  // Index into pools_, or -1 when no pool is selected.
  std::int64_t selected_ = -1;
  double alpha_ = 1.0;
  double last_loss_ = 0.0;
  // The fixed seed makes the drawn batches repeatable from run to run. Each trainer has its own
  // generator, so trainers don't disturb each other's draws.
  std::mt19937_64 rng_{20240611};
  // Steps issued but not yet run. There is no flush on destruction, so whatever is still here then
  // is dropped.
  mutable std::deque<std::function<void()>> queue_;
};

// Decoder counterpart of the emulated trainer. It has no queue: each operation is logged, may fail
// on request, and is then computed at once by the CpuDecoder.
class EmulatedGpuDecoder final : public Decoder {
 public:
  EmulatedGpuDecoder(std::string cls, const std::string& config_json, std::shared_ptr<EmulatedGpuOptions> options,
                     std::shared_ptr<EmulatedGpuLog> log)
      : cls_(std::move(cls)), options_(std::move(options)), log_(std::move(log)),
        cpu_(std::make_unique<CpuDecoder>(config_json)) {}

  const char* class_name() const override { return cls_.c_str(); }
  bool has(DecoderOp op) const override { return options_->missing_ops.count(op_name(op)) == 0; }
  std::int64_t output_dim() const override { return cpu_->output_dim(); }
  std::int64_t decoder_in_dim() const override { return cpu_->decoder_in_dim(); }
  std::string adapter_name() const override {
    if (!has(DecoderOp::AdapterName)) missing(DecoderOp::AdapterName);
    return options_->adapter_name;
  }
  std::optional<bool> fused_decode_enabled() const override { return options_->fused_mlp; }
  std::optional<std::int64_t> fused_decode_min_batch() const override { return options_->fused_mlp_min_batch; }
  std::optional<bool> cooperative_decode_enabled() const override { return options_->cooperative_matrix; }
  // Reports a buffer only once weights have been loaded.
  std::optional<std::int64_t> weight_buffer_count() const override { return cpu_->loaded() ? 1 : 0; }
  // Grows by one with each forward() or forward_window() that passes the failure check;
  // forward_area() leaves it unchanged.
  std::optional<std::int64_t> cache_allocation_count() const override { return queries_; }
  std::optional<std::int64_t> area_query_limit() const override { return options_->area_query_limit; }

  std::int64_t load_weights(std::span<const float> w) override {
    device("load_weights", floats(w.size()));
    return cpu_->load_weights(w);
  }
  std::int64_t load_compact_weights(std::span<const std::uint8_t> raw, std::span<const std::uint32_t> recipe) override {
    if (!has(DecoderOp::LoadCompactWeights)) missing(DecoderOp::LoadCompactWeights);
    device("load_compact_weights", args_text("u8[" + std::to_string(raw.size()) + "]", words_text(recipe)));
    return cpu_->load_compact_weights(raw, recipe);
  }
  std::vector<float> forward(std::span<const float> coords) override {
    device("forward", floats(coords.size()));
    ++queries_;
    return cpu_->forward(coords);
  }
  std::vector<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                    std::int64_t width, std::int64_t n, double t_val) override {
    device("forward_window", args_text(off_c, off_r, div_w, div_h, width, n, t_val));
    ++queries_;
    return cpu_->forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
  }
  // Area a covers coordinate rows layout[2a] .. layout[2a] + layout[2a+1] - 1;
  // result[a][o] = sum of areas[i] * output[i][o] over its rows, plus
  // corrections[a * output_dim + o] when corrections are given.
  std::vector<float> forward_area(std::span<const float> coords, std::span<const std::uint32_t> layout,
                                  std::span<const float> areas, std::span<const float> corrections) override {
    if (!has(DecoderOp::ForwardArea)) missing(DecoderOp::ForwardArea);
    device("forward_area", args_text(floats(coords.size()), words_text(layout), floats(areas.size()),
                                     floats(corrections.size())));
    const auto y = cpu_->forward(coords);
    const std::size_t out = static_cast<std::size_t>(output_dim()), rows = coords.size() / 3;
    if (layout.size() % 2 != 0 || areas.size() != rows) throw core::ValueError("forward_area: bad layout or areas");
    const std::size_t n_areas = layout.size() / 2;
    if (!corrections.empty() && corrections.size() != n_areas * out) {
      throw core::ValueError("forward_area: corrections must hold areas x output_dim values");
    }
    std::vector<float> result(n_areas * out, 0.0f);
    for (std::size_t a = 0; a < n_areas; ++a) {
      // Widened to 64 bits so that begin + count can't wrap around and slip past the range check,
      // as 0xFFFFFFFF + 2 would in 32 bits.
      const std::uint64_t begin = layout[2 * a], count = layout[2 * a + 1];
      if (begin + count > rows) throw core::ValueError("forward_area: area outside the coordinates");
      for (std::uint64_t i = begin; i < begin + count; ++i)
        for (std::size_t o = 0; o < out; ++o) result[a * out + o] += areas[i] * y[i * out + o];
      if (!corrections.empty())
        for (std::size_t o = 0; o < out; ++o) result[a * out + o] += corrections[a * out + o];
    }
    return result;
  }

 private:
  // Uses the same log and counter as the trainers, so fail_on_call counts across all emulated
  // objects of one module.
  void device(const std::string& op, std::string args) {
    log_->record(cls_, op, std::move(args));
    if (log_->count_device_call(*options_, op)) throw core::RuntimeError(options_->failure_message);
  }

  std::string cls_;
  std::shared_ptr<EmulatedGpuOptions> options_;
  std::shared_ptr<EmulatedGpuLog> log_;
  std::unique_ptr<CpuDecoder> cpu_;
  std::int64_t queries_ = 0;
};

// ---------------------------------------------------------------------------

EmulatedGpuModule::EmulatedGpuModule(EmulatedGpuOptions options)
    : options_(std::make_shared<EmulatedGpuOptions>(std::move(options))), log_(std::make_shared<EmulatedGpuLog>()) {}

// The set is keyed by std::string and can't be searched with a string_view directly, hence the
// temporary.
bool EmulatedGpuModule::has_class(std::string_view name) const {
  return options_->classes.count(std::string(name)) != 0;
}

namespace {
// Shared first step of the factories. A class that isn't offered throws without a log entry, while
// a configured construction error throws after "__init__" is recorded, so tests can tell an
// attempt from an absent class. Constructions don't go through count_device_call() and so don't
// use up the failure count.
void check_construct(const EmulatedGpuOptions& o, std::string_view name, EmulatedGpuLog& log) {
  if (o.classes.count(std::string(name)) == 0) {
    throw core::RuntimeError("emulated engine has no class '" + std::string(name) + "'");
  }
  log.record(std::string(name), "__init__", "");
  if (auto it = o.construction_errors.find(std::string(name)); it != o.construction_errors.end()) {
    throw core::RuntimeError(it->second);
  }
}
}  // namespace

// "NativeTrainer" yields the plain CPU trainer, whose later calls are neither logged nor subject
// to injected failures. An offered name that isn't a trainer, such as "NativeDecoder", passes
// check_construct() and is logged before the throw at the end.
std::unique_ptr<Trainer> EmulatedGpuModule::new_trainer(std::string_view name, const std::string& config_json) const {
  check_construct(*options_, name, *log_);
  if (name == "NativeTrainer") return std::make_unique<CpuTrainer>(config_json);
  if (name == "NativeWgpuTrainer" || name == "NativeCudaTrainer") {
    return std::make_unique<EmulatedGpuTrainer>(std::string(name), config_json, options_, log_);
  }
  throw core::RuntimeError("'" + std::string(name) + "' is not a trainer class");
}

// Follows the same pattern as new_trainer(): only the two GPU names get the emulated wrapper with
// the shared options and log.
std::unique_ptr<Decoder> EmulatedGpuModule::new_decoder(std::string_view name, const std::string& config_json) const {
  check_construct(*options_, name, *log_);
  if (name == "NativeDecoder") return std::make_unique<CpuDecoder>(config_json);
  if (name == "NativeWgpuDecoder" || name == "NativeCudaDecoder") {
    return std::make_unique<EmulatedGpuDecoder>(std::string(name), config_json, options_, log_);
  }
  throw core::RuntimeError("'" + std::string(name) + "' is not a decoder class");
}

std::unique_ptr<BatchGather> EmulatedGpuModule::new_batch_gather(std::int64_t workers) const {
  check_construct(*options_, "NativeBatchGather", *log_);
  return std::make_unique<BatchGather>(workers);
}

std::optional<std::string> EmulatedGpuModule::wgpu_adapters_json() const { return options_->adapters_json; }

bool EmulatedGpuModule::has_residual_filter() const { return options_->residual_filter; }

ResidualFilterResult EmulatedGpuModule::residual_filter_1x1(std::span<const std::int64_t> indices,
                                                            std::span<const float> differences,
                                                            std::span<const float> thresholds) const {
  // With the option off, the call goes to the base class and leaves no log entry.
  if (!options_->residual_filter) return Module::residual_filter_1x1(indices, differences, thresholds);
  // Logged under the object name "module" and not counted as a device call, so fail_on_call can't
  // hit it. The first argument is the bare number of indices, and the thresholds aren't logged.
  log_->record("module", "native_residual_filter_1x1", args_text(indices.size(), floats(differences.size())));
  return native_residual_filter_1x1(indices, differences, thresholds);
}

}  // namespace qorv::engine
