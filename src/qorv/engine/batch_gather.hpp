// The fused host batch gather ("NativeBatchGather"): writes one training
// batch of the uniform strided pass straight into the caller's buffers.
#pragma once

#include <cstdint>
#include <span>

namespace qorv::engine {

class BatchGather {
 public:
  // `workers` threads at most (at least 1).
  explicit BatchGather(std::int64_t workers);

  std::int64_t workers() const { return workers_; }

  // Row i (i < coords.size() / 3) receives the sample at index
  // (offset + (start + i) * stride) mod valid_positions.size() of
  // valid_positions: position p gives (x, y) = spatial_coords row
  // p mod spatial_size, t = time_values[p / spatial_size] and the target row
  // values[p]. The modular arithmetic is unsigned 64-bit like the host path.
  // `values` holds rows of targets.size() / rows channels, float32 or float16
  // (the span element type selects). ValueError/IndexError on inconsistent
  // sizes or positions outside the arrays; nothing is written then.
  void fill(std::span<const std::int64_t> valid_positions, std::span<const float> values,
            std::span<const float> spatial_coords, std::span<const float> time_values, std::int64_t spatial_size,
            std::uint64_t start, std::uint64_t stride, std::uint64_t offset, std::span<float> coords,
            std::span<float> targets) const;
  void fill(std::span<const std::int64_t> valid_positions, std::span<const std::uint16_t> values_f16,
            std::span<const float> spatial_coords, std::span<const float> time_values, std::int64_t spatial_size,
            std::uint64_t start, std::uint64_t stride, std::uint64_t offset, std::span<float> coords,
            std::span<std::uint16_t> targets_f16) const;

 private:
  std::int64_t workers_;
};

}  // namespace qorv::engine
