// The shared GPU decoder pool. Every public operation holds the one
// re-entrant lock for its whole duration, from slot acquisition through the
// upload to the end of the engine dispatch, so no other owner can take the
// slot over in between.
#include "qorv/reader/wgpu_decoder_pool.hpp"

#include <string>

#include "qorv/core/errors.hpp"

namespace qorv::reader {

using core::Json;

namespace {

constexpr const char* kWgpuDecoderClass = "NativeWgpuDecoder";

// The adapter name is an optional operation of the decoder, so it is asked for before it is
// called.
std::string slot_adapter_name(const engine::Decoder& d) {
  return d.has(engine::DecoderOp::AdapterName) ? d.adapter_name() : std::string("WGPU");
}

}  // namespace

NativeWgpuDecoderPool::NativeWgpuDecoderPool(std::int64_t max_slots, const engine::Module* engine)
    : max_slots_(max_slots), engine_(engine) {
  if (max_slots <= 0) throw core::ValueError("max_slots must be positive");
  if (engine == nullptr) throw core::RuntimeError("shared WGPU decoder pools require the pyqorv._native extension");
}

// Increments before returning, so the number 0 is not handed out.
std::int64_t NativeWgpuDecoderPool::new_owner() {
  std::lock_guard guard(mutex_);
  return ++next_owner_;
}

// Must run under the lock. The clock rises with each use, so touched slots have distinct values. A
// new slot stays at 0 until its first upload succeeds, which makes it the first choice for reuse
// if that upload throws.
void NativeWgpuDecoderPool::touch(WgpuDecoderSlot& slot) {
  ++clock_;
  slot.last_used = clock_;
}

// Finds or fills the slot for an owner. The lock is taken again here although the public
// operations already hold it, which works because the mutex is recursive. A hit needs both the
// owner key and the configuration to match, and then the weight source is not touched; a new
// weight generation changes the key and so forces an upload.
WgpuDecoderSlot& NativeWgpuDecoderPool::_acquire_slot(const OwnerKey& owner_key, const std::string& config_json,
                                                      const WeightSource& weights) {
  std::lock_guard guard(mutex_);
  for (auto& slot : slots_) {
    if (slot->owner_key == owner_key && slot->config_json == config_json) {
      ++hits_;
      touch(*slot);
      return *slot;
    }
  }

  WgpuDecoderSlot* slot = nullptr;
  if (static_cast<std::int64_t>(slots_.size()) < max_slots_) {
    // The decoder is created before the slot is added, so a throwing constructor leaves the slot
    // list and the rebuild counter unchanged.
    auto decoder = engine_->new_decoder(kWgpuDecoderClass, config_json);
    auto fresh = std::make_unique<WgpuDecoderSlot>();
    fresh->config_json = config_json;
    fresh->decoder = std::move(decoder);
    slots_.push_back(std::move(fresh));
    ++decoder_rebuilds_;
    slot = slots_.back().get();
  } else {
    // Least recently used; among equal clock values the earliest slot.
    slot = slots_.front().get();
    for (auto& s : slots_) {
      if (s->last_used < slot->last_used) slot = s.get();
    }
    // A slot left without an owner by a failed upload is refilled without counting as an eviction.
    if (slot->owner_key) ++evictions_;
    // With an equal configuration the decoder is kept and just its weights are replaced. Otherwise
    // the new decoder is built first, so if that throws, the slot still holds its old decoder
    // together with the matching configuration and owner.
    if (slot->config_json != config_json) {
      auto decoder = engine_->new_decoder(kWgpuDecoderClass, config_json);
      slot->decoder = std::move(decoder);
      slot->config_json = config_json;
      ++decoder_rebuilds_;
    }
  }
  // From here on a failure must not leave the slot claiming its old owner.
  slot->owner_key.reset();

  // A loader runs on a miss alone, with the pool lock held, so a slow one keeps other owners
  // waiting. If it or the upload throws, the slot remains in the pool without an owner and can be
  // filled again.
  DecoderWeights value = std::holds_alternative<WeightLoader>(weights) ? std::get<WeightLoader>(weights)()
                                                                       : std::get<DecoderWeights>(weights);
  const UploadResult up = upload_native_weights(*slot->decoder, value);
  // Packed weights that did not go up in compact form count as a fallback; plain float arrays do
  // not.
  const bool packed = std::holds_alternative<PackedWeights>(value);
  if (up.compact) ++quantized_uploads_;
  if (packed && !up.compact) ++quantized_fallbacks_;
  uploaded_bytes_ += up.bytes;

  // Set only after the upload has succeeded, since this key is what makes the slot a hit for later
  // calls.
  slot->owner_key = owner_key;
  slot->weight_count = up.loaded;
  // For a float array this is four bytes per element, so 1000 weights count as 4000. It is
  // separate from the uploaded byte total, which adds what the upload itself reported.
  slot->weight_bytes = packed ? std::get<PackedWeights>(value).nbytes()
                              : std::get<core::NdArray<float>>(value).size() * 4;
  ++uploads_;
  touch(*slot);
  return *slot;
}

// On a hit the weight count is the one remembered from the earlier upload. The buffer count falls
// back to 0 when the decoder does not report one.
PoolPrepareResult NativeWgpuDecoderPool::prepare(const OwnerKey& owner_key, const std::string& config_json,
                                                 const WeightSource& weights) {
  std::lock_guard guard(mutex_);
  WgpuDecoderSlot& slot = _acquire_slot(owner_key, config_json, weights);
  return {slot.weight_count, slot_adapter_name(*slot.decoder), slot.decoder->weight_buffer_count().value_or(0)};
}

core::NdArray<float> NativeWgpuDecoderPool::forward(const OwnerKey& owner_key, const std::string& config_json,
                                                    const WeightSource& weights, const core::NdArray<float>& coords) {
  std::lock_guard guard(mutex_);
  // The slot reference is good only while the lock is held: after that, another owner may refill
  // the slot or clear() may destroy it.
  WgpuDecoderSlot& slot = _acquire_slot(owner_key, config_json, weights);
  return rows_from(slot.decoder->forward(coords.span()), slot.decoder->output_dim());
}

core::NdArray<float> NativeWgpuDecoderPool::forward_window(const OwnerKey& owner_key, const std::string& config_json,
                                                           const WeightSource& weights, std::int64_t off_c,
                                                           std::int64_t off_r, double div_w, double div_h,
                                                           std::int64_t width, std::int64_t n, double t_val) {
  std::lock_guard guard(mutex_);
  WgpuDecoderSlot& slot = _acquire_slot(owner_key, config_json, weights);
  return rows_from(slot.decoder->forward_window(off_c, off_r, div_w, div_h, width, n, t_val),
                   slot.decoder->output_dim());
}

// Looks at the owner key alone and does not touch the slot, so asking for information does not
// change which slot is reused next. A slot without an owner cannot match, because an empty
// optional differs from any key.
Json NativeWgpuDecoderPool::owner_info(const OwnerKey& owner_key) const {
  std::lock_guard guard(mutex_);
  for (const auto& slot : slots_) {
    if (slot->owner_key != owner_key) continue;
    const engine::Decoder& d = *slot->decoder;
    Json info = Json::object();
    info["resident"] = true;
    info["adapter_name"] = slot_adapter_name(d);
    info["weight_buffer_count"] = d.weight_buffer_count().value_or(0);
    info["cache_allocation_count"] = d.cache_allocation_count().value_or(0);
    info["cooperative_decode_enabled"] = d.cooperative_decode_enabled().value_or(false);
    info["fused_decode_enabled"] = d.fused_decode_enabled().value_or(false);
    info["fused_decode_min_batch"] = d.fused_decode_min_batch().value_or(0);
    return info;
  }
  return Json{{"resident", false}};
}

// The resident bytes are summed from the present slots, while the other totals accumulate over the
// pool's life.
Json NativeWgpuDecoderPool::cache_info() const {
  std::lock_guard guard(mutex_);
  std::int64_t resident = 0;
  for (const auto& slot : slots_) resident += slot->weight_bytes;
  Json info = Json::object();
  info["slots"] = static_cast<std::int64_t>(slots_.size());
  info["max_slots"] = max_slots_;
  info["hits"] = hits_;
  info["uploads"] = uploads_;
  info["quantized_uploads"] = quantized_uploads_;
  info["quantized_fallbacks"] = quantized_fallbacks_;
  info["uploaded_bytes"] = uploaded_bytes_;
  info["evictions"] = evictions_;
  info["decoder_rebuilds"] = decoder_rebuilds_;
  info["resident_weight_bytes"] = resident;
  return info;
}

// The lock makes this wait for a query in progress on another thread. Slot references obtained
// earlier dangle afterwards.
std::int64_t NativeWgpuDecoderPool::clear() {
  std::lock_guard guard(mutex_);
  const auto n = static_cast<std::int64_t>(slots_.size());
  slots_.clear();
  return n;
}

}  // namespace qorv::reader
