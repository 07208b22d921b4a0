/*
 * Draws sample indices in proportion to their weights by a two-level search: first a block, then a
 * sample within it. build_sampler_state turns weights into running sums per block and over the
 * blocks; sample_hierarchical_cdf searches both levels, and flatten_hierarchical_cdf joins them
 * into one list. The state is only read after it is built, while each draw advances the generator
 * passed in.
 */
#include "qorv/encoder/batches/importance_sampling.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {

std::vector<double> Mt64Uniform::random(std::int64_t count) {
  std::vector<double> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
  // largest result is 1 - 2^-53 and never 1.
  for (auto& v : out) v = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
  return out;
}

SamplerState build_sampler_state(std::vector<float> weights) {
  SamplerState state;
  const auto n = static_cast<std::int64_t>(weights.size());
  const std::int64_t blocks = (n + kCdfBlockSize - 1) / kCdfBlockSize;
  state.block_totals.resize(static_cast<std::size_t>(blocks));
  state.block_cdf.resize(static_cast<std::size_t>(blocks));
  double running = 0.0;
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::int64_t start = b * kCdfBlockSize;
    const std::int64_t end = std::min(start + kCdfBlockSize, n);
    // The float sum restarts at zero for each block, which keeps rounding error from building up
    // over the whole list; the running sum across blocks is kept in double.
    float sum = 0.0f;
    for (std::int64_t i = start; i < end; ++i) {
      sum += weights[static_cast<std::size_t>(i)];
      weights[static_cast<std::size_t>(i)] = sum;
    }
    // Taken from the same float sum as the block's last entry, so the two are equal and a draw
    // scaled by this total cannot pass the end of a full block.
    state.block_totals[static_cast<std::size_t>(b)] = static_cast<double>(sum);
    running += static_cast<double>(sum);
    state.block_cdf[static_cast<std::size_t>(b)] = running;
  }
  state.local_cdf = std::move(weights);
  state.cdf_block_size = kCdfBlockSize;
  return state;
}

std::vector<std::int64_t> sample_hierarchical_cdf(UniformSource& rng, const SamplerState& sampler,
                                                  std::int64_t sample_count, std::int64_t valid_count) {
  if (sample_count < 0) throw core::ValueError("negative dimensions are not allowed");
  if (valid_count > static_cast<std::int64_t>(sampler.local_cdf.size())) {
    throw core::ValueError(fmt::format("valid_count {} exceeds the {} samples of the distribution", valid_count,
                                       sampler.local_cdf.size()));
  }
  if (sampler.cdf_block_size <= 0) throw core::ValueError("cdf_block_size must be positive");
  const auto& block_cdf = sampler.block_cdf;
  // A state built from no weights has no blocks, and back() below would be undefined on it.
  if (block_cdf.empty()) throw core::IndexError("index -1 is out of bounds for axis 0 with size 0");
  const auto n = static_cast<std::size_t>(sample_count);

  std::vector<double> draws = rng.random(sample_count);
  const double total = block_cdf.back();
  std::vector<std::int64_t> block_of(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double draw = draws[k] * total;
    // Finds the first block whose running sum reaches the draw. With block_cdf {4, 10}, a uniform
    // 0.25 scales to 2.5 and picks block 0, while 0.5 scales to 5 and picks block 1.
    auto it = std::lower_bound(block_cdf.begin(), block_cdf.end(), draw);
    // A draw cannot exceed the total; rounding aside, keep it in the last block.
    block_of[k] = std::min<std::int64_t>(it - block_cdf.begin(), static_cast<std::int64_t>(block_cdf.size()) - 1);
  }
  // The second set of uniforms is drawn only after the first is complete; interleaving the two
  // would give other samples for the same seed.
  std::vector<double> within = rng.random(sample_count);
  for (std::size_t k = 0; k < n; ++k) within[k] *= sampler.block_totals.at(static_cast<std::size_t>(block_of[k]));

  // Visiting the distinct blocks in ascending order, with sorted draws inside each, yields the
  // non-decreasing result. Each draw belongs to exactly one block, so cursor ends at n.
  std::vector<std::int64_t> blocks(block_of);
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());

  std::vector<std::int64_t> result(n);
  std::size_t cursor = 0;
  std::vector<float> block_draws;
  for (const std::int64_t b : blocks) {
    block_draws.clear();
    for (std::size_t k = 0; k < n; ++k) {
      if (block_of[k] == b) block_draws.push_back(static_cast<float>(within[k]));
    }
    std::sort(block_draws.begin(), block_draws.end());
    const std::int64_t start = b * sampler.cdf_block_size;
    const std::int64_t end = std::min(start + sampler.cdf_block_size, valid_count);
    // For a block that starts beyond valid_count, end is less than start; the min and max then
    // make both iterators point at start, an empty range rather than a reversed one.
    const auto first = sampler.local_cdf.begin() + std::min<std::int64_t>(start, std::max<std::int64_t>(end, start));
    const auto last = sampler.local_cdf.begin() + std::max(start, end);
    for (const float draw : block_draws) {
      result[cursor++] = start + (std::lower_bound(first, last, draw) - first);
    }
  }
  // When valid_count cuts a block short, a search can run off its end and return valid_count
  // itself; this brings it back to the last index.
  for (auto& index : result) index = std::min(index, valid_count - 1);
  return result;
}

std::vector<float> flatten_hierarchical_cdf(const SamplerState& sampler, std::int64_t valid_count) {
  const auto count = std::clamp<std::int64_t>(valid_count, 0, static_cast<std::int64_t>(sampler.local_cdf.size()));
  std::vector<float> flat(sampler.local_cdf.begin(), sampler.local_cdf.begin() + count);
  // Block 0 needs no offset; each later block gains the total of those before it. With blocks of
  // two, local sums {1, 3, 3, 7} and block_cdf {3, 10} give {1, 3, 6, 10}.
  for (std::size_t b = 1; b < sampler.block_cdf.size(); ++b) {
    const auto offset = static_cast<float>(sampler.block_cdf[b - 1]);
    const std::int64_t start = static_cast<std::int64_t>(b) * sampler.cdf_block_size;
    const std::int64_t end = std::min(start + sampler.cdf_block_size, count);
    for (std::int64_t i = start; i < end; ++i) flat[static_cast<std::size_t>(i)] += offset;
  }
  return flat;
}

}  // namespace qorv::encoder
