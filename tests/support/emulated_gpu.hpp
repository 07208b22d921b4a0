// A GPU engine emulated on the host, for tests of the wrappers' pool, async,
// compact-upload and fallback logic. Its trainers and decoders compute with
// the CPU engine's kernels and add what a GPU engine has: resident and
// indexed training pools, queued asynchronous steps, a storage limit, compact
// weight upload, adapter facts and failure on the Nth device call. Every call
// is recorded in a shared log so tests can see what reached the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qorv/engine/engine.hpp"

namespace qorv::engine {

struct EmulatedGpuOptions {
  // Class names this module offers; absent ones make has_class() false.
  std::set<std::string> classes = {"NativeTrainer",     "NativeWgpuTrainer", "NativeCudaTrainer",
                                   "NativeDecoder",     "NativeWgpuDecoder", "NativeCudaDecoder",
                                   "NativeBatchGather"};
  // Constructing a class named here raises RuntimeError with the mapped text.
  std::map<std::string, std::string> construction_errors;
  // Operations a GPU object lacks (by op_name(), e.g. "train_step_streaming",
  // "set_loss_weights", "load_compact_weights", "forward", "adapter_name").
  std::set<std::string> missing_ops;
  std::string adapter_name = "Emulated GPU";
  std::int64_t storage_limit_bytes = 256ll << 20;  // pool uploads above it fail
  std::int64_t scratch_bytes_per_query = 4096;
  bool cooperative_matrix = false;
  bool fused_mlp = false;
  std::int64_t fused_mlp_min_batch = 0;
  std::int64_t area_query_limit = 1 << 16;
  // Device calls of GPU objects are counted module-wide from 1; the call
  // whose number is fail_on_call (and, when fail_always, every later one)
  // raises RuntimeError(failure_message) before touching any state. 0: never.
  std::int64_t fail_on_call = 0;
  bool fail_always = false;
  std::string failure_message = "emulated device lost";
  // Restrict failures to calls of these operations (empty: any device call).
  std::set<std::string> fail_ops;
  // Also offer the module function wgpu_adapters_json() with this text.
  std::optional<std::string> adapters_json;
  bool residual_filter = true;
};

// One recorded engine call: object class, operation and a short rendering of
// the scalar arguments (arrays are summarised by length; uint32 word arrays
// up to 16 words are written out in hexadecimal).
struct EmulatedCall {
  std::string object;
  std::string op;
  std::string args;
};

class EmulatedGpuLog {
 public:
  void record(std::string object, std::string op, std::string args);
  std::vector<EmulatedCall> calls() const;
  // Operation names in call order, optionally only of one object class.
  std::vector<std::string> ops(const std::string& object = "") const;
  void clear();
  // Counts a device call and says whether it must fail.
  bool count_device_call(const EmulatedGpuOptions& options, const std::string& op);
  std::int64_t device_calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<EmulatedCall> calls_;
  std::int64_t device_calls_ = 0;
};

class EmulatedGpuModule final : public Module {
 public:
  explicit EmulatedGpuModule(EmulatedGpuOptions options = {});

  EmulatedGpuOptions& options() { return *options_; }
  EmulatedGpuLog& log() { return *log_; }

  bool has_class(std::string_view name) const override;
  std::unique_ptr<Trainer> new_trainer(std::string_view class_name, const std::string& config_json) const override;
  std::unique_ptr<Decoder> new_decoder(std::string_view class_name, const std::string& config_json) const override;
  std::unique_ptr<BatchGather> new_batch_gather(std::int64_t workers) const override;
  std::optional<std::string> wgpu_adapters_json() const override;
  bool has_residual_filter() const override;
  ResidualFilterResult residual_filter_1x1(std::span<const std::int64_t> indices, std::span<const float> differences,
                                           std::span<const float> thresholds) const override;

 private:
  // Shared with every object the module made, so options changed after
  // construction (for example fail_on_call) take effect at once.
  std::shared_ptr<EmulatedGpuOptions> options_;
  std::shared_ptr<EmulatedGpuLog> log_;
};

// The emulated GPU trainer. Pools live in host memory: upload_training_pool
// stores copies (RuntimeError when coords + targets exceed the storage
// limit); append_indexed_training_pool builds coordinates from the indices as
// the device would (x, y from row/column centres of a grid_width-wide grid of
// spatial_size cells: x = (col + 0.5) / grid_width, y = (row + 0.5) /
// grid_height, t = time_values[p / spatial_size]); uniform and importance
// draws come from a fixed-seed generator; asynchronous steps are queued and
// run, in order, before any later synchronous call. Exposed for tests that
// want to inspect pools.
class EmulatedGpuTrainer;
class EmulatedGpuDecoder;

}  // namespace qorv::engine
