// Host export shared by both hash-grid networks (see HashNetwork.hpp).
#include "qorv/models/HashNetwork.hpp"

namespace qorv::models {

std::pair<std::vector<std::vector<float>>, std::vector<std::string>> HashNetworkImpl::export_host_components() {
  torch::NoGradGuard no_grad;
  auto [parts, names] = export_weight_components();
  std::vector<std::vector<float>> out;
  for (auto& p : parts) {
    auto c = p.detach().to(torch::kCPU, torch::kFloat).contiguous();
    out.emplace_back(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
  }
  return {out, names};
}

}  // namespace qorv::models
