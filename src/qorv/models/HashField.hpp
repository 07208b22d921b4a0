// HashField: the chunk network on the GPU hash-grid layer (fused/), the
// network the GPU compressor trains and the "tcnn_cuda" reader decodes with.
// This header keeps LibTorch out of its includers (the module lives in
// HashFieldModule.hpp); values cross as host float32 arrays. A build without
// LibTorch has no such layer: constructing one raises the import error.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/models/hash_field_settings.hpp"

namespace qorv::models {

inline constexpr const char* kHashFieldImportError =
    "HashField requires tinycudann. Install the tiny-cuda-nn PyTorch bindings for your CUDA toolkit, or use "
    "HashFieldTorch, the pure-LibTorch network with the same weights.";

// Whether the GPU hash-grid layer is part of this build.
bool tcnn_available();

class HashFieldImpl;

class HashField {
 public:
  // core::ImportError(kHashFieldImportError) when the layer is absent.
  explicit HashField(const HashFieldSettings& settings);
  ~HashField();
  HashField(HashField&&) noexcept;
  HashField& operator=(HashField&&) noexcept;

  const HashFieldSettings& settings() const;
  // The 21 keys, and the ten code and time grid keys in latent mode.
  const core::Json& config_params() const;
  int decoder_in_dim() const;
  int decoder_output_dim() const;

  // Outputs for N rows of `columns` (3: x, y, t; 4: x, y, z, t) values,
  // N x decoder_output_dim row-major; `offsets` receives N x 2 deformation
  // offsets when deformation is on.
  std::vector<float> forward(std::span<const float> x, int columns = 3, std::vector<float>* offsets = nullptr);
  // The flat weight vector (then the deformation branch, when built).
  std::vector<float> params();
  void load_weights_from_flat_buffer(std::span<const float> buffer);
  std::pair<std::vector<std::vector<float>>, std::vector<std::string>> export_weight_components();

  // The LibTorch module (for LibTorch code).
  HashFieldImpl& module();

 private:
  struct Holder;
  std::unique_ptr<Holder> holder_;
};

}  // namespace qorv::models
