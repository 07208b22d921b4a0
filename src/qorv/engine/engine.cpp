// Defaults of the engine object model and the built-in engine module (see
// engine.hpp and gpu_engines.hpp).
#include "qorv/engine/engine.hpp"

#include <omp.h>

#include <atomic>

#include "qorv/core/errors.hpp"
#include "qorv/engine/batch_gather.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "qorv/engine/cpu_trainer.hpp"
#include "qorv/engine/gpu_engines.hpp"
#include "qorv/engine/residual_filter.hpp"

namespace qorv::engine {

// Turns calls to operations an engine lacks into exceptions, and creates the built-in engines by
// class name. An optional Trainer or Decoder method that a subclass does not override lands in
// missing(), which builds its message from class_name() and op_name() and throws. Callers
// therefore ask has() first, and has_class() before creating an object through a Module.
// NativeModule compares the requested name with fixed strings and hands the configuration text on
// unparsed; native_module() gives out its one shared instance. The thread count is process-wide
// state kept apart from the module in an atomic.
const char* op_name(TrainerOp op) {
  switch (op) {
    case TrainerOp::TrainStepStreaming: return "train_step_streaming";
    case TrainerOp::TrainStepStreamingF16: return "train_step_streaming_f16";
    case TrainerOp::SetLossWeights: return "set_loss_weights";
    case TrainerOp::Forward: return "forward";
    case TrainerOp::UploadTrainingPool: return "upload_training_pool";
    case TrainerOp::ClearTrainingPools: return "clear_training_pools";
    case TrainerOp::SelectTrainingPool: return "select_training_pool";
    case TrainerOp::AppendIndexedTrainingPool: return "append_indexed_training_pool";
    case TrainerOp::UpdateTrainingPoolCdf: return "update_training_pool_cdf";
    case TrainerOp::SetTrainingPoolImportanceAlpha: return "set_training_pool_importance_alpha";
    case TrainerOp::RefreshTrainingPoolCdf: return "refresh_training_pool_cdf";
    case TrainerOp::TrainStepFromPool: return "train_step_from_pool";
    case TrainerOp::TrainStepFromPoolAsync: return "train_step_from_pool_async";
    case TrainerOp::TrainStepFromPoolRange: return "train_step_from_pool_range";
    case TrainerOp::TrainStepFromPoolRangeAsync: return "train_step_from_pool_range_async";
    case TrainerOp::ProfileTrainStep: return "profile_train_step";
    case TrainerOp::ProfileTrainStepFromPool: return "profile_train_step_from_pool";
    case TrainerOp::AdapterName: return "adapter_name";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers that check enum switches can warn when a new operation has no name here.
  return "?";
}

const char* op_name(DecoderOp op) {
  switch (op) {
    case DecoderOp::AdapterName: return "adapter_name";
    case DecoderOp::LoadCompactWeights: return "load_compact_weights";
    case DecoderOp::ForwardArea: return "forward_area";
  }
  return "?";
}

// Declared [[noreturn]], which is why the non-void defaults below can consist of this call alone
// and need no return statement. The class name comes from the virtual class_name(), so one body
// serves every subclass: select_training_pool on a CpuTrainer gives "'NativeTrainer' object has no
// attribute 'select_training_pool'".
void Trainer::missing(TrainerOp op) const {
  throw core::NotImplementedError(std::string("'") + class_name() + "' object has no attribute '" + op_name(op) + "'");
}
void Decoder::missing(DecoderOp op) const {
  throw core::NotImplementedError(std::string("'") + class_name() + "' object has no attribute '" + op_name(op) + "'");
}

// Nothing ties these defaults to has(), which each subclass answers itself. Overriding one of them
// means updating that subclass's has() as well, or callers that ask first will not use the new
// operation.
std::string Trainer::adapter_name() const { missing(TrainerOp::AdapterName); }
std::optional<double> Trainer::train_step_streaming(std::span<const float>, std::span<const float>, double, bool) {
  missing(TrainerOp::TrainStepStreaming);
}
std::optional<double> Trainer::train_step_streaming_f16(std::span<const float>, std::span<const std::uint32_t>,
                                                        double, bool) {
  missing(TrainerOp::TrainStepStreamingF16);
}
std::int64_t Trainer::set_loss_weights(std::span<const float>) { missing(TrainerOp::SetLossWeights); }
std::vector<float> Trainer::forward(std::span<const float>) { missing(TrainerOp::Forward); }
std::int64_t Trainer::upload_training_pool(std::span<const float>, std::span<const float>) {
  missing(TrainerOp::UploadTrainingPool);
}
// CpuTrainer overrides this with an empty body, so clearing pools succeeds there while uploading
// or selecting one still throws.
void Trainer::clear_training_pools() { missing(TrainerOp::ClearTrainingPools); }
std::int64_t Trainer::select_training_pool(std::int64_t) { missing(TrainerOp::SelectTrainingPool); }
std::int64_t Trainer::append_indexed_training_pool(std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                                                   bool, std::span<const float>, std::int64_t, std::int64_t) {
  missing(TrainerOp::AppendIndexedTrainingPool);
}
std::int64_t Trainer::update_training_pool_cdf(std::span<const float>) { missing(TrainerOp::UpdateTrainingPoolCdf); }
void Trainer::set_training_pool_importance_alpha(double) { missing(TrainerOp::SetTrainingPoolImportanceAlpha); }
std::int64_t Trainer::refresh_training_pool_cdf() { missing(TrainerOp::RefreshTrainingPoolCdf); }
double Trainer::train_step_from_pool(std::int64_t, double, bool) { missing(TrainerOp::TrainStepFromPool); }
// Throws during the call itself, like the synchronous variant; no error is deferred to a later
// step.
void Trainer::train_step_from_pool_async(std::int64_t, double, bool) { missing(TrainerOp::TrainStepFromPoolAsync); }
double Trainer::train_step_from_pool_range(std::int64_t, std::int64_t, std::int64_t, double) {
  missing(TrainerOp::TrainStepFromPoolRange);
}
void Trainer::train_step_from_pool_range_async(std::int64_t, std::int64_t, std::int64_t, double) {
  missing(TrainerOp::TrainStepFromPoolRangeAsync);
}
std::vector<double> Trainer::profile_train_step(std::span<const float>, std::span<const float>, double) {
  missing(TrainerOp::ProfileTrainStep);
}
std::vector<double> Trainer::profile_train_step_from_pool(std::int64_t, double, bool) {
  missing(TrainerOp::ProfileTrainStepFromPool);
}

std::string Decoder::adapter_name() const { missing(DecoderOp::AdapterName); }
std::int64_t Decoder::load_compact_weights(std::span<const std::uint8_t>, std::span<const std::uint32_t>) {
  missing(DecoderOp::LoadCompactWeights);
}
std::vector<float> Decoder::forward_area(std::span<const float>, std::span<const std::uint32_t>,
                                         std::span<const float>, std::span<const float>) {
  missing(DecoderOp::ForwardArea);
}

// A module without this function raises RuntimeError, not the NotImplementedError that absent
// trainer and decoder operations raise, so a handler for one kind need not catch the other.
std::unique_ptr<BatchGather> Module::new_batch_gather(std::int64_t) const {
  throw core::RuntimeError("engine module has no NativeBatchGather");
}
// Goes with the base has_residual_filter(), which returns false; a module has to override both
// together.
ResidualFilterResult Module::residual_filter_1x1(std::span<const std::int64_t>, std::span<const float>,
                                                 std::span<const float>) const {
  throw core::RuntimeError("engine module has no native_residual_filter_1x1");
}

// These four throw before looking at the configuration, so a malformed one gives the same
// RuntimeError as a valid one.
std::unique_ptr<Trainer> new_wgpu_trainer(const std::string&) { throw core::RuntimeError(kWgpuUnavailable); }
std::unique_ptr<Trainer> new_cuda_trainer(const std::string&) { throw core::RuntimeError(kCudaUnavailable); }
std::unique_ptr<Decoder> new_wgpu_decoder(const std::string&) { throw core::RuntimeError(kWgpuUnavailable); }
std::unique_ptr<Decoder> new_cuda_decoder(const std::string&) { throw core::RuntimeError(kCudaUnavailable); }

namespace {

class NativeModule final : public Module {
 public:
  // True means the name is known, not that construction succeeds: the Wgpu and Cuda names pass
  // here and then throw when created. The match is exact and case-sensitive. A name added here
  // also needs a branch in the matching factory below.
  bool has_class(std::string_view name) const override {
    return name == "NativeTrainer" || name == "NativeWgpuTrainer" || name == "NativeCudaTrainer" ||
           name == "NativeDecoder" || name == "NativeWgpuDecoder" || name == "NativeCudaDecoder" ||
           name == "NativeBatchGather";
  }
  std::unique_ptr<Trainer> new_trainer(std::string_view name, const std::string& config_json) const override {
    if (name == "NativeTrainer") return std::make_unique<CpuTrainer>(config_json);
    if (name == "NativeWgpuTrainer") return new_wgpu_trainer(config_json);
    if (name == "NativeCudaTrainer") return new_cuda_trainer(config_json);
    // "NativeBatchGather" ends here too, although has_class() accepts it, because it is created
    // through new_batch_gather().
    throw core::RuntimeError("engine module has no trainer class '" + std::string(name) + "'");
  }
  std::unique_ptr<Decoder> new_decoder(std::string_view name, const std::string& config_json) const override {
    if (name == "NativeDecoder") return std::make_unique<CpuDecoder>(config_json);
    if (name == "NativeWgpuDecoder") return new_wgpu_decoder(config_json);
    if (name == "NativeCudaDecoder") return new_cuda_decoder(config_json);
    throw core::RuntimeError("engine module has no decoder class '" + std::string(name) + "'");
  }
  std::unique_ptr<BatchGather> new_batch_gather(std::int64_t workers) const override {
    return std::make_unique<BatchGather>(workers);
  }
  // The one adapter this build drives: WGPU requests decode on the CPU
  // engine, so it is listed as what it is.
  std::optional<std::string> wgpu_adapters_json() const override {
    // The js delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early. The two adjacent literals join into one
    // JSON array.
    return R"js([{"index": 0, "backend": "CPU", "name": "QORV CPU engine (no WGPU device in this build)", )js"
           R"js("device_type": "Cpu", "preferred": true}])js";
  }
  bool has_residual_filter() const override { return true; }
  ResidualFilterResult residual_filter_1x1(std::span<const std::int64_t> indices, std::span<const float> differences,
                                           std::span<const float> thresholds) const override {
    return native_residual_filter_1x1(indices, differences, thresholds);
  }
};

// Zero means no explicit choice. Atomic, so one thread may set it while another reads it.
std::atomic<int> g_threads{0};

}  // namespace

// Built on the first call, with initialization that is thread-safe by the language rules. The
// object has no data members, so sharing it between callers shares no mutable state.
const Module& native_module() {
  static const NativeModule module;
  return module;
}

// Negative counts are stored as 0: after set_thread_count(-3), thread_count() returns the OpenMP
// maximum, and after set_thread_count(4) it returns 4.
void set_thread_count(int threads) { g_threads.store(threads < 0 ? 0 : threads); }

int thread_count() {
  // Loaded once, so the test and the returned value agree even if another thread stores a new
  // count in between. The OpenMP maximum is not cached but asked for on each call that finds 0.
  const int t = g_threads.load();
  return t > 0 ? t : omp_get_max_threads();
}

}  // namespace qorv::engine
