// Deterministic weight initialisation (see weight_init.hpp).
#include "qorv/engine/weight_init.hpp"
#include "qorv/core/parallel.hpp"
#include "qorv/engine/engine.hpp"

#include <cmath>

namespace qorv::engine::detail {

namespace {

// Fills the flat weight vector by hashing the seed with each element's position. splitmix64 mixes
// the bits, uniform maps them to a bounded float, and initialize_weights applies this to the grids
// in parallel blocks, then to the decoder layers one by one.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Uniform in [-bound, bound) from (seed, index).
float uniform(std::uint64_t seed, std::uint64_t index, float bound) {
  const std::uint64_t h = splitmix64(seed ^ splitmix64(index));
  // The top 24 bits fit a float32 exactly, so u never rounds up to 1.
  const float u = static_cast<float>(h >> 40) * (1.0f / 16777216.0f);
  return (2.0f * u - 1.0f) * bound;
}

}  // namespace

void initialize_weights(const NetworkLayout& layout, std::uint64_t seed, std::span<float> w) {
  const std::uint64_t s = splitmix64(seed * 0x2545F4914F6CDD1Dull + 1);
  const std::int64_t grid = layout.grid_params();
  constexpr std::int64_t kBlock = 1 << 16;
  // Rounds up: 70000 grid values make 2 blocks, the second cut short by std::min.
  core::parallel_for((grid + kBlock - 1) / kBlock, engine::thread_count(), [&](std::int64_t b, int) {
    for (std::int64_t i = b * kBlock; i < std::min(grid, (b + 1) * kBlock); ++i) {
      w[static_cast<std::size_t>(i)] = uniform(s, static_cast<std::uint64_t>(i), 1e-4f);
    }
  });
  for (const LayerShape& l : layout.layers) {
    const float bound = static_cast<float>(std::sqrt(6.0 / (l.in + l.out)));
    for (int r = 0; r < l.rows; ++r) {
      for (int c = 0; c < l.cols; ++c) {
        const std::int64_t i = l.offset + std::int64_t{r} * l.cols + c;
        // Padding is written too, so the caller need not clear w first.
        w[static_cast<std::size_t>(i)] =
            (r < l.out && c < l.in) ? uniform(s, static_cast<std::uint64_t>(i), bound) : 0.0f;
      }
    }
  }
}

}  // namespace qorv::engine::detail
