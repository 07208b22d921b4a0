// Constructor parameters shared by the two hash-grid networks (HashField on
// tiny-cuda-nn, HashFieldTorch on LibTorch) and their 21-key configuration
// record.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "qorv/core/json.hpp"

namespace qorv::models {

struct HashFieldSettings {
  // Required.
  int n_output_dims = 0;
  int xy_hash_size = 0;
  double xy_base_resolution = 0;
  int xy_n_levels = 0;
  double xy_per_level_scale = 0;
  int xy_features_per_level = 0;
  int t_hash_size = 0;
  double t_base_resolution = 0;
  int t_n_levels = 0;
  double t_per_level_scale = 0;
  int t_features_per_level = 0;
  double spatial_scale = 0;
  int decoder_hidden = 0;
  int n_hidden_layers = 0;
  // With defaults.
  int spatial_dims = 2;
  bool enable_deformation = false;
  double ref_t_for_deformation = -1.0;
  bool disable_temporal = false;
  std::array<int, 2> block_size = {1, 1};
  std::string temporal_mode = "hash3d";
  std::optional<int> code_hash_size;
  std::optional<double> code_base_resolution;
  std::optional<int> code_n_levels;
  std::optional<double> code_per_level_scale;
  std::optional<int> code_features_per_level;
  std::optional<int> t1d_hash_size;
  std::optional<double> t1d_base_resolution;
  std::optional<int> t1d_n_levels;
  std::optional<double> t1d_per_level_scale;
  std::optional<int> t1d_features_per_level;

  int block_pixels() const { return block_size[0] * block_size[1]; }
  int decoder_output_dim() const { return n_output_dims * block_pixels(); }
  bool latent() const { return !disable_temporal && temporal_mode == "latent"; }
};

// The 21-key record "n_output_dims" ... "temporal_mode" (no latent keys).
core::Json config_params(const HashFieldSettings& s);

// Settings from a stored model configuration ("n_bands" or "n_output_dims",
// the grid keys, "spatial_scale", "decoder_hidden", "n_hidden_layers" and the
// optional keys); numbers convert like the rest of the system.
HashFieldSettings settings_from_model_config(const core::Json& config);

}  // namespace qorv::models
