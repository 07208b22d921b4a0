// Fully fused networks of the GPU hash-grid layer that HashField is written
// against, built from input and output widths and a JSON configuration
// record. The first layer reads the input padded with ones to a multiple of
// 16, no layer has a bias, and all weights live in one flat trainable vector
// "params" in the padded network layout: one row-major block per layer,
// width x pad16(inputs) first, width x width between, pad16(outputs) x width
// last (a lone layer keeps the first block's shape).
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qorv/core/json.hpp"

namespace qorv::models::fused {

class FusedNetworkImpl : public torch::nn::Module {
 public:
  FusedNetworkImpl(int n_input_dims, int n_output_dims, int width, int n_hidden_layers, bool relu_hidden,
                   bool relu_output);

  int n_input_dims() const { return n_input_dims_; }
  int n_output_dims() const { return n_output_dims_; }
  int width() const { return width_; }
  int n_hidden_layers() const { return n_hidden_layers_; }
  std::int64_t n_params() const { return params.numel(); }

  // (N, n_input_dims) -> (N, n_output_dims), in the dtype of `params`.
  torch::Tensor forward(const torch::Tensor& x);

  torch::Tensor params;

 private:
  struct Block {
    std::int64_t offset;
    int rows, cols;
  };
  int n_input_dims_, n_output_dims_, width_, n_hidden_layers_;
  bool relu_hidden_, relu_output_;
  std::vector<Block> blocks_;
};
TORCH_MODULE(FusedNetwork);

// `network_config` holds "otype" ("FullyFusedMLP"), "activation" and
// "output_activation" ("ReLU" or "None"), "n_neurons" and "n_hidden_layers".
// Sizes are checked against the engine's bounds before anything is
// allocated: KeyError, TypeError or ValueError.
FusedNetwork create_network(int n_input_dims, int n_output_dims, const core::Json& network_config);

}  // namespace qorv::models::fused
