// LibTorch modules of the plain hash-grid network: HashGridTorch (the
// multiresolution hash-grid encoding on tensor operations) and
// HashFieldTorchImpl (grids, decoder, optional deformation branch). Only
// LibTorch code includes this header; everything else uses the pimpl class in
// HashFieldTorch.hpp.
#pragma once

#include <torch/torch.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/models/HashNetwork.hpp"
#include "qorv/models/hash_field_settings.hpp"

namespace qorv::models {

// Hash grid encoding matching tiny-cuda-nn's HashGrid implementation.
class HashGridTorchImpl : public torch::nn::Module {
 public:
  static constexpr std::array<std::int64_t, 7> PRIMES = {1,          2654435761, 805459861, 3674653429,
                                                        2097192037, 1434869437, 2165219737};

  // `table_name` is the name the table is registered under ("params" for
  // the grid encodings of HashField).
  HashGridTorchImpl(int dim, int n_levels, int n_features_per_level, int log2_hashmap_size, double base_resolution,
                    double per_level_scale, const std::string& table_name = "hash_table");

  int output_dim() const { return n_levels * n_features_per_level; }
  std::int64_t n_params() const { return hash_table.numel(); }
  torch::Tensor& params() { return hash_table; }

  torch::Tensor hash_index(const torch::Tensor& c, const torch::Tensor& table_size) const;
  torch::Tensor hash_index_batched(const torch::Tensor& c, const torch::Tensor& table_size) const;
  torch::Tensor ravel_index(const torch::Tensor& c, const torch::Tensor& n_verts) const;
  torch::Tensor ravel_index_batched(const torch::Tensor& c, const torch::Tensor& n_verts) const;
  torch::Tensor interp(const torch::Tensor& coords, int level) const;
  torch::Tensor interp_all_levels(const torch::Tensor& coords) const;
  torch::Tensor forward(const torch::Tensor& coords) { return interp_all_levels(coords); }

  int dim, n_levels, n_features_per_level, log2_hashmap_size;
  std::vector<std::int64_t> resolutions;
  std::vector<double> level_scales;
  std::vector<std::int64_t> level_sizes;
  std::vector<bool> level_is_hashed;
  std::vector<std::int64_t> level_offsets_list;

  torch::Tensor level_offsets, level_base_offsets, level_scales_tensor, resolutions_tensor, level_sizes_tensor,
      level_is_hashed_tensor, corner_offsets, corner_mask, feature_offsets;
  torch::Tensor hash_table;
};
TORCH_MODULE(HashGridTorch);

int pad16(int n);
torch::nn::Sequential build_mlp(int in_dim, int hidden_dim, int out_dim, int n_hidden);
// Flat-vector import and export of one component (see the padded network
// layout); each returns / consumes the component's values.
std::int64_t load_hash_from_flat(HashGridTorchImpl& grid, const torch::Tensor& flat);
std::int64_t load_mlp_from_flat(torch::nn::Sequential& seq, const torch::Tensor& flat, int n_input_dims,
                                int n_output_dims, int width, int n_hidden_layers);
torch::Tensor flatten_mlp_to_tcnn(torch::nn::Sequential& seq, int n_input_dims, int n_output_dims, int width);
// Values the padded layout of an MLP takes in a flat buffer.
std::int64_t mlp_flat_size(torch::nn::Sequential& seq, int n_input_dims, int n_output_dims, int width);

class HashFieldTorchImpl : public HashNetworkImpl {
 public:
  // ValueError for a decoder without hidden layers whose output count exceeds
  // decoder_hidden (the padded layout cannot hold it); AssertionError-like
  // ValueError for unequal latent widths.
  explicit HashFieldTorchImpl(const HashFieldSettings& settings);

  FieldOutput forward(torch::Tensor x) override;
  std::pair<std::vector<torch::Tensor>, std::vector<std::string>> export_weight_components() override;
  // Reads components from the start of `buffer` in loader order (deformation
  // first when enabled); values after them are ignored. A buffer too short
  // for the next component is a ValueError naming the sizes.
  void load_weights_from_flat_buffer(const torch::Tensor& buffer) override;
  // Compares with a reference network on n_samples uniform points; prints
  // "[Verify] MAE=...  MaxErr=...  (PASS|FAIL)" and returns MAE < tol.
  bool verify_against(const std::function<torch::Tensor(const torch::Tensor&)>& reference, int n_samples = 500,
                      double tol = 0.01);

  double spatial_scale;
  std::string temporal_mode;
  int spatial_dims;
  std::optional<double> deformation_spatial_scale;
  bool disable_temporal;
  std::array<int, 2> block_size;
  int block_pixels;
  int n_bands;
  int n_output_dims_, decoder_hidden_, n_hidden_layers_, decoder_in_dim_, deform_in_dim_ = 0;

  HashGridTorch enc_deform{nullptr};
  torch::nn::Sequential net_deform{nullptr};
  HashGridTorch enc_spatial{nullptr};
  HashGridTorch enc_code{nullptr};
  HashGridTorch enc_time{nullptr};
  HashGridTorch enc_phenology{nullptr};
  torch::nn::Sequential decoder{nullptr};
};
TORCH_MODULE_IMPL(HashFieldTorchModule, HashFieldTorchImpl);

}  // namespace qorv::models
