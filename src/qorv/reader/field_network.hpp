// The GPU network of mode "tcnn_cuda" as the reader sees it: a model that
// maps (N, 3) float32 coordinates (x, y, t) to N rows of block band values.
// The network library itself lives outside the reader: a program's network
// plugin registers it on first use (or a test hands one to a single reader).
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

// The network every reader of mode "tcnn_cuda" builds when its options carry
// none; an empty factory withdraws it. Programs register once at start-up.
void register_field_network(FieldNetworkFactory factory);
// The registered factory (empty when this program has none).
FieldNetworkFactory registered_field_network();
// The registered factory, else the one the program's network plugin
// registers when it is opened here (see core/network_plugin.hpp): empty
// when the program has neither, ImportError when its plugin cannot be opened.
FieldNetworkFactory field_network_on_demand();

}  // namespace qorv::reader
