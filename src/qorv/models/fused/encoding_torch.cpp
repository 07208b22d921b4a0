// The "HashGrid" encoding of the GPU hash-grid layer (see encoding.hpp).
#include "qorv/models/fused/encoding.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/engine/model_config.hpp"

namespace qorv::models::fused {

using engine::ConfigLimits;

// Turns a stored JSON record into a ready hash-grid module. Two small readers fetch each size,
// check its kind and then its range, and create_encoding calls them before it combines the sizes.
// The combined checks follow in order of cost: the finest resolution as a logarithm, the integer
// resolution of each level, then the total table size. Only a record that passes them all reaches
// the constructor, which hands the sizes to the base class with "params" as the parameter name.
GridEncodingImpl::GridEncodingImpl(int n_input_dims, int n_levels, int n_features_per_level, int log2_hashmap_size,
                                   double base_resolution, double per_level_scale)
    : HashGridTorchImpl(n_input_dims, n_levels, n_features_per_level, log2_hashmap_size, base_resolution,
                        per_level_scale, "params") {}

namespace {

// Both bounds are inclusive. The range is tested on the 64-bit value, so the casts to int in
// create_encoding come only after it.
std::int64_t int_in(const core::Json& config, const char* key, std::int64_t low, std::int64_t high) {
  const core::Json& v = core::require(config, key);
  if (!v.is_number()) throw core::TypeError(fmt::format("encoding {} must be a number", key));
  const std::int64_t n = core::to_int(v);
  if (n < low || n > high) throw core::ValueError(fmt::format("encoding {} must lie in [{}, {}]", key, low, high));
  return n;
}

double real_in(const core::Json& config, const char* key, double low, double high) {
  const core::Json& v = core::require(config, key);
  if (!v.is_number()) throw core::TypeError(fmt::format("encoding {} must be a number", key));
  const double x = core::to_float(v);
  // NaN compares false with both bounds, so the range test alone would let it through.
  if (!std::isfinite(x) || x < low || x > high) {
    throw core::ValueError(fmt::format("encoding {} must lie in [{}, {}]", key, low, high));
  }
  return x;
}

}  // namespace

GridEncoding create_encoding(int n_input_dims, const core::Json& config) {
  core::require_object(config, "encoding_config");
  const std::string otype = core::to_text(core::require(config, "otype"));
  if (otype != "HashGrid") throw core::ValueError(fmt::format("unknown encoding otype '{}'", otype));
  if (n_input_dims < 1 || n_input_dims > static_cast<int>(HashGridTorchImpl::PRIMES.size())) {
    throw core::ValueError(fmt::format("a HashGrid takes 1 to {} inputs, not {}", HashGridTorchImpl::PRIMES.size(),
                                       n_input_dims));
  }
  const auto levels = int_in(config, "n_levels", 0, ConfigLimits::kMaxLevels);
  const auto features = int_in(config, "n_features_per_level", 1, ConfigLimits::kMaxFeatures);
  const auto log2_hash = int_in(config, "log2_hashmap_size", 0, ConfigLimits::kMaxLog2Hash);
  const double base = real_in(config, "base_resolution", 1.0, double(ConfigLimits::kMaxBaseResolution));
  const double scale = real_in(config, "per_level_scale", 0.0, ConfigLimits::kMaxPerLevelScale);
  // The range read above includes 0.0, so zero needs this test of its own.
  if (scale <= 0.0) throw core::ValueError("encoding per_level_scale must be positive");
  // The finest level, bounded before the single-precision layout sees it
  // (a float that overflows has no integer resolution).
  const double finest = std::log2(base) + double(std::max<std::int64_t>(levels - 1, 0)) * std::log2(std::max(scale, 1.0));
  // In log2 the product base * scale^(levels - 1) becomes a sum that cannot overflow: base 16,
  // scale 2 and 5 levels give 4 + 4 * 1 = 8, a resolution of 256. A scale below 1 counts as 1
  // here, since the base is then the largest level.
  if (finest > std::log2(double(ConfigLimits::kMaxResolution))) {
    throw core::ValueError("encoding levels reach a resolution above " + std::to_string(ConfigLimits::kMaxResolution));
  }
  const engine::GridLayout layout = engine::make_grid_layout(n_input_dims, static_cast<int>(levels),
                                                             static_cast<int>(features), static_cast<int>(log2_hash),
                                                             base, scale);
  // The sum above bounds only the finest level from above. A scale below 1 shrinks the later
  // levels, so the lower bound has to be tested on the resolutions of the layout itself.
  for (const engine::GridLevel& level : layout.levels) {
    if (level.resolution > ConfigLimits::kMaxResolution || level.resolution < 1) {
      throw core::ValueError("encoding level resolution " + std::to_string(level.resolution) + " is out of range");
    }
  }
  // Levels, features and hash size can each be within bounds and still give too large a table
  // together.
  if (layout.total_params > ConfigLimits::kMaxWeights) {
    throw core::ValueError("encoding table exceeds " + std::to_string(ConfigLimits::kMaxWeights) + " values");
  }
  return GridEncoding(n_input_dims, static_cast<int>(levels), static_cast<int>(features), static_cast<int>(log2_hash),
                      base, scale);
}

}  // namespace qorv::models::fused
