// The training losses of the GPU compressor: the masked mean squared error,
// the spectral-angle loss, the band-wise relative weights and the choice of
// one loss function by name.
#pragma once

#include <torch/torch.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder::gpugrid {

// Mean over rows of each row's squared error averaged over its finite
// targets; a row without finite targets adds 0 and still counts.
torch::Tensor criterion_mse(const torch::Tensor& preds, const torch::Tensor& targets);

// Mean over rows of the angle between prediction and target vectors.
struct SAMLossImpl : torch::nn::Module {
  torch::Tensor forward(const torch::Tensor& pred, const torch::Tensor& target);
};
TORCH_MODULE(SAMLoss);

// (preds, targets) -> scalar; both float32, rows x outputs.
using LossFn = std::function<torch::Tensor(const torch::Tensor&, const torch::Tensor&)>;

struct LossChoice {
  LossFn compute_loss;
  std::string line;  // the announcement printed once per run
};

// The loss named `loss_type` (exact, case-sensitive): MSE, MSE_REL,
// MSE_REL03, MSE_REL_B3_03, MSE_RRMSE (needs `rrmse_weights`), L1, MSE_SAM,
// MSE_LAI_FPAR, and SAM (the spectral angle) and S2_SR (masked MSE over its
// structured batches). ValueError for any other name.
LossChoice select_loss(const std::string& loss_type, const std::optional<torch::Tensor>& rrmse_weights);

// Band-wise weights of "MSE_RRMSE": per output column, squared range width
// over the column's mean square in physical units (at least 1e-4), divided
// by their mean (`scale`).
struct RrmseWeights {
  std::vector<double> weights;     // mean 1
  double scale = 1.0;              // mean of the raw weights
  std::vector<double> band_power;  // per column
  std::string line;                // "TCNN loss: global band-wise relative MSE (...)"
};
RrmseWeights rrmse_weights(const ValueArray& cpu_values, const core::NdArray<bool>& cpu_mask,
                           const core::Json& data_range, bool use_log, bool force_zero_training);

}  // namespace qorv::encoder::gpugrid
