// The reader's network mode over a host-side network (HashField or its
// LibTorch twin) held on the CPU, for tests that decode through "tcnn_cuda".
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "qorv/models/hash_field_settings.hpp"
#include "qorv/reader/field_network.hpp"
#include "qorv/reader/reader.hpp"

namespace qorv::testing_support {

template <class Net>
class HostFieldNetwork : public reader::FieldNetwork {
 public:
  explicit HostFieldNetwork(const core::Json& config) : net_(models::settings_from_model_config(config)) {}
  void load_weights_from_flat_buffer(const core::NdArray<float>& flat) override {
    net_.load_weights_from_flat_buffer(flat.span());
  }
  core::NdArray<float> forward(const core::NdArray<float>& coords) override {
    const auto out = net_.forward(coords.span(), static_cast<int>(coords.shape(1)));
    const std::int64_t n = coords.shape(0);
    return core::NdArray<float>::from_vector({n, static_cast<std::int64_t>(out.size()) / std::max<std::int64_t>(n, 1)},
                                             out);
  }

 private:
  Net net_;
};

// Reader options whose network factory builds a HostFieldNetwork<Net>.
template <class Net>
reader::ReaderOptions host_network_options() {
  return {.network_factory = [](const core::Json& config, const std::string&) {
    return std::make_unique<HostFieldNetwork<Net>>(config);
  }};
}

}  // namespace qorv::testing_support
