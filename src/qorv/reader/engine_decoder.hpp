// The reader's decoder over the native engine: one object per loaded chunk
// model. It picks the engine decoder by device ("cpu", "wgpu", "cuda"),
// falls back to the CPU when a WGPU decoder cannot be created, loaded or
// queried (once, recording why), and, given a shared WGPU pool, owns no GPU
// decoder at all but decodes through the pool as one of its owners.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/reader/compact_weights.hpp"
#include "qorv/reader/engine_binding.hpp"
#include "qorv/reader/wgpu_decoder_pool.hpp"

namespace qorv::reader {

struct LoadWeightsOptions {
  // Keep a private copy of array weights for a later re-upload or CPU retry;
  // false keeps the caller's array itself (no second host copy).
  bool copy_fallback = true;
  // Produces the weights again on demand; used by the pooled path, which
  // then keeps no weights of its own.
  WeightLoader reload_callback{};
};

class NativeDecoder {
 public:
  // In order: layout check (NativeCapabilityError), device name (ValueError),
  // engine present (RuntimeError), pool only with "wgpu" (ValueError); then
  // the engine decoder for the device. A "wgpu" or "cuda" decoder that
  // cannot be created is recorded in fallback_reason and the CPU one serves.
  // The engine module must outlive the decoder.
  explicit NativeDecoder(const core::Json& model_config, std::string device = "cpu",
                         std::shared_ptr<NativeWgpuDecoderPool> decoder_pool = nullptr,
                         const engine::Module* engine = default_engine());
  NativeDecoder(const NativeDecoder&) = delete;
  NativeDecoder& operator=(const NativeDecoder&) = delete;

  // Loads float32 or encoded weights; returns the engine's count. A failed
  // WGPU upload (own decoder or pool) moves the decoder to the CPU for good.
  std::int64_t load_weights(const DecoderWeights& flat, const LoadWeightsOptions& options = {});

  // (N, out_dim) outputs for (N, 3) coordinates (x, y, t).
  core::NdArray<float> forward(const core::NdArray<float>& coords);
  // n cells of a grid `width` cells wide starting at column off_c, row off_r
  // of a div_w x div_h grid, at time t_val: (n, out_dim), row-major.
  core::NdArray<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                      std::int64_t width, std::int64_t n, double t_val);
  // The engine's GPU area reduction; NativeCapabilityError "GPU area
  // reduction is unavailable" off WGPU. `corrections` is passed flattened.
  core::NdArray<float> forward_area(const core::NdArray<float>& coords, const core::NdArray<std::uint32_t>& layout,
                                    const core::NdArray<float>& areas, const core::NdArray<float>& corrections);
  std::int64_t area_query_limit();

  // Facts. Queries may run on several threads at once (the move to the CPU
  // included), so the facts that a query can change are returned as copies.
  std::string device() const;
  std::string last_device() const;
  const std::string& requested_device() const { return requested_device_; }
  std::optional<std::string> fallback_reason() const;
  std::int64_t out_dim() const { return out_dim_; }
  std::int64_t decoder_in_dim() const { return decoder_in_dim_; }
  std::string adapter_name() const;
  const std::string& config_json() const { return config_json_; }
  bool uses_shared_wgpu_pool() const;
  std::int64_t fused_decode_min_batch() const;
  bool fused_decode_enabled() const;
  bool cooperative_decode_enabled() const;
  std::int64_t weight_buffer_count() const;
  std::int64_t cache_allocation_count() const;

  // Internals, public for the reader's tests and the pool.
  const std::shared_ptr<NativeWgpuDecoderPool>& _decoder_pool() const { return pool_; }
  std::optional<std::int64_t> _pool_owner() const { return pool_owner_; }
  std::int64_t _pool_generation() const { return pool_generation_; }
  OwnerKey _pool_owner_key() const { return {pool_owner_.value_or(0), pool_generation_}; }
  // The pool's record of this model; {} unless pooled.
  core::Json _pool_info() const;
  // Retained weights, else the loader's result, else RuntimeError.
  DecoderWeights _pool_weights() const;
  bool _has_retained_weights() const;
  bool _has_weight_loader() const;
  // Sets last_device to device and returns the owned engine decoder, which
  // stays alive for the caller even if another query replaces it.
  std::shared_ptr<engine::Decoder> _decoder_for_query(std::int64_t query_count);
  engine::Decoder* _engine_decoder() const;
  void _set_decoder(std::unique_ptr<engine::Decoder> decoder, const std::string& device);

 private:
  // Called inside a query's handler with the decoder that failed (null for
  // the pool): rethrows the current error unless the decoder can move to the
  // CPU, else moves it there with its weights and returns the CPU decoder.
  // When another query has moved it already, returns that decoder.
  std::shared_ptr<engine::Decoder> _retry_on_cpu(const std::exception& error, const engine::Decoder* failed);
  void set_decoder_locked(std::shared_ptr<engine::Decoder> decoder, const std::string& device);
  std::shared_ptr<engine::Decoder> _decoder_snapshot() const;
  DecoderWeights pool_weights_locked() const;
  void mark_used(const char* device);
  std::unique_ptr<engine::Decoder> new_cpu_decoder() const;
  // Installs the engine's `engine_class` decoder on `device`, or the CPU
  // decoder with the creation error as fallback_reason.
  void install_gpu_or_cpu(const char* engine_class, const std::string& device);
  WeightSource pool_source() const;
  std::int64_t count_fact(const char* key, std::optional<std::int64_t> (engine::Decoder::*field)() const) const;
  bool switch_fact(const char* key, std::optional<bool> (engine::Decoder::*field)() const) const;

  const engine::Module* engine_;
  std::string config_json_;
  std::string requested_device_;
  std::string device_;
  std::string last_device_;
  // Guards the members a query can change: the decoder, the devices, the
  // retained weights and loader, the fallback reason and the adapter name.
  mutable std::mutex state_mutex_;
  std::shared_ptr<engine::Decoder> decoder_;
  std::shared_ptr<NativeWgpuDecoderPool> pool_;
  std::optional<std::int64_t> pool_owner_;
  std::int64_t pool_generation_ = 0;
  std::optional<DecoderWeights> weights_;
  WeightLoader weight_loader_;
  std::optional<std::string> fallback_reason_;
  std::int64_t out_dim_ = 0;
  std::int64_t decoder_in_dim_ = 0;
  std::string adapter_name_;
};

}  // namespace qorv::reader
