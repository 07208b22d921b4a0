// NativeDecoder: construction by device, weight loading (own decoder or
// shared pool) and queries with the one-time move to the CPU after a WGPU
// failure. A move to the CPU is permanent for the object.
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
    _set_decoder(engine_->new_decoder(kCudaDecoder, config_json_), "cuda");
    return;
  }
  if (pool_ != nullptr) {
    // Only the widths are needed; GPU memory is taken when the pool makes the
    // model resident at its first use.
    const auto meta = new_cpu_decoder();
    device_ = "wgpu";
    last_device_ = "wgpu";
    out_dim_ = meta->output_dim();
    decoder_in_dim_ = meta->decoder_in_dim();
    adapter_name_ = "Shared WGPU decoder pool";
    pool_owner_ = pool_->new_owner();
    return;
  }
  try {
    _set_decoder(engine_->new_decoder(kWgpuDecoder, config_json_), "wgpu");
  } catch (const std::exception& e) {
    fallback_reason_ = core::error_str(e);
    _set_decoder(new_cpu_decoder(), "cpu");
  }
}

std::unique_ptr<engine::Decoder> NativeDecoder::new_cpu_decoder() const {
  return engine_->new_decoder(kCpuDecoder, config_json_);
}

void NativeDecoder::_set_decoder(std::unique_ptr<engine::Decoder> decoder, const std::string& device) {
  if (decoder == nullptr) throw core::TypeError("_set_decoder() needs an engine decoder");
  const std::int64_t out = decoder->output_dim();
  const std::int64_t in = decoder->decoder_in_dim();
  adapter_name_ = decoder->has(engine::DecoderOp::AdapterName) ? decoder->adapter_name() : std::string("CPU");
  decoder_ = std::move(decoder);
  device_ = device;
  last_device_ = device;
  out_dim_ = out;
  decoder_in_dim_ = in;
}

engine::Decoder* NativeDecoder::_decoder_for_query(std::int64_t) {
  last_device_ = device_;
  return decoder_.get();
}

Json NativeDecoder::_pool_info() const {
  if (!uses_shared_wgpu_pool()) return Json::object();
  return pool_->owner_info(_pool_owner_key());
}

DecoderWeights NativeDecoder::_pool_weights() const {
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
  return decoder_ ? (decoder_.get()->*field)().value_or(0) : 0;
}

bool NativeDecoder::switch_fact(const char* key, std::optional<bool> (engine::Decoder::*field)() const) const {
  if (uses_shared_wgpu_pool()) {
    const Json info = _pool_info();
    const Json* v = core::find(info, key);
    return v ? core::truthy(*v) : false;
  }
  return decoder_ ? (decoder_.get()->*field)().value_or(false) : false;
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
  DecoderWeights retained = flat;
  if (options.copy_fallback) {
    if (const auto* arr = std::get_if<core::NdArray<float>>(&flat)) retained = arr->clone();
  }

  if (pool_ != nullptr && device_ == "wgpu") {
    weights_ = retained;
    ++pool_generation_;
    try {
      const PoolPrepareResult r = pool_->prepare(_pool_owner_key(), config_json_, *weights_);
      adapter_name_ = r.adapter_name;
      if (options.reload_callback) {
        weight_loader_ = options.reload_callback;
        weights_.reset();
      }
      return r.loaded;
    } catch (const std::exception& e) {
      fallback_reason_ = core::error_str(e);
      _set_decoder(new_cpu_decoder(), "cpu");
      const UploadResult up = upload_native_weights(*decoder_, *weights_);
      weights_.reset();
      return up.loaded;
    }
  }

  std::int64_t loaded = 0;
  try {
    loaded = upload_native_weights(*decoder_, flat).loaded;
  } catch (const std::exception& e) {
    if (requested_device_ != "wgpu" || device_ != "wgpu") throw;
    fallback_reason_ = core::error_str(e);
    _set_decoder(new_cpu_decoder(), "cpu");
    loaded = upload_native_weights(*decoder_, flat).loaded;
  }
  if (requested_device_ == "wgpu") weights_ = std::move(retained);
  return loaded;
}

void NativeDecoder::_retry_on_cpu(const std::exception& error) {
  if (requested_device_ != "wgpu" || device_ != "wgpu" || (!weights_ && !weight_loader_)) throw;
  fallback_reason_ = core::error_str(error);
  _set_decoder(new_cpu_decoder(), "cpu");
  upload_native_weights(*decoder_, _pool_weights());
  weights_.reset();
  weight_loader_ = nullptr;
}

core::NdArray<float> NativeDecoder::forward(const core::NdArray<float>& coords) {
  if (uses_shared_wgpu_pool()) {
    try {
      last_device_ = "wgpu";
      return pool_->forward(_pool_owner_key(), config_json_, pool_source(), coords);
    } catch (const std::exception& e) {
      _retry_on_cpu(e);
      return rows_from(decoder_->forward(coords.span()), decoder_->output_dim());
    }
  }
  engine::Decoder* d = _decoder_for_query(rows_of(coords));
  try {
    return rows_from(d->forward(coords.span()), d->output_dim());
  } catch (const std::exception& e) {
    _retry_on_cpu(e);
    return rows_from(decoder_->forward(coords.span()), decoder_->output_dim());
  }
}

core::NdArray<float> NativeDecoder::forward_window(std::int64_t off_c, std::int64_t off_r, double div_w,
                                                   double div_h, std::int64_t width, std::int64_t n, double t_val) {
  if (uses_shared_wgpu_pool()) {
    try {
      last_device_ = "wgpu";
      return pool_->forward_window(_pool_owner_key(), config_json_, pool_source(), off_c, off_r, div_w, div_h, width,
                                   n, t_val);
    } catch (const std::exception& e) {
      _retry_on_cpu(e);
      return rows_from(decoder_->forward_window(off_c, off_r, div_w, div_h, width, n, t_val),
                       decoder_->output_dim());
    }
  }
  engine::Decoder* d = _decoder_for_query(n);
  try {
    return rows_from(d->forward_window(off_c, off_r, div_w, div_h, width, n, t_val), d->output_dim());
  } catch (const std::exception& e) {
    _retry_on_cpu(e);
    return rows_from(decoder_->forward_window(off_c, off_r, div_w, div_h, width, n, t_val), decoder_->output_dim());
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
  if (device_ != "wgpu") throw NativeCapabilityError("GPU area reduction is unavailable");
  return run(*decoder_);
}

std::int64_t NativeDecoder::area_query_limit() {
  if (uses_shared_wgpu_pool()) {
    std::lock_guard guard(pool_->lock());
    WgpuDecoderSlot& slot = pool_->_acquire_slot(_pool_owner_key(), config_json_, pool_source());
    return slot.decoder->area_query_limit().value_or(0);
  }
  if (device_ != "wgpu") return 0;
  return decoder_->area_query_limit().value_or(0);
}

}  // namespace qorv::reader
