// The entry the programs resolve when they open the LibTorch plugin: it
// registers this half's networks into the program's registries and hands
// back LibTorch's CUDA runtime for callers built without LibTorch.
#include <ATen/detail/CUDAHooksInterface.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <torch/cuda.h>

#include "qorv/core/network_plugin.hpp"
#include "qorv/encoder/gpugrid/torch_field_network.hpp"

namespace {

bool cuda_available() { return torch::cuda::is_available(); }
std::int64_t cuda_device_count() { return static_cast<std::int64_t>(torch::cuda::device_count()); }
std::int64_t cuda_current_device() { return at::detail::getCUDAHooks().current_device(); }
void cuda_set_current_device(std::int64_t index) {
  c10::impl::getDeviceGuardImpl(c10::DeviceType::CUDA)
      ->setDevice(c10::Device(c10::DeviceType::CUDA, static_cast<c10::DeviceIndex>(index)));
}

const qorv::core::NetworkPluginApi kApi{.abi = qorv::core::kNetworkPluginAbi,
                                        .cuda_available = cuda_available,
                                        .cuda_device_count = cuda_device_count,
                                        .cuda_current_device = cuda_current_device,
                                        .cuda_set_current_device = cuda_set_current_device};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qorv::core::NetworkPluginApi* qorv_network_plugin_entry(
    int abi) {
  if (abi != qorv::core::kNetworkPluginAbi) return nullptr;
  qorv::encoder::gpugrid::register_torch_field_network();
  qorv::encoder::gpugrid::register_gpugrid_compressor();
  return &kApi;
}
