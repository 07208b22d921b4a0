// The chunk network behind the reader's "tcnn_cuda" mode: HashField on our
// hash-grid layer, on LibTorch's device.
#include "qorv/encoder/gpugrid/torch_field_network.hpp"

#include <torch/torch.h>

#include <memory>
#include <vector>

#include "qorv/models/HashField.hpp"
#include "qorv/models/HashFieldModule.hpp"
#include "qorv/reader/field_network.hpp"

namespace qorv::encoder::gpugrid {

namespace {

torch::Device network_device() { return torch::cuda::is_available() ? torch::Device(torch::kCUDA) : torch::kCPU; }

class TorchFieldNetwork : public reader::FieldNetwork {
 public:
  explicit TorchFieldNetwork(const core::Json& model_config)
      : net_(models::settings_from_model_config(model_config)) {
    net_.module().to(network_device());
    net_.module().eval();
  }

  // Prints "Weights loaded successfully. Total params: N" once per chunk.
  void load_weights_from_flat_buffer(const core::NdArray<float>& flat) override {
    net_.load_weights_from_flat_buffer(flat.span());
  }

  core::NdArray<float> forward(const core::NdArray<float>& coords) override {
    const std::int64_t rows = coords.shape(0);
    const int cols = coords.ndim() > 1 ? static_cast<int>(coords.shape(1)) : 3;
    return core::NdArray<float>::from_vector({rows, static_cast<std::int64_t>(net_.decoder_output_dim())}, net_.forward(coords.span(), cols));
  }

 private:
  models::HashField net_;
};

}  // namespace

void register_torch_field_network() {
  reader::register_field_network([](const core::Json& model_config, const std::string&) {
    return std::make_unique<TorchFieldNetwork>(model_config);
  });
}

}  // namespace qorv::encoder::gpugrid
