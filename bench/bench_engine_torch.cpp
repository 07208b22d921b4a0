// LibTorch throughput of the same network (HashFieldTorch), for comparison
// with bench_engine: a training step with Adam on 65,536 points and a forward
// pass over 262,144 points, on the engine's thread count.
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "qorv/core/json.hpp"
#include "qorv/engine/engine.hpp"
#include "qorv/models/HashFieldTorch.hpp"
#include "qorv/models/HashFieldTorchModule.hpp"

namespace {

// Builds a network from this JSON configuration and times it through LibTorch on random tensors.
// Both benchmarks get their network from make_net, which sets the thread count and the seed, and
// draw their inputs once before the timed loop.
const char* kDefaultNetwork = R"({"type": "HashField", "n_bands": 4,
  "xy_hash_size": 19, "xy_base_resolution": 64, "xy_n_levels": 12, "xy_per_level_scale": 1.3967,
  "xy_features_per_level": 4, "t_hash_size": 21, "t_base_resolution": 16, "t_n_levels": 8,
  "t_per_level_scale": 1.43, "t_features_per_level": 4, "spatial_scale": 1.0, "decoder_hidden": 64,
  "n_hidden_layers": 3, "spatial_dims": 2, "disable_temporal": false, "block_size": [1, 1],
  "temporal_mode": "hash3d"})";

qorv::models::HashFieldTorchModule make_net() {
  torch::set_num_threads(qorv::engine::thread_count());
  // Seeded before construction, so random draws made while building the module and the torch::rand
  // inputs drawn afterwards repeat between runs.
  torch::manual_seed(42);
  return qorv::models::HashFieldTorchModule(
      qorv::models::settings_from_model_config(qorv::core::loads(kDefaultNetwork)));
}

void BM_TorchTrainStep(benchmark::State& state) {
  const long batch = 65536;
  auto net = make_net();
  torch::optim::Adam adam(net->parameters(), torch::optim::AdamOptions(1e-3).betas({0.9, 0.99}).eps(1e-15));
  auto x = torch::rand({batch, 3});
  auto y = torch::rand({batch, 4});
  for (auto _ : state) {
    // backward() adds to the gradients already stored, so without this each step would also apply
    // those of earlier steps.
    adam.zero_grad();
    auto loss = (net->forward(x).out - y).pow(2).mean();
    loss.backward();
    adam.step();
    benchmark::DoNotOptimize(loss.item<float>());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["threads"] = torch::get_num_threads();
}
// A fixed count replaces the library's own search for one. There is no warm-up step, so the first
// iteration also pays for creating Adam's moment buffers.
BENCHMARK(BM_TorchTrainStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TorchForward(benchmark::State& state) {
  const long points = 262144;
  auto net = make_net();
  auto x = torch::rand({points, 3});
  // Stops autograd from recording until the function returns, so the loop times the forward pass
  // without building a graph.
  torch::NoGradGuard no_grad;
  for (auto _ : state) {
    auto out = net->forward(x).out;
    benchmark::DoNotOptimize(out.data_ptr<float>());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points));
  state.counters["threads"] = torch::get_num_threads();
}
BENCHMARK(BM_TorchForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
