// The "FullyFusedMLP" network of the GPU hash-grid layer (see network.hpp).
#include "qorv/models/fused/network.hpp"

#include <cmath>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::models::fused {

using engine::ConfigLimits;
using engine::pad16;

// Builds and runs a bias-free stack of linear layers whose weights share one flat vector. The
// constructor works out the offset and shape of each layer's block, and forward walks those blocks
// in the same order, so the two must agree on the layout. create_network is the checked way in: it
// reads the JSON record and refuses bad sizes before the constructor allocates.
FusedNetworkImpl::FusedNetworkImpl(int n_input_dims, int n_output_dims, int width, int n_hidden_layers,
                                   bool relu_hidden, bool relu_output)
    : n_input_dims_(n_input_dims),
      n_output_dims_(n_output_dims),
      width_(width),
      n_hidden_layers_(n_hidden_layers),
      relu_hidden_(relu_hidden),
      relu_output_(relu_output) {
  const int layers = n_hidden_layers + 1;
  std::int64_t offset = 0;
  // With 20 inputs, width 64, two hidden layers and 3 outputs the blocks are 64x32 at 0, 64x64 at
  // 2048 and 16x64 at 6144, 7168 weights in all.
  for (int i = 0; i < layers; ++i) {
    Block b{offset, width, width};
    // The first layer is tested before the last, so a lone layer, which is both, keeps width rows.
    if (i == 0) b.cols = pad16(n_input_dims);
    else if (i == layers - 1) b.rows = pad16(n_output_dims);
    blocks_.push_back(b);
    offset += std::int64_t{b.rows} * b.cols;
  }
  params = register_parameter("params", torch::zeros({offset}, torch::kFloat));
  // Uniform weights scaled to each layer's fan-in and fan-out; the padding
  // rows of the last block stay zero, as an export of a plain network gives.
  torch::NoGradGuard no_grad;
  for (int i = 0; i < layers; ++i) {
    const Block& b = blocks_[static_cast<std::size_t>(i)];
    const int out = i == layers - 1 ? n_output_dims : width;
    const double bound = std::sqrt(6.0 / double(b.cols + out));
    // Rows are stored one after another, so a prefix of the block covers exactly the first `out`
    // rows. The slice is a view, so filling it in place writes into params itself.
    params.slice(0, b.offset, b.offset + std::int64_t{out} * b.cols).uniform_(-bound, bound);
  }
}

torch::Tensor FusedNetworkImpl::forward(const torch::Tensor& x) {
  torch::Tensor h = x.to(params.scalar_type());
  const int padded = pad16(n_input_dims_);
  // With 20 inputs, 12 columns of ones are added. Their weights act as a constant offset, the only
  // one in a network without biases. An input width that is already a multiple of 16 gets none.
  if (padded > h.size(-1)) {
    h = torch::cat({h, torch::ones({h.size(0), padded - h.size(-1)}, h.options())}, -1);
  }
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    const bool last = i + 1 == blocks_.size();
    torch::Tensor w = params.slice(0, b.offset, b.offset + std::int64_t{b.rows} * b.cols).view({b.rows, b.cols});
    // Drops the padding rows, so the result has n_output_dims columns and those rows get no
    // gradient.
    if (last) w = w.slice(0, 0, n_output_dims_);
    h = torch::matmul(h, w.t());
    if (last ? relu_output_ : relu_hidden_) h = torch::relu(h);
  }
  return h;
}

namespace {

std::int64_t network_int_in(const core::Json& config, const char* key, std::int64_t low, std::int64_t high) {
  const core::Json& v = core::require(config, key);
  if (!v.is_number()) throw core::TypeError(fmt::format("network {} must be a number", key));
  const std::int64_t n = core::to_int(v);
  if (n < low || n > high) throw core::ValueError(fmt::format("network {} must lie in [{}, {}]", key, low, high));
  return n;
}

// The match is exact and case-sensitive: "relu" is refused, not taken as "None".
bool relu_of(const core::Json& config, const char* key) {
  const std::string name = core::to_text(core::require(config, key));
  if (name == "ReLU") return true;
  if (name == "None") return false;
  throw core::ValueError(fmt::format("unknown network {} '{}'", key, name));
}

}  // namespace

FusedNetwork create_network(int n_input_dims, int n_output_dims, const core::Json& config) {
  core::require_object(config, "network_config");
  const std::string otype = core::to_text(core::require(config, "otype"));
  if (otype != "FullyFusedMLP") throw core::ValueError(fmt::format("unknown network otype '{}'", otype));
  const bool relu_hidden = relu_of(config, "activation");
  const bool relu_output = relu_of(config, "output_activation");
  const auto width = static_cast<int>(network_int_in(config, "n_neurons", 1, ConfigLimits::kMaxHidden));
  const auto hidden = static_cast<int>(network_int_in(config, "n_hidden_layers", 0, ConfigLimits::kMaxHiddenLayers));
  if (n_input_dims < 0 || n_input_dims > ConfigLimits::kMaxOutputs || n_output_dims < 1 ||
      n_output_dims > ConfigLimits::kMaxOutputs) {
    throw core::ValueError(fmt::format("network widths {} -> {} are out of range", n_input_dims, n_output_dims));
  }
  // Slicing past the end of a tensor is clamped, so width 64 with 100 outputs would give 64
  // columns without an error.
  if (hidden == 0 && n_output_dims > width) {
    // A lone layer is stored in a n_neurons x pad16(inputs) block.
    throw core::ValueError(fmt::format(
        "a network without hidden layers cannot have more outputs ({}) than n_neurons ({})", n_output_dims, width));
  }
  return FusedNetwork(n_input_dims, n_output_dims, width, hidden, relu_hidden, relu_output);
}

}  // namespace qorv::models::fused
