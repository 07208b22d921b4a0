// Throughput of the residual pass (outlier selection and error statistics,
// with a stand-in model so the engine's cost is left out), the residual
// section encoding and the mask section packing.
#include <iostream>
#include <random>
#include <sstream>

#include <benchmark/benchmark.h>

#include "qorv/core/progress.hpp"
#include "qorv/encoder/sections/mask_section.hpp"
#include "qorv/encoder/sections/residual_section.hpp"
#include "qorv/encoder/quality/residuals.hpp"

namespace {

using namespace qorv;

// Console lines of the passes go nowhere while measuring.
struct Silence {
  // sink is declared before old, so it already exists when old's initializer installs its buffer;
  // swapping the two members would use an unbuilt stream. rdbuf returns the buffer it replaces,
  // which old keeps.
  Silence() : old(std::cout.rdbuf(sink.rdbuf())) { core::ProgressBar::set_global_enabled(false); }
  // Runs before sink is destroyed, so std::cout never points at a dead buffer. Without it the
  // benchmark library's own report, printed to std::cout later, would be lost. Progress bars stay
  // off.
  ~Silence() { std::cout.rdbuf(old); }
  std::ostringstream sink;
  std::streambuf* old;
};

// Second argument 1: the pass measures against the source's own values, as
// an encoding that stores corrections does.
void BM_ResidualPassInMemory(benchmark::State& state) {
  const std::int64_t T = 8, H = 256, W = 256, C = 4, b = state.range(0);
  const bool with_source = state.range(1) != 0;
  // Blocks per side are rounded up so that an edge block would still count. At b = 1 there are S =
  // 65536 blocks of K = 4 values a frame, at b = 2 S = 16384 of K = 16: the same 2097152 values
  // over 8 frames either way.
  const std::int64_t Hb = (H + b - 1) / b, Wb = (W + b - 1) / b, S = Hb * Wb, K = b * b * C;
  core::Json mi = core::Json::object();
  mi["n_bands"] = C;
  mi["data_range"] = core::Json::array();
  for (int c = 0; c < C; ++c) mi["data_range"].push_back(core::Json::array({0.0, 1.0}));
  mi["timestamps"] = core::Json::array();
  for (int t = 0; t < T; ++t) mi["timestamps"].push_back("t");
  mi["height"] = Hb;
  mi["width"] = Wb;
  mi["original_shape"] = core::Json::array({T, H, W, C});
  core::NdArray<float> values({T * S, K});
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (auto& v : values) v = noise(rng);
  const encoder::ValueArray targets(values);
  const core::NdArray<bool> mask({T * S}, true), pixels({T * H * W}, true);
  const core::NdArray<float> xyz({S, 2}, 0.5f), lut({T}, 0.0f);
  encoder::SourceValues source{.values = core::NdArray<double>({T, H, W, C})};
  // Drawn separately, so these are not the block values rearranged. The field takes only a pointer
  // to source, which must therefore outlive it.
  for (auto& v : source.values) v = static_cast<double>(noise(rng));
  const encoder::InMemoryField field{
      .meta_info = mi, .block_size = {b, b}, .cpu_values = targets, .cpu_mask = mask,
      .pixel_mask = pixels, .xyz_cache = xyz, .time_lut = lut,
      .forward = [K](const core::NdArray<float>& coords) { return core::NdArray<float>({coords.shape(0), K}, 0.0f); },
      .source_values = with_source ? &source : nullptr};
  Silence quiet;
  for (auto _ : state) benchmark::DoNotOptimize(encoder::residual_pass_in_memory(field, 0.02, 1048576));
  state.SetItemsProcessed(state.iterations() * T * H * W * C);
}
BENCHMARK(BM_ResidualPassInMemory)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

void BM_EncodeResidualSection(benchmark::State& state) {
  const encoder::CubeSize size{8, 256, 256, 4};
  const std::int64_t total = size.T * size.H * size.W * size.C;
  encoder::OutlierTrack track;
  std::mt19937 rng(2);
  std::uniform_int_distribution<std::int64_t> where(0, total - 1);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  // One value in a hundred: 20971 entries for a cube of 2097152.
  for (std::int64_t k = 0; k < total / 100; ++k) {
    track.indices.push_back(where(rng));
    track.values.push_back(value(rng));
  }
  // Argument 1 encodes with kNativeDn and one step of 0.001 for each of the four bands; argument 0
  // uses kPerFrameInt16 and passes no steps.
  const bool native = state.range(0) == 1;
  Silence quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder::encode_residual_section(
        track, size, native ? encoder::kNativeDn : encoder::kPerFrameInt16,
        native ? std::vector<double>(4, 0.001) : std::vector<double>{}));
  }
  // Items here are outliers, not cube values, so this rate does not compare with the residual
  // pass.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(track.indices.size()));
}
BENCHMARK(BM_EncodeResidualSection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MaskSection(benchmark::State& state) {
  const std::int64_t N = 24, H = 512, W = 512;
  // A plain bool array, because std::vector<bool> packs its flags into bits and cannot back a span
  // of bool.
  std::unique_ptr<bool[]> valid(new bool[N * H * W]);
  // Every 37th flag is false. A frame's 262144 pixels leave a remainder of 36, so the holes shift
  // by one pixel per frame: they start at pixel 0 in frame 0 and at pixel 1 in frame 1.
  for (std::int64_t i = 0; i < N * H * W; ++i) valid[i] = (i % 37) != 0;
  const std::span<const bool> flags(valid.get(), static_cast<std::size_t>(N * H * W));
  Silence quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder::build_mask_section(state.range(0) ? "dynamic" : "static",
                                                         {.cpu_mask = flags}, N, H, W));
  }
  state.SetItemsProcessed(state.iterations() * N * H * W);
}
BENCHMARK(BM_MaskSection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
