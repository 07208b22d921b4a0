// What the GPU compressor and the readers use of either hash-grid network
// (HashField on the GPU hash-grid layer, HashFieldTorch on plain LibTorch):
// one function of (x, y, t) points, one flat weight layout, one
// configuration record. Only LibTorch code includes this header.
#pragma once

#include <torch/torch.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/models/hash_field_settings.hpp"

namespace qorv::models {

struct FieldOutput {
  torch::Tensor out;
  std::optional<torch::Tensor> offsets;
};

class HashNetworkImpl : public torch::nn::Module {
 public:
  explicit HashNetworkImpl(const HashFieldSettings& s)
      : settings(s), enable_deformation(s.enable_deformation), ref_t_for_deformation(s.ref_t_for_deformation) {}

  // (N, 3) rows (x, y, t) or (N, 4) rows (x, y, z, t), normalised to [0, 1].
  virtual FieldOutput forward(torch::Tensor x) = 0;
  // The stored components and their names: "spatial", then "code" and
  // "time" or "phenology" (unless the temporal part is disabled), "decoder".
  virtual std::pair<std::vector<torch::Tensor>, std::vector<std::string>> export_weight_components() = 0;
  virtual void load_weights_from_flat_buffer(const torch::Tensor& buffer) = 0;

  // export_weight_components() as host float32 vectors.
  std::pair<std::vector<std::vector<float>>, std::vector<std::string>> export_host_components();

  HashFieldSettings settings;
  bool enable_deformation;
  double ref_t_for_deformation;
  core::Json config_params;
};

}  // namespace qorv::models
