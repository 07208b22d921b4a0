// The CPU engine decoder ("NativeDecoder" of the engine module): evaluates a
// loaded model at points and at the cell centres of a window, with the same
// kernels as the trainer's forward, so both give identical values.
#pragma once

#include <memory>
#include <string>

#include "qorv/engine/engine.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::engine {

class CpuDecoder final : public Decoder {
 public:
  explicit CpuDecoder(const std::string& config_json);
  explicit CpuDecoder(const NetworkLayout& layout);
  ~CpuDecoder() override;

  const char* class_name() const override { return "NativeDecoder"; }
  bool has(DecoderOp op) const override;
  std::string adapter_name() const override { return "CPU"; }

  std::int64_t output_dim() const override;
  std::int64_t decoder_in_dim() const override;

  std::int64_t load_weights(std::span<const float> weights) override;
  // Expands encoded weights by their recipe on the host (segments of int8,
  // int16 or float16 values times a float32 multiplier); ValueError when the
  // recipe does not describe the payload or the model's weight count.
  std::int64_t load_compact_weights(std::span<const std::uint8_t> raw,
                                    std::span<const std::uint32_t> recipe) override;

  std::vector<float> forward(std::span<const float> coords) override;
  void forward_into(std::span<const float> coords, std::span<float> out) const;
  std::vector<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                    std::int64_t width, std::int64_t n, double t_val) override;
  void forward_window_into(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h, std::int64_t width,
                           std::int64_t n, double t_val, std::span<float> out) const;

  const NetworkLayout& layout() const;
  bool loaded() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Expands `raw` by a compact-weight recipe (five words per segment: byte
// offset, value index, value count, kind 0 int8 / 1 int16 / 2 float16,
// float32 multiplier bits) into `count` float32 values; ValueError when the
// segments leave the payload, overlap, leave gaps or miss `count`.
std::vector<float> expand_compact_weights(std::span<const std::uint8_t> raw, std::span<const std::uint32_t> recipe,
                                          std::int64_t count);

}  // namespace qorv::engine
