// The GPU network of mode "tcnn_cuda" as the reader sees it: a model that
// maps (N, 3) float32 coordinates (x, y, t) to N rows of block band values.
// The network library itself lives outside the reader, so a build can supply
// it (or a test can supply the LibTorch twin on the CPU).
#pragma once

#include <functional>
#include <memory>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::reader {

class FieldNetwork {
 public:
  virtual ~FieldNetwork() = default;
  // Copies the flat weights into the parameters (storage order).
  virtual void load_weights_from_flat_buffer(const core::NdArray<float>& flat) = 0;
  // (N, n_out) outputs for (N, 3) coordinates, evaluation mode, no gradients.
  virtual core::NdArray<float> forward(const core::NdArray<float>& coords) = 0;
};

// Builds the network of a chunk from its model configuration, on `device`.
using FieldNetworkFactory =
    std::function<std::unique_ptr<FieldNetwork>(const core::Json& model_config, const std::string& device)>;

}  // namespace qorv::reader
