// The chunk network behind the reader's "tcnn_cuda" mode, on LibTorch.
#include "qorv/encoder/gpugrid/torch_field_network.hpp"

#include <torch/torch.h>

#include <algorithm>
#include <memory>

#include "qorv/models/HashFieldTorch.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"
#include "qorv/reader/field_network.hpp"

namespace qorv::encoder::gpugrid {

namespace {

torch::Device network_device() { return torch::cuda::is_available() ? torch::Device(torch::kCUDA) : torch::kCPU; }

class TorchFieldNetwork : public reader::FieldNetwork {
 public:
  explicit TorchFieldNetwork(const core::Json& model_config)
      : net_(models::settings_from_model_config(model_config)), device_(network_device()) {
    net_.module().eval();
  }

  void load_weights_from_flat_buffer(const core::NdArray<float>& flat) override {
    auto& module = net_.module();
    module.to(torch::kCPU);
    net_.load_weights_from_flat_buffer(flat.span());
    module.to(device_);
    module.eval();
  }

  core::NdArray<float> forward(const core::NdArray<float>& coords) override {
    torch::NoGradGuard no_grad;
    const std::int64_t rows = coords.shape(0), cols = coords.ndim() > 1 ? coords.shape(1) : 3;
    const torch::Tensor x =
        torch::from_blob(const_cast<float*>(coords.data()), {rows, cols}, torch::kFloat32).to(device_);
    const torch::Tensor out = net_.module().forward(x).out.to(torch::kCPU, torch::kFloat32).contiguous();
    core::NdArray<float> result({out.size(0), out.size(1)});
    std::copy_n(out.data_ptr<float>(), out.numel(), result.data());
    return result;
  }

 private:
  models::HashFieldTorch net_;
  torch::Device device_;
};

}  // namespace

void register_torch_field_network() {
  reader::register_field_network([](const core::Json& model_config, const std::string&) {
    return std::make_unique<TorchFieldNetwork>(model_config);
  });
}

}  // namespace qorv::encoder::gpugrid
