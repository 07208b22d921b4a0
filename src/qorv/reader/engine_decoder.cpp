// NativeDecoder: construction by device, weight loading (own decoder or
// shared pool) and queries with the one-time move to the CPU after a WGPU
// failure; a GPU decoder that cannot be made leaves the object on the CPU. A move to the CPU is permanent for the object. Queries run on
// several threads at once: the state they can change sits behind one mutex,
// and a query keeps the decoder it started with alive until it ends.
#include "qorv/reader/engine_decoder.hpp"

#include <utility>

#include "qorv/core/errors.hpp"

namespace qorv::reader {

using core::Json;

namespace {

constexpr const char* kCpuDecoder = "NativeDecoder";
constexpr const char* kWgpuDecoder = "NativeWgpuDecoder";
constexpr const char* kCudaDecoder = "NativeCudaDecoder";

std::int64_t rows_of(const core::NdArray<float>& coords) {
  return coords.ndim() == 0 ? 0 : coords.shape(0);
}

}  // namespace

NativeDecoder::NativeDecoder(const Json& model_config, std::string device,
                             std::shared_ptr<NativeWgpuDecoderPool> decoder_pool, const engine::Module* engine)
    : engine_(engine) {
  validate_native_config(model_config);
  if (device != "cpu" && device != "wgpu" && device != "cuda") {
    throw core::ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
  }
  if (engine == nullptr) {
    throw core::RuntimeError("native backends require a pyqorv wheel with the built-in pyqorv._native extension");
  }
  config_json_ = core::dumps(model_config, core::DumpOptions{.indent = -1, .ensure_ascii = true});
  requested_device_ = device;
  pool_ = std::move(decoder_pool);
  if (pool_ != nullptr && device != "wgpu") throw core::ValueError("decoder_pool is only valid for device='wgpu'");

  if (device == "cpu") {
    _set_decoder(new_cpu_decoder(), "cpu");
    return;
  }
  if (device == "cuda") {
    install_gpu_or_cpu(kCudaDecoder, "cuda");
    return;
  }
  if (pool_ != nullptr) {
    // Only the widths are needed; GPU memory is taken when the pool makes the
    // model resident at its first use.
    const auto meta = new_cpu_decoder();
    // The pool's lock is always taken before ours (a pool miss asks us for
    // the weights), never inside it.
    const std::int64_t owner = pool_->new_owner();
    std::lock_guard lock(state_mutex_);
    device_ = "wgpu";
    last_device_ = "wgpu";
    out_dim_ = meta->output_dim();
    decoder_in_dim_ = meta->decoder_in_dim();
    adapter_name_ = "Shared WGPU decoder pool";
    pool_owner_ = owner;
    return;
  }
  install_gpu_or_cpu(kWgpuDecoder, "wgpu");
}

void NativeDecoder::install_gpu_or_cpu(const char* engine_class, const std::string& device) {
  // The CPU engine serves every native mode: a GPU decoder this build or
  // machine cannot make leaves the object on the CPU, with the reason kept.
  try {
    _set_decoder(engine_->new_decoder(engine_class, config_json_), device);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(state_mutex_);
      fallback_reason_ = core::error_str(e);
    }
    _set_decoder(new_cpu_decoder(), "cpu");
  }
}

std::unique_ptr<engine::Decoder> NativeDecoder::new_cpu_decoder() const {
  return engine_->new_decoder(kCpuDecoder, config_json_);
}

void NativeDecoder::_set_decoder(std::unique_ptr<engine::Decoder> decoder, const std::string& device) {
  if (decoder == nullptr) throw core::TypeError("_set_decoder() needs an engine decoder");
  std::lock_guard lock(state_mutex_);
  set_decoder_locked(std::move(decoder), device);
}

void NativeDecoder::set_decoder_locked(std::shared_ptr<engine::Decoder> decoder, const std::string& device) {
  const std::int64_t out = decoder->output_dim();
  const std::int64_t in = decoder->decoder_in_dim();
  adapter_name_ = decoder->has(engine::DecoderOp::AdapterName) ? decoder->adapter_name() : std::string("CPU");
  decoder_ = std::move(decoder);
  device_ = device;
  last_device_ = device;
  // The widths come from the configuration and never change; written only
  // when they do, so a move during queries does not touch what they read.
  if (out_dim_ != out) out_dim_ = out;
  if (decoder_in_dim_ != in) decoder_in_dim_ = in;
}

std::shared_ptr<engine::Decoder> NativeDecoder::_decoder_for_query(std::int64_t) {
  std::lock_guard lock(state_mutex_);
  last_device_ = device_;
  return decoder_;
}

engine::Decoder* NativeDecoder::_engine_decoder() const {
  std::lock_guard lock(state_mutex_);
  return decoder_.get();
}

void NativeDecoder::mark_used(const char* device) {
  std::lock_guard lock(state_mutex_);
  last_device_ = device;
}

std::string NativeDecoder::device() const {
  std::lock_guard lock(state_mutex_);
  return device_;
}

std::string NativeDecoder::last_device() const {
  std::lock_guard lock(state_mutex_);
  return last_device_;
}

std::optional<std::string> NativeDecoder::fallback_reason() const {
  std::lock_guard lock(state_mutex_);
  return fallback_reason_;
}

std::string NativeDecoder::adapter_name() const {
  std::lock_guard lock(state_mutex_);
  return adapter_name_;
}

bool NativeDecoder::uses_shared_wgpu_pool() const {
  if (pool_ == nullptr) return false;
  std::lock_guard lock(state_mutex_);
  return device_ == "wgpu";
}

bool NativeDecoder::_has_retained_weights() const {
  std::lock_guard lock(state_mutex_);
  return weights_.has_value();
}

bool NativeDecoder::_has_weight_loader() const {
  std::lock_guard lock(state_mutex_);
  return static_cast<bool>(weight_loader_);
}

Json NativeDecoder::_pool_info() const {
  if (!uses_shared_wgpu_pool()) return Json::object();
  return pool_->owner_info(_pool_owner_key());
}

DecoderWeights NativeDecoder::_pool_weights() const {
  std::lock_guard lock(state_mutex_);
  return pool_weights_locked();
}

DecoderWeights NativeDecoder::pool_weights_locked() const {
  if (weights_) return *weights_;
  if (weight_loader_) return weight_loader_();
  throw core::RuntimeError("shared WGPU decoder weights are unavailable");
}

WeightSource NativeDecoder::pool_source() const {
  // The pool calls this only on a miss, so a resident owner never
  // materialises its weights on the host.
  return WeightLoader([this] { return _pool_weights(); });
}

std::int64_t NativeDecoder::count_fact(const char* key,
                                       std::optional<std::int64_t> (engine::Decoder::*field)() const) const {
  if (uses_shared_wgpu_pool()) {
    const Json info = _pool_info();
    const Json* v = core::find(info, key);
    return v ? core::to_int(*v) : 0;
  }
  const auto decoder = _decoder_snapshot();
  return decoder ? (decoder.get()->*field)().value_or(0) : 0;
}

bool NativeDecoder::switch_fact(const char* key, std::optional<bool> (engine::Decoder::*field)() const) const {
  if (uses_shared_wgpu_pool()) {
    const Json info = _pool_info();
    const Json* v = core::find(info, key);
    return v ? core::truthy(*v) : false;
  }
  const auto decoder = _decoder_snapshot();
  return decoder ? (decoder.get()->*field)().value_or(false) : false;
}

std::int64_t NativeDecoder::fused_decode_min_batch() const {
  return count_fact("fused_decode_min_batch", &engine::Decoder::fused_decode_min_batch);
}
bool NativeDecoder::fused_decode_enabled() const {
  return switch_fact("fused_decode_enabled", &engine::Decoder::fused_decode_enabled);
}
bool NativeDecoder::cooperative_decode_enabled() const {
  return switch_fact("cooperative_decode_enabled", &engine::Decoder::cooperative_decode_enabled);
}
std::int64_t NativeDecoder::weight_buffer_count() const {
  return count_fact("weight_buffer_count", &engine::Decoder::weight_buffer_count);
}
std::int64_t NativeDecoder::cache_allocation_count() const {
  return count_fact("cache_allocation_count", &engine::Decoder::cache_allocation_count);
}

std::int64_t NativeDecoder::load_weights(const DecoderWeights& flat, const LoadWeightsOptions& options) {
  // Loading does not overlap with queries; the lock is taken only around the
  // state it changes, as the calls below take it themselves.
  DecoderWeights retained = flat;
  if (options.copy_fallback) {
    if (const auto* arr = std::get_if<core::NdArray<float>>(&flat)) retained = arr->clone();
  }

  if (uses_shared_wgpu_pool()) {
    DecoderWeights weights;
    {
      std::lock_guard lock(state_mutex_);
      weights_ = retained;
      weights = *weights_;
    }
    ++pool_generation_;
    try {
      const PoolPrepareResult r = pool_->prepare(_pool_owner_key(), config_json_, weights);
      std::lock_guard lock(state_mutex_);
      adapter_name_ = r.adapter_name;
      if (options.reload_callback) {
        weight_loader_ = options.reload_callback;
        weights_.reset();
      }
      return r.loaded;
    } catch (const std::exception& e) {
      std::lock_guard lock(state_mutex_);
      fallback_reason_ = core::error_str(e);
      set_decoder_locked(new_cpu_decoder(), "cpu");
      const UploadResult up = upload_native_weights(*decoder_, *weights_);
      weights_.reset();
      return up.loaded;
    }
  }

  std::int64_t loaded = 0;
  const std::shared_ptr<engine::Decoder> current = _decoder_snapshot();
  try {
    loaded = upload_native_weights(*current, flat).loaded;
  } catch (const std::exception& e) {
    if (requested_device_ != "wgpu" || device() != "wgpu") throw;
    std::lock_guard lock(state_mutex_);
    fallback_reason_ = core::error_str(e);
    set_decoder_locked(new_cpu_decoder(), "cpu");
    loaded = upload_native_weights(*decoder_, flat).loaded;
  }
  if (requested_device_ == "wgpu") {
    std::lock_guard lock(state_mutex_);
    weights_ = std::move(retained);
  }
  return loaded;
}

std::shared_ptr<engine::Decoder> NativeDecoder::_decoder_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return decoder_;
}

std::shared_ptr<engine::Decoder> NativeDecoder::_retry_on_cpu(const std::exception& error,
                                                              const engine::Decoder* failed) {
  std::lock_guard lock(state_mutex_);
  // Another query moved the decoder while this one ran: retry on its choice.
  if (requested_device_ == "wgpu" && device_ == "cpu" && decoder_ && decoder_.get() != failed) return decoder_;
  if (requested_device_ != "wgpu" || device_ != "wgpu" || (!weights_ && !weight_loader_)) throw;
  fallback_reason_ = core::error_str(error);
  std::shared_ptr<engine::Decoder> cpu = new_cpu_decoder();
  upload_native_weights(*cpu, pool_weights_locked());
  set_decoder_locked(cpu, "cpu");
  weights_.reset();
  weight_loader_ = nullptr;
  return cpu;
}

core::NdArray<float> NativeDecoder::forward(const core::NdArray<float>& coords) {
  if (uses_shared_wgpu_pool()) {
    try {
      mark_used("wgpu");
      return pool_->forward(_pool_owner_key(), config_json_, pool_source(), coords);
    } catch (const std::exception& e) {
      const auto d = _retry_on_cpu(e, nullptr);
      return rows_from(d->forward(coords.span()), d->output_dim());
    }
  }
  const auto d = _decoder_for_query(rows_of(coords));
  try {
    return rows_from(d->forward(coords.span()), d->output_dim());
  } catch (const std::exception& e) {
    const auto cpu = _retry_on_cpu(e, d.get());
    return rows_from(cpu->forward(coords.span()), cpu->output_dim());
  }
}

core::NdArray<float> NativeDecoder::forward_window(std::int64_t off_c, std::int64_t off_r, double div_w,
                                                   double div_h, std::int64_t width, std::int64_t n, double t_val) {
  if (uses_shared_wgpu_pool()) {
    try {
      mark_used("wgpu");
      return pool_->forward_window(_pool_owner_key(), config_json_, pool_source(), off_c, off_r, div_w, div_h, width,
                                   n, t_val);
    } catch (const std::exception& e) {
      const auto d = _retry_on_cpu(e, nullptr);
      return rows_from(d->forward_window(off_c, off_r, div_w, div_h, width, n, t_val), d->output_dim());
    }
  }
  const auto d = _decoder_for_query(n);
  try {
    return rows_from(d->forward_window(off_c, off_r, div_w, div_h, width, n, t_val), d->output_dim());
  } catch (const std::exception& e) {
    const auto cpu = _retry_on_cpu(e, d.get());
    return rows_from(cpu->forward_window(off_c, off_r, div_w, div_h, width, n, t_val), cpu->output_dim());
  }
}

core::NdArray<float> NativeDecoder::forward_area(const core::NdArray<float>& coords,
                                                 const core::NdArray<std::uint32_t>& layout,
                                                 const core::NdArray<float>& areas,
                                                 const core::NdArray<float>& corrections) {
  auto run = [&](engine::Decoder& d) {
    std::vector<float> out = d.forward_area(coords.span(), layout.span(), areas.span(), corrections.span());
    const auto size = static_cast<std::int64_t>(out.size());
    return array_from(std::move(out), {size});
  };
  if (uses_shared_wgpu_pool()) {
    // Held across acquisition and dispatch so no other owner can take the
    // slot over in between.
    std::lock_guard guard(pool_->lock());
    WgpuDecoderSlot& slot = pool_->_acquire_slot(_pool_owner_key(), config_json_, pool_source());
    return run(*slot.decoder);
  }
  if (device() != "wgpu") throw NativeCapabilityError("GPU area reduction is unavailable");
  return run(*_decoder_snapshot());
}

std::int64_t NativeDecoder::area_query_limit() {
  if (uses_shared_wgpu_pool()) {
    std::lock_guard guard(pool_->lock());
    WgpuDecoderSlot& slot = pool_->_acquire_slot(_pool_owner_key(), config_json_, pool_source());
    return slot.decoder->area_query_limit().value_or(0);
  }
  if (device() != "wgpu") return 0;
  return _decoder_snapshot()->area_query_limit().value_or(0);
}

}  // namespace qorv::reader
