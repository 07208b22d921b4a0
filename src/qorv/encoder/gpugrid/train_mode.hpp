// Train-mode and precision resolution of the GPU compressor: which modes it
// accepts, what it needs of the machine, and the precision a train_dtype
// text selects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qorv::encoder::gpugrid {

// "tcnn_cuda" (also "tcnn", any letter case; nullopt or "" give
// "tcnn_cuda"). ValueError for any other mode; then ImportError when the
// tiny-cuda-nn bindings are missing; then RuntimeError without CUDA.
std::string resolve_gpugrid_train_mode(const std::optional<std::string>& train_mode, bool has_tinycudann,
                                       bool cuda_available);

// Whether tiny-cuda-nn's LibTorch bindings can be used (never in this build).
bool has_tinycudann();

struct Precision {
  std::string train_dtype_str;  // the resolved text, kept as given
  bool float32 = false;         // exactly "float32"; anything else is float16
  std::int64_t bytes_per_pixel = 2;
};
// "auto" -> "float16"; exactly "float32" selects float32 mode, every other
// text float16 mode (no text is refused).
Precision resolve_precision(const std::optional<std::string>& train_dtype);

}  // namespace qorv::encoder::gpugrid
