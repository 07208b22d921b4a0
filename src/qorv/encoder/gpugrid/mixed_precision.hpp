// Mixed-precision helpers LibTorch's C++ API lacks: a gradient scaler with
// the usual defaults, an autocast scope for CUDA, and the cosine learning-
// rate schedule over every parameter group of an optimizer.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <vector>

namespace qorv::encoder::gpugrid {

// Scales the loss before backward and unscales the gradients before the
// step, skipping steps whose gradients are not finite. Initial scale 2^16;
// halved after a skipped step; doubled after 2000 good steps in a row.
// Disabled, it passes the loss, gradients and step through unchanged.
class GradScaler {
 public:
  explicit GradScaler(bool enabled) : enabled_(enabled) {}
  torch::Tensor scale(const torch::Tensor& loss) const;
  // Unscales the gradients and steps unless one is not finite.
  void step(torch::optim::Optimizer& optimizer);
  void update();
  double scale_value() const { return scale_; }
  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
  double scale_ = 65536.0;
  std::int64_t growth_tracker_ = 0;
  bool found_inf_ = false;
};

// Automatic mixed precision on the CUDA device for its lifetime, when
// enabled; changes nothing otherwise.
class AutocastScope {
 public:
  explicit AutocastScope(bool enabled);
  ~AutocastScope();
  AutocastScope(const AutocastScope&) = delete;
  AutocastScope& operator=(const AutocastScope&) = delete;

 private:
  bool enabled_;
  bool previous_ = false;
};

// Every group anneals from its own starting rate to eta_min over t_max steps.
class CosineSchedule {
 public:
  CosineSchedule(torch::optim::Optimizer& optimizer, std::int64_t t_max, double eta_min);
  void step();
  std::int64_t t() const { return t_; }

 private:
  torch::optim::Optimizer& optimizer_;
  std::vector<double> base_lrs_;
  std::int64_t t_max_, t_ = 0;
  double eta_min_;
};

// The learning rate of a parameter group (Adam options).
double group_lr(torch::optim::OptimizerParamGroup& group);

}  // namespace qorv::encoder::gpugrid
