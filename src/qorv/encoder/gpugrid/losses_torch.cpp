// The training losses of the GPU compressor.
#include "qorv/encoder/gpugrid/losses.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::encoder::gpugrid {

// Reduces predictions and targets, rows by outputs, to the one scalar that training minimises.
// select_loss maps a name to a function that owns all it needs, so the caller can keep it for the
// whole run. For MSE_RRMSE, rrmse_weights must first pass over the training values, and its
// weights go into select_loss as a tensor. criterion_mse leaves out non-finite targets; the
// relative, weighted, L1 and angle losses have no such mask and need finite targets.
torch::Tensor criterion_mse(const torch::Tensor& preds, const torch::Tensor& targets) {
  const torch::Tensor finite = torch::isfinite(targets);
  // Masked entries become exactly 0 and pass no gradient. Targets (1, NaN) with predictions (3, 7)
  // give differences (2, 0), a count of 1 and a row error of 4.
  const torch::Tensor diff = torch::where(finite, preds - targets, torch::zeros_like(targets));
  // The count stays in float32: in half precision the 1e-8 floor would
  // round to 0 and a row without finite targets would divide 0 by 0.
  const torch::Tensor channel_weight = finite.sum(1, true).to(torch::kFloat32).clamp_min(1e-8);
  // Dividing per row before the mean gives rows equal weight however many targets they have.
  // Squared sums of 4 over one target and 4 over four targets give 4 and 1, so the loss is 2.5 and
  // not 8/5.
  const torch::Tensor per_query = (diff * diff).sum(1, true) / channel_weight;
  return per_query.mean();
}

// Compares direction only: a prediction of twice the target scores the same as the target itself.
torch::Tensor SAMLossImpl::forward(const torch::Tensor& pred, const torch::Tensor& target) {
  const torch::Tensor dot = (pred * target).sum(1);
  const torch::Tensor norm_pred = pred.norm(2, 1), norm_target = target.norm(2, 1);
  // The 1e-8 keeps a zero vector from dividing by 0; its cosine becomes 0 and its angle a right
  // angle. The clamp stays short of 1 because the slope of acos is infinite there, so even
  // identical vectors give an angle of about 0.0005, not 0.
  const torch::Tensor cos_sim = (dot / (norm_pred * norm_target + 1e-8)).clamp(-0.9999999, 0.9999999);
  return torch::acos(cos_sim).mean();
}

namespace {

// The floor, one scalar or one value per column, stops tiny targets from dominating. With floor
// 0.05, target 0.01 and prediction 0.03 the error is 0.02 / 0.05 = 0.4, squared 0.16; without it
// the error would be 2, squared 4.
torch::Tensor relative_mse(const torch::Tensor& preds, const torch::Tensor& targets, const torch::Tensor& floor) {
  const torch::Tensor scale = torch::maximum(targets.abs(), floor);
  const torch::Tensor e = (preds - targets) / scale;
  return (e * e).mean();
}

std::string numpy_list(const std::vector<double>& v, int decimals) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string s = core::fixed(v[i], decimals);
    // Only text with a decimal point is stripped, so a whole number such as "100" keeps its zeros.
    // The point itself ends the stripping: "2.5000" becomes "2.5" and "2.0000" becomes "2.".
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
    }
    if (i) out += " ";
    out += s;
  }
  return out + "]";
}

}  // namespace

LossChoice select_loss(const std::string& loss_type, const std::optional<torch::Tensor>& rrmse_weights) {
  if (loss_type == "MSE") return {criterion_mse, "Using MSE Loss."};
  if (loss_type == "MSE_REL" || loss_type == "MSE_REL03") {
    const double floor = loss_type == "MSE_REL" ? 0.05 : 0.03;
    return {[floor](const torch::Tensor& p, const torch::Tensor& t) {
              return relative_mse(p, t, torch::full({}, floor, t.options()));
            },
            loss_type == "MSE_REL" ? "Using relative MSE Loss." : "Using relative MSE Loss (min scale 0.03)."};
  }
  if (loss_type == "MSE_REL_B3_03") {
    return {[](const torch::Tensor& p, const torch::Tensor& t) {
              torch::Tensor floors = torch::full({t.size(1)}, 0.05, t.options());
              // Index 2 is the third column; with fewer than three outputs all floors stay at
              // 0.05.
              if (t.size(1) > 2) floors.index_put_({2}, 0.03);
              return relative_mse(p, t, floors);
            },
            "Using relative MSE Loss (B3 min scale 0.03, others 0.05)."};
  }
  if (loss_type == "MSE_RRMSE") {
    if (!rrmse_weights) throw core::ValueError("MSE_RRMSE needs its band weights");
    // The captured handle shares storage with the caller's tensor and keeps it alive. It must be
    // on the same device as the batches and hold one weight per column to broadcast over the rows.
    const torch::Tensor w = *rrmse_weights;
    return {[w](const torch::Tensor& p, const torch::Tensor& t) {
              const torch::Tensor e = p - t;
              return (e * e * w).mean();
            },
            "Using global band-wise RRMSE Loss."};
  }
  if (loss_type == "L1") {
    return {[](const torch::Tensor& p, const torch::Tensor& t) { return (p - t).abs().mean(); }, "Using L1 Loss."};
  }
  if (loss_type == "MSE_SAM" || loss_type == "SAM") {
    SAMLoss sam;
    if (loss_type == "SAM") {
      return {[sam](const torch::Tensor& p, const torch::Tensor& t) mutable { return sam->forward(p, t); },
              "Using SAM Loss."};
    }
    return {[sam](const torch::Tensor& p, const torch::Tensor& t) mutable {
              // The angle is a small addition: 0.1 radians adds 0.001 to the masked error.
              return criterion_mse(p, t) + 0.01 * sam->forward(p, t);
            },
            "Using MSE_SAM Loss."};
  }
  if (loss_type == "MSE_LAI_FPAR") {
    return {[](const torch::Tensor& p, const torch::Tensor& t) {
              // Columns are taken by index: a network without the FPAR column
              // is refused, not trained on LAI alone.
              const auto column = [](const torch::Tensor& x, std::int64_t j) {
                if (x.dim() < 2 || x.size(1) <= j) {
                  throw core::IndexError(fmt::format("index {} is out of bounds for dimension 1 with size {}", j,
                                                     x.dim() < 2 ? 0 : x.size(1)));
                }
                // Kept as rows x 1, since criterion_mse sums over dimension 1.
                return x.select(1, j).unsqueeze(1);
              };
              // Each column is masked by itself, so a row lacking one target still trains the
              // other. Column errors of 0.04 and 0.01 give 0.04 + 5 * 0.01 = 0.09.
              return criterion_mse(column(p, 0), column(t, 0)) + 5 * criterion_mse(column(p, 1), column(t, 1));
            },
            "Using MSE_LAI_FPAR Loss."};
  }
  if (loss_type == "S2_SR") return {criterion_mse, "Using MSE Loss (S2_SR structured batches)."};
  throw core::ValueError(fmt::format(
      "Unknown loss_type {}; expected one of MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE, L1, MSE_SAM, "
      "MSE_LAI_FPAR, SAM, S2_SR",
      core::repr_str(loss_type)));
}

RrmseWeights rrmse_weights(const ValueArray& cpu_values, const core::NdArray<bool>& cpu_mask,
                           const core::Json& data_range, bool use_log, bool force_zero_training) {
  if (!cpu_values) throw core::ValueError("TCNN MSE_RRMSE requires materialized CPU training values");
  if (use_log) throw core::ValueError("MSE_RRMSE is not supported together with use_log");
  const std::int64_t output_dim = cpu_values.shape(1);
  std::vector<std::pair<double, double>> ranges;
  const core::Json list = core::list_copy(data_range);
  // data_range comes in two shapes: a list of [minimum, maximum] pairs, or one flat pair shared by
  // all columns.
  const bool pairs = !list.empty() && std::all_of(list.begin(), list.end(), [](const core::Json& r) {
    return r.is_array() && r.size() == 2;
  });
  if (pairs) {
    for (const auto& r : list) ranges.emplace_back(core::to_float(r[0]), core::to_float(r[1]));
  } else {
    if (list.size() < 2) throw core::IndexError("data_range holds no [minimum, maximum] pair");
    ranges.emplace_back(core::to_float(list[0]), core::to_float(list[1]));
  }
  const auto R = static_cast<std::int64_t>(ranges.size());
  if (output_dim % R != 0) throw core::ValueError("MSE_RRMSE output dimension does not match band data ranges");
  std::vector<double> out_min(output_dim), out_scale(output_dim), power(output_dim, 0.0);
  for (std::int64_t o = 0; o < output_dim; ++o) {
    // Columns cycle through the ranges. With 2 ranges and 6 outputs, columns 0, 2 and 4 use the
    // first and 1, 3 and 5 the second, which is why output_dim must be a multiple of R.
    out_min[o] = ranges[o % R].first;
    out_scale[o] = ranges[o % R].second - ranges[o % R].first;
  }
  // Chunks of rows are read in place: a training cube is never copied whole.
  constexpr std::int64_t kEnergyChunkRows = 1000000;
  std::int64_t count = 0;
  const std::int64_t rows = cpu_values.shape(0);
  std::vector<double> chunk_power(static_cast<std::size_t>(output_dim));
  cpu_values.visit([&](const auto& values) {
    for (std::int64_t start = 0; start < rows; start += kEnergyChunkRows) {
      const std::int64_t end = std::min(start + kEnergyChunkRows, rows);
      std::fill(chunk_power.begin(), chunk_power.end(), 0.0);
      std::int64_t kept = 0;
      for (std::int64_t i = start; i < end; ++i) {
        // With force_zero_training, masked rows count too, with whatever values they hold.
        if (!force_zero_training && !cpu_mask[i]) continue;
        const auto* row = values.data() + i * output_dim;
        for (std::int64_t o = 0; o < output_dim; ++o) {
          // Undoes the normalisation: with a range of 10 to 30, a stored 0.5 is 0.5 * 20 + 10 = 20
          // in physical units.
          const double phys = static_cast<double>(static_cast<float>(row[o])) * out_scale[o] + out_min[o];
          chunk_power[static_cast<std::size_t>(o)] += phys * phys;
        }
        ++kept;
      }
      if (kept == 0) continue;
      for (std::int64_t o = 0; o < output_dim; ++o) power[o] += chunk_power[static_cast<std::size_t>(o)];
      count += kept;
    }
  });
  RrmseWeights w;
  w.band_power.resize(output_dim);
  w.weights.resize(output_dim);
  double sum = 0.0;
  for (std::int64_t o = 0; o < output_dim; ++o) {
    // With no kept row the count is taken as 1 and the power as the 1e-4 floor, so nothing divides
    // by 0.
    w.band_power[o] = std::max(power[o] / static_cast<double>(std::max<std::int64_t>(count, 1)), 1e-4);
    // For ranges of width 1 and mean squares of 0.04 and 0.25, the raw weights are 25 and 4. Their
    // mean, 14.5, becomes scale, and the final weights are about 1.724 and 0.276.
    w.weights[o] = out_scale[o] * out_scale[o] / w.band_power[o];
    sum += w.weights[o];
  }
  w.scale = sum / static_cast<double>(output_dim);
  for (double& x : w.weights) x /= w.scale;
  w.line = "TCNN loss: global band-wise relative MSE (power=" + numpy_list(w.band_power, 4) +
           ", weights=" + numpy_list(w.weights, 3) + ")";
  return w;
}

}  // namespace qorv::encoder::gpugrid
