// The training device as LibTorch reaches it.
#include "qorv/encoder/gpugrid/device_services.hpp"

#include <dlfcn.h>
#include <torch/cuda.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/opens/libraries.hpp"


namespace qorv::encoder::gpugrid {

// Answers the compressor's questions about its machine through LibTorch, a CUDA runtime function
// looked up by name, and the kernel's memory report. Both memory queries return nullopt when they
// get no answer, and the callers then pick a default.
bool DeviceServices::cuda_available() { return torch::cuda::is_available(); }

std::optional<std::pair<std::int64_t, std::int64_t>> DeviceServices::mem_get_info() {
  if (!cuda_available()) return std::nullopt;
  // LibTorch's C++ API has no memory query of its own: ask the CUDA runtime
  // that LibTorch loaded, for its current device.
  using MemGetInfo = int (*)(std::size_t*, std::size_t*);
  // Looked up among the libraries already loaded, so this code needs no link to the CUDA runtime.
  void* symbol = core::library_symbol(RTLD_DEFAULT, "cudaMemGetInfo");
  if (symbol == nullptr) return std::nullopt;
  std::size_t free_b = 0, total_b = 0;
  // The runtime returns zero on success; after any other code the two sizes are not used.
  if (reinterpret_cast<MemGetInfo>(symbol)(&free_b, &total_b) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::int64_t>(free_b), static_cast<std::int64_t>(total_b));
}

void DeviceServices::empty_cache() {}

torch::Tensor DeviceServices::to_device(const torch::Tensor& t, const torch::Device& device, bool non_blocking) {
  return t.to(device, non_blocking);
}

std::optional<std::int64_t> DeviceServices::host_available_bytes() {
  std::istringstream meminfo(core::read_small_text("/proc/meminfo", 1 << 16).value_or(""));
  std::string line;
  while (std::getline(meminfo, line)) {
    long long kib = 0;
    // The kernel reports KiB: "MemAvailable: 2048 kB" gives 2097152 bytes.
    if (std::sscanf(line.c_str(), "MemAvailable: %lld kB", &kib) == 1) return static_cast<std::int64_t>(kib) * 1024;
  }
  return std::nullopt;
}

// The pointer form of dynamic_cast yields null for other error types instead of throwing.
bool is_out_of_memory(const std::exception& e) { return dynamic_cast<const c10::OutOfMemoryError*>(&e) != nullptr; }

}  // namespace qorv::encoder::gpugrid
