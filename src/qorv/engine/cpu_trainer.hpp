// The CPU engine trainer ("NativeTrainer" of the engine module): forward and
// backward through the MLP and both grids, Adam with one learning rate, a
// weighted mean of squared errors over the finite targets. Data-parallel over
// fixed chunks of the batch, reduced in a fixed order, so results do not
// depend on the thread count.
#pragma once

#include <memory>
#include <string>

#include "qorv/engine/adam.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::engine {

class CpuTrainer final : public Trainer {
 public:
  // ValueError/KeyError for a configuration outside the bounds; weights start
  // as initialize_weights(0) would set them.
  explicit CpuTrainer(const std::string& config_json);
  explicit CpuTrainer(const NetworkLayout& layout);
  ~CpuTrainer() override;

  const char* class_name() const override { return "NativeTrainer"; }
  bool has(TrainerOp op) const override;

  std::int64_t output_dim() const override;
  std::int64_t weight_count() const override;
  std::int64_t step() const override;
  std::string adapter_name() const override { return "CPU"; }
  std::optional<std::int64_t> weight_buffer_count() const override { return 1; }

  std::vector<float> weights() const override;
  std::int64_t initialize_weights(std::int64_t seed) override;
  std::int64_t load_weights(std::span<const float> weights) override;

  double train_step(std::span<const float> coords, std::span<const float> targets, double learning_rate) override;
  std::int64_t set_loss_weights(std::span<const float> weights) override;
  double mse_loss(std::span<const float> coords, std::span<const float> targets) override;
  std::pair<double, std::vector<float>> loss_and_gradients(std::span<const float> coords,
                                                           std::span<const float> targets) override;
  std::vector<float> forward(std::span<const float> coords) override;
  // Writes N x output_dim() values into `out` without allocating.
  void forward_into(std::span<const float> coords, std::span<float> out);
  // CPU trainers hold no pools: clearing them is a no-op.
  void clear_training_pools() override {}

  const NetworkLayout& layout() const;
  // Read-only view of the live weights (no copy).
  std::span<const float> weight_view() const;
  void set_adam(const AdamSettings& settings);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qorv::engine
