// The LibTorch module of HashField: encodings and fused networks of the GPU
// hash-grid layer (fused/), registered deformation first, then the spatial
// grid, the temporal grid or grids, the decoder. Only LibTorch code includes
// this header; everything else uses the pimpl class in HashField.hpp.
#pragma once

#include <torch/torch.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/models/HashNetwork.hpp"
#include "qorv/models/fused/encoding.hpp"
#include "qorv/models/fused/network.hpp"
#include "qorv/models/hash_field_settings.hpp"

namespace qorv::models {

class HashFieldImpl : public HashNetworkImpl {
 public:
  // AssertionError when the latent code and time grids differ in width;
  // errors of the layer's factories for sizes it cannot build.
  explicit HashFieldImpl(const HashFieldSettings& settings);

  // Outputs as float32 (N, n_bands * block_pixels) and the deformation
  // offsets (none without deformation). Encodings and networks run with
  // mixed precision off.
  FieldOutput forward(torch::Tensor x) override;
  // The sub-modules' `params` end to end: spatial, temporal, decoder, then
  // the deformation grid and network when present. Not detached.
  torch::Tensor params();
  // Fills spatial, temporal and decoder from the start of a 1-D buffer
  // (any floating type, any device); values after them are ignored; prints
  // the count taken. RuntimeError "Buffer too small: ..." before the first
  // component that does not fit.
  void load_weights_from_flat_buffer(const torch::Tensor& buffer) override;
  std::pair<std::vector<torch::Tensor>, std::vector<std::string>> export_weight_components() override;

  int spatial_dims;
  double spatial_scale;
  std::optional<double> deformation_spatial_scale;
  bool disable_temporal;
  std::string temporal_mode;
  std::array<int, 2> block_size;
  int block_pixels;
  int n_bands;
  int decoder_in_dim = 0;

  fused::GridEncoding enc_deform{nullptr};
  fused::FusedNetwork net_deform{nullptr};
  fused::GridEncoding enc_spatial{nullptr};
  fused::GridEncoding enc_code{nullptr};
  fused::GridEncoding enc_time{nullptr};
  fused::GridEncoding enc_phenology{nullptr};
  fused::FusedNetwork decoder{nullptr};

 private:
  // The flat-vector components in order (deformation excluded).
  std::vector<torch::Tensor> stored_components();
};
TORCH_MODULE_IMPL(HashFieldModule, HashFieldImpl);

}  // namespace qorv::models
