// The WGPU and CUDA engine classes of this build. Neither device runtime is
// part of it, so constructing one raises RuntimeError naming what is missing;
// the wrappers then take their CPU fallback paths.
#pragma once

#include <memory>
#include <string>

#include "qorv/engine/engine.hpp"

namespace qorv::engine {

// Messages of the construction errors.
inline constexpr const char* kWgpuUnavailable =
    "WGPU backend unavailable: this build of the native engine has no WGPU runtime";
inline constexpr const char* kCudaUnavailable =
    "CUDA backend unavailable: this build of the native engine has no CUDA runtime";

std::unique_ptr<Trainer> new_wgpu_trainer(const std::string& config_json);
std::unique_ptr<Trainer> new_cuda_trainer(const std::string& config_json);
std::unique_ptr<Decoder> new_wgpu_decoder(const std::string& config_json);
std::unique_ptr<Decoder> new_cuda_decoder(const std::string& config_json);

}  // namespace qorv::engine
