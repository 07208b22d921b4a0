// HashFieldTorch: the chunk network on plain LibTorch operations, computing
// the same function as HashField and reading and writing the same flat weight
// vector. This header keeps LibTorch out of its includers (the modules live in
// HashFieldTorchModule.hpp); values cross as host float32 arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/models/hash_field_settings.hpp"

namespace qorv::models {

class HashFieldTorchImpl;

class HashFieldTorch {
 public:
  explicit HashFieldTorch(const HashFieldSettings& settings);
  ~HashFieldTorch();
  HashFieldTorch(HashFieldTorch&&) noexcept;
  HashFieldTorch& operator=(HashFieldTorch&&) noexcept;

  const HashFieldSettings& settings() const;
  const core::Json& config_params() const;
  int decoder_in_dim() const;
  int decoder_output_dim() const;

  // Outputs for N rows of `columns` (3: x, y, t; 4: x, y, z, t) values,
  // N x decoder_output_dim row-major; `offsets` receives N x 2 deformation
  // offsets when deformation is on.
  std::vector<float> forward(std::span<const float> x, int columns = 3, std::vector<float>* offsets = nullptr);
  void load_weights_from_flat_buffer(std::span<const float> buffer);
  // (components, names): "spatial", then "code" and "time" or "phenology"
  // (unless the temporal part is disabled), then "decoder".
  std::pair<std::vector<std::vector<float>>, std::vector<std::string>> export_weight_components();

  // The LibTorch module (for LibTorch code).
  HashFieldTorchImpl& module();

 private:
  struct Holder;
  std::unique_ptr<Holder> holder_;
};

}  // namespace qorv::models
