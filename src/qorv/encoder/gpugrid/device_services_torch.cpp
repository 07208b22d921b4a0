// The training device as LibTorch reaches it.
#include "qorv/encoder/gpugrid/device_services.hpp"

#include <torch/cuda.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "qorv/core/errors.hpp"

namespace qorv::encoder::gpugrid {

bool DeviceServices::cuda_available() { return torch::cuda::is_available(); }

std::pair<std::int64_t, std::int64_t> DeviceServices::mem_get_info() {
  // LibTorch's C++ API has no memory query of its own; without CUDA there is
  // no device memory to report.
  if (!cuda_available()) throw core::RuntimeError("CUDA is not available: no device memory to query");
  throw core::RuntimeError("device memory query is not supported by this build");
}

void DeviceServices::empty_cache() {}

torch::Tensor DeviceServices::to_device(const torch::Tensor& t, const torch::Device& device, bool non_blocking) {
  return t.to(device, non_blocking);
}

std::optional<std::int64_t> DeviceServices::host_available_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    long long kib = 0;
    if (std::sscanf(line.c_str(), "MemAvailable: %lld kB", &kib) == 1) return static_cast<std::int64_t>(kib) * 1024;
  }
  return std::nullopt;
}

bool is_out_of_memory(const std::exception& e) { return dynamic_cast<const c10::OutOfMemoryError*>(&e) != nullptr; }

}  // namespace qorv::encoder::gpugrid
