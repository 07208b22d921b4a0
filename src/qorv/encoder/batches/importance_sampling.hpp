// Error-weighted importance sampling for native training: the two-level
// distribution (float32 running sums in blocks of 2^20 samples under a
// float64 running sum of the block totals) and the draws from it. A state
// is never changed after it is built, so batch threads may draw from one
// state concurrently, each with its own generator.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "qorv/core/ndarray.hpp"
#include "qorv/encoder/loaders/value_array.hpp"

namespace qorv::encoder {

inline constexpr std::int64_t kCdfBlockSize = 1048576;

struct SamplerState {
  std::vector<float> local_cdf;      // per sample: inclusive running sum within its block
  std::vector<double> block_cdf;     // inclusive running sum of block_totals
  std::vector<double> block_totals;  // per block: its last local_cdf entry
  std::int64_t cdf_block_size = kCdfBlockSize;
};

// Uniform doubles in [0, 1): the generator the draws consume. `random(n)`
// returns n values; the training loops own and seed it.
class UniformSource {
 public:
  virtual ~UniformSource() = default;
  virtual std::vector<double> random(std::int64_t count) = 0;
};

// A seeded 64-bit Mersenne twister with 53-bit doubles.
class Mt64Uniform final : public UniformSource {
 public:
  explicit Mt64Uniform(std::uint64_t seed) : engine_(seed) {}
  std::vector<double> random(std::int64_t count) override;
  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

// Weights -> sampler state. `weights` are overwritten by their block running
// sums and moved into the state. Weights must be finite and positive.
SamplerState build_sampler_state(std::vector<float> weights);

// `sample_count` indices into the sample list (0 .. valid_count-1), drawn
// with replacement in proportion to the weights; non-decreasing. Consumes
// two calls of rng.random(sample_count). IndexError on a state without
// blocks; ValueError when valid_count exceeds the state's samples.
std::vector<std::int64_t> sample_hierarchical_cdf(UniformSource& rng, const SamplerState& sampler,
                                                  std::int64_t sample_count, std::int64_t valid_count);

// One flat float32 cumulative distribution over the first valid_count samples.
std::vector<float> flatten_hierarchical_cdf(const SamplerState& sampler, std::int64_t valid_count);

// coords (rows, 3) -> model outputs (rows, outputs).
using FieldForward = std::function<core::NdArray<float>(const core::NdArray<float>&)>;

// Rows the model is asked for at a time: 4 x batch, within [8192, 65536].
std::int64_t importance_eval_chunk(std::int64_t batch_size);

// The sampler state of the samples `valid_positions` (flat positions
// frame * spatial_size + slot), weighted by their mean squared error to the
// power alpha, plus 1e-8. Target outputs that are not finite are left out of
// a sample's error (a sample with none left counts as error 0). When a
// prediction makes a weight non-finite, every weight becomes 1 and a warning
// line says so. ValueError for an empty sample list.
SamplerState importance_sampler_state(const FieldForward& forward, const ValueArray& values,
                                      std::span<const std::int64_t> valid_positions,
                                      const core::NdArray<float>& spatial_coords,
                                      const core::NdArray<float>& time_values, std::int64_t spatial_size,
                                      std::int64_t batch_size, double alpha);

}  // namespace qorv::encoder
