// What the GPU compressor asks of its machine: whether CUDA is there, the
// device's memory, releasing cached blocks, copying tensors onto the device,
// and the host memory still available.
// Tests put a fake here to drive the memory-based routing and the
// out-of-memory fallback on a machine without a GPU.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace qorv::encoder::gpugrid {

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;
  virtual bool cuda_available();
  // (free bytes, total bytes) of the current CUDA device; nullopt when
  // unknown (no CUDA, or no runtime query reachable). Never throws.
  virtual std::optional<std::pair<std::int64_t, std::int64_t>> mem_get_info();
  // Hands cached device blocks that no tensor uses back to the device.
  virtual void empty_cache();
  // `t` on `device`; a failed device allocation raises c10::OutOfMemoryError.
  virtual torch::Tensor to_device(const torch::Tensor& t, const torch::Device& device, bool non_blocking);
  // Physical memory the system reports as available, in bytes; nullopt when
  // it cannot tell.
  virtual std::optional<std::int64_t> host_available_bytes();
};

// Whether an error is a failed device allocation.
bool is_out_of_memory(const std::exception& e);

}  // namespace qorv::encoder::gpugrid
