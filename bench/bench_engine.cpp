// Native engine throughput on the default-sized network: one training step
// on a batch of 65,536 and a forward pass over 262,144 points. The argument
// is log10 of spatial_scale: at 0 every grid position floors in the vector
// path; at 9 the 3-D levels' positions pass 2^30 and every group of them
// takes the scalar rule (64-bit vertices), which the tensor twin's
// arithmetic asks for there.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "qorv/engine/cpu_decoder.hpp"
#include "qorv/engine/cpu_trainer.hpp"
#include "qorv/engine/engine.hpp"

namespace {

const char* kDefaultNetwork = R"({"type": "HashField", "n_bands": 4,
  "xy_hash_size": 19, "xy_base_resolution": 64, "xy_n_levels": 12, "xy_per_level_scale": 1.3967,
  "xy_features_per_level": 4, "t_hash_size": 21, "t_base_resolution": 16, "t_n_levels": 8,
  "t_per_level_scale": 1.43, "t_features_per_level": 4, "spatial_scale": 1.0, "decoder_hidden": 64,
  "n_hidden_layers": 3, "spatial_dims": 2, "disable_temporal": false, "block_size": [1, 1],
  "temporal_mode": "hash3d"})";

std::string network(int log10_spatial_scale) {
  std::string text = kDefaultNetwork;
  const std::string key = "\"spatial_scale\": 1.0";
  text.replace(text.find(key), key.size(), "\"spatial_scale\": 1e" + std::to_string(log10_spatial_scale));
  return text;
}

std::vector<float> uniform(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

void BM_EngineTrainStep(benchmark::State& state) {
  const std::size_t batch = 65536;
  qorv::engine::CpuTrainer trainer(network(static_cast<int>(state.range(0))));
  trainer.initialize_weights(42);
  const auto coords = uniform(3 * batch, 1);
  const auto targets = uniform(4 * batch, 2);
  trainer.train_step(coords, targets, 1e-3);  // first touch of the buffers
  for (auto _ : state) benchmark::DoNotOptimize(trainer.train_step(coords, targets, 1e-3));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["threads"] = qorv::engine::thread_count();
}
BENCHMARK(BM_EngineTrainStep)->Arg(0)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_EngineForward(benchmark::State& state) {
  const std::size_t points = 262144;
  const std::string net = network(static_cast<int>(state.range(0)));
  qorv::engine::CpuTrainer trainer(net);
  trainer.initialize_weights(42);
  qorv::engine::CpuDecoder decoder(net);
  decoder.load_weights(trainer.weights());
  const auto coords = uniform(3 * points, 3);
  std::vector<float> out(4 * points);
  for (auto _ : state) {
    decoder.forward_into(coords, out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points));
  state.counters["threads"] = qorv::engine::thread_count();
}
BENCHMARK(BM_EngineForward)->Arg(0)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
