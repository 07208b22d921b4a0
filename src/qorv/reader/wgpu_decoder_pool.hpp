// A bounded set of GPU decoder copies shared by many chunk decoders. Each
// owner keeps only a weight source; a query pins a slot under the pool's one
// re-entrant lock, uploading the owner's weights into a free or the least
// recently used slot on a miss, and dispatches before the lock is released.
// Device memory is thereby bounded by the slot count, however many readers
// the caller keeps open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/reader/engine_binding.hpp"

namespace qorv::reader {

// An owner's identity in a pool: (owner number, weight generation).
using OwnerKey = std::pair<std::int64_t, std::int64_t>;

// One reusable device-resident engine decoder.
struct WgpuDecoderSlot {
  std::string config_json;
  std::unique_ptr<engine::Decoder> decoder;
  std::optional<OwnerKey> owner_key;  // none while no owner's weights are valid in it
  std::int64_t last_used = 0;         // pool clock of the last use
  std::int64_t weight_count = 0;      // count of the last successful upload
  std::int64_t weight_bytes = 0;      // float32 size of those weights
};

struct PoolPrepareResult {
  std::int64_t loaded = 0;
  std::string adapter_name;
  std::int64_t weight_buffer_count = 0;
};

class NativeWgpuDecoderPool {
 public:
  // ValueError "max_slots must be positive"; RuntimeError when the engine is
  // absent. The engine module must outlive the pool.
  explicit NativeWgpuDecoderPool(std::int64_t max_slots = 2, const engine::Module* engine = default_engine());
  NativeWgpuDecoderPool(const NativeWgpuDecoderPool&) = delete;
  NativeWgpuDecoderPool& operator=(const NativeWgpuDecoderPool&) = delete;

  std::int64_t max_slots() const { return max_slots_; }

  // A fresh owner number (1, 2, ...); nothing is registered.
  std::int64_t new_owner();
  // Makes the owner resident without a query.
  PoolPrepareResult prepare(const OwnerKey& owner_key, const std::string& config_json, const WeightSource& weights);
  core::NdArray<float> forward(const OwnerKey& owner_key, const std::string& config_json,
                               const WeightSource& weights, const core::NdArray<float>& coords);
  core::NdArray<float> forward_window(const OwnerKey& owner_key, const std::string& config_json,
                                      const WeightSource& weights, std::int64_t off_c, std::int64_t off_r,
                                      double div_w, double div_h, std::int64_t width, std::int64_t n,
                                      double t_val);
  // {"resident": false}, or the resident slot decoder's facts.
  core::Json owner_info(const OwnerKey& owner_key) const;
  // "slots", "max_slots", "hits", "uploads", "quantized_uploads",
  // "quantized_fallbacks", "uploaded_bytes", "evictions",
  // "decoder_rebuilds", "resident_weight_bytes".
  core::Json cache_info() const;
  // Drops every slot; counters, clock and owner numbering stay.
  std::int64_t clear();

  // The pool's lock; callers that use a slot beyond one operation hold it.
  std::recursive_mutex& lock() const { return mutex_; }
  // Pins the owner's slot, uploading on a miss. The caller holds lock().
  WgpuDecoderSlot& _acquire_slot(const OwnerKey& owner_key, const std::string& config_json,
                                 const WeightSource& weights);

 private:
  void touch(WgpuDecoderSlot& slot);

  std::int64_t max_slots_;
  const engine::Module* engine_;
  std::vector<std::unique_ptr<WgpuDecoderSlot>> slots_;
  mutable std::recursive_mutex mutex_;
  std::int64_t clock_ = 0;
  std::int64_t next_owner_ = 0;
  std::int64_t hits_ = 0;
  std::int64_t uploads_ = 0;
  std::int64_t quantized_uploads_ = 0;
  std::int64_t quantized_fallbacks_ = 0;
  std::int64_t uploaded_bytes_ = 0;
  std::int64_t evictions_ = 0;
  std::int64_t decoder_rebuilds_ = 0;
};

}  // namespace qorv::reader
