// Gradient scaling, autocast and the cosine schedule of GPU training.
#include "qorv/encoder/gpugrid/mixed_precision.hpp"

#include <ATen/autocast_mode.h>

#include "qorv/encoder/gpugrid/training_plan.hpp"

namespace qorv::encoder::gpugrid {

// Scales the loss, undoes that scale on the gradients, switches autocast for a scope and sets
// learning rates per step. An iteration calls scale, the backward pass, step and update in that
// order, since step leaves in found_inf_ what update reads. A disabled scaler passes the loss
// through and just steps the optimizer.
torch::Tensor GradScaler::scale(const torch::Tensor& loss) const { return enabled_ ? loss * scale_ : loss; }

void GradScaler::step(torch::optim::Optimizer& optimizer) {
  if (!enabled_) {
    optimizer.step();
    return;
  }
  found_inf_ = false;
  const double inv = 1.0 / scale_;
  for (auto& group : optimizer.param_groups()) {
    for (auto& p : group.params()) {
      if (!p.grad().defined()) continue;
      p.mutable_grad().mul_(inv);
      // After the first non-finite gradient the check is skipped, but the rest are still unscaled.
      if (!found_inf_ && !torch::isfinite(p.grad()).all().item<bool>()) found_inf_ = true;
    }
  }
  if (!found_inf_) optimizer.step();
}

void GradScaler::update() {
  if (!enabled_) return;
  // One overflow halves the scale and restarts the count; 2000 finite steps in a row double it.
  if (found_inf_) {
    scale_ *= 0.5;
    growth_tracker_ = 0;
  } else if (++growth_tracker_ == 2000) {
    scale_ *= 2.0;
    growth_tracker_ = 0;
  }
}

AutocastScope::AutocastScope(bool enabled) : enabled_(enabled) {
  if (enabled_) {
    previous_ = at::autocast::is_enabled();
    at::autocast::set_enabled(true);
  }
}

AutocastScope::~AutocastScope() {
  if (enabled_) {
    at::autocast::set_enabled(previous_);
    if (!previous_) at::autocast::clear_cache();
  }
}

double group_lr(torch::optim::OptimizerParamGroup& group) {
  return static_cast<torch::optim::AdamOptions&>(group.options()).lr();
}

CosineSchedule::CosineSchedule(torch::optim::Optimizer& optimizer, std::int64_t t_max, double eta_min)
    : optimizer_(optimizer), t_max_(t_max), eta_min_(eta_min) {
  for (auto& group : optimizer_.param_groups()) base_lrs_.push_back(group_lr(group));
}

void CosineSchedule::step() {
  ++t_;
  auto& groups = optimizer_.param_groups();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Rates derive from those at construction, not the current ones, so groups must keep their
    // number and order.
    static_cast<torch::optim::AdamOptions&>(groups[i].options()).lr(cosine_lr(base_lrs_[i], eta_min_, t_, t_max_));
  }
}

}  // namespace qorv::encoder::gpugrid
