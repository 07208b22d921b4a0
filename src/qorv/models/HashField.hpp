// The tiny-cuda-nn network of a chunk. tiny-cuda-nn is not part of this
// build, so constructing one raises the import error below; the interface is
// kept so a build with the bindings can supply it. HashFieldTorch computes
// the same function on LibTorch.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/models/hash_field_settings.hpp"

namespace qorv::models {

inline constexpr const char* kHashFieldImportError =
    "HashField requires tinycudann. Install the tiny-cuda-nn PyTorch bindings for your CUDA toolkit, or use "
    "HashFieldTorch, the pure-LibTorch network with the same weights.";

// Whether the tiny-cuda-nn bindings are available (never, in this build).
bool tcnn_available();

class HashField {
 public:
  // core::ImportError(kHashFieldImportError) when the bindings are absent.
  explicit HashField(const HashFieldSettings& settings);

  const HashFieldSettings& settings() const { return settings_; }
  const core::Json& config_params() const { return config_; }
  // Outputs (N x decoder_output_dim) for N rows of (x, y, t).
  std::vector<float> forward(std::span<const float> x);
  // Flat weight vector: spatial | temporal | decoder (| deformation).
  std::vector<float> params() const;
  // Loads the flat vector; its length must equal the model's weight count
  // (a shorter or longer vector is a ValueError).
  void load_weights_from_flat_buffer(std::span<const float> buffer);

 private:
  HashFieldSettings settings_;
  core::Json config_;
};

}  // namespace qorv::models
