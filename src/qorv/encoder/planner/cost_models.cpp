// Parameter counts, memory and threshold models, and the grid solvers.
#include "qorv/encoder/planner/cost_models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::encoder {

namespace {

using u128 = unsigned __int128;
// Still positive as a signed __int128, the type _count_hash_params casts the smaller count to.
constexpr u128 kSaturated = static_cast<u128>(1) << 126;

// base^exp, saturated far above any table size (only min(cells, slots) and
// comparisons against that saturation point are ever taken).
u128 saturating_pow(std::uint64_t base, std::int64_t exp) {
  u128 r = 1;
  for (std::int64_t i = 0; i < exp; ++i) {
    // Dividing before multiplying keeps r at or below 2^126, so the product cannot wrap; base 0
    // skips the division.
    if (base != 0 && r > kSaturated / base) return kSaturated;
    r *= base;
  }
  return r;
}

}  // namespace

std::int64_t _count_hash_params(std::int64_t base_res, double scale, std::int64_t n_levels, std::int64_t hash_size,
                                std::int64_t features, std::int64_t dims) {
  if (hash_size < 0) throw core::ValueError("negative shift count");
  // A shift by 128 or more would be undefined, so large exponents saturate first.
  const u128 slots = hash_size >= 126 ? kSaturated : static_cast<u128>(1) << hash_size;
  __int128 total = 0;
  for (std::int64_t l = 0; l < n_levels; ++l) {
    // With base 64, scale 1.5 and 3 levels, res is 64, 96, 144. In two dimensions with hash_size
    // 13 (8192 slots), the levels store 4096, 8192 and 8192 entries, times features.
    double res = core::round_half_even(static_cast<double>(base_res) * std::pow(scale, static_cast<double>(l)));
    if (res < 1) res = 1;
    // 1.8e19 lies just under 2^64; casting a larger double to uint64 would be undefined.
    const u128 cells = res >= 1.8e19 ? kSaturated : saturating_pow(static_cast<std::uint64_t>(res), dims);
    total += static_cast<__int128>(std::min(cells, slots)) * features;
  }
  return static_cast<std::int64_t>(total);
}

std::int64_t _decoder_params(std::int64_t hidden, std::int64_t n_hidden_layers, std::int64_t input_dim,
                             std::int64_t output_dim) {
  // The input layer comes on top of n_hidden_layers square layers, so 0 still leaves one layer of
  // hidden width.
  return input_dim * hidden + hidden + n_hidden_layers * (hidden * hidden + hidden) + hidden * output_dim +
         output_dim;
}

double _estimate_gpu_mem_gb(std::int64_t total_params, std::int64_t block_pixels, std::int64_t n_bands) {
  const double weights_gb = static_cast<double>(total_params * 4 * 3) * 2.0 / 1073741824.0;
  const std::int64_t out_channels = std::max<std::int64_t>(1, block_pixels * n_bands);
  // The width term reaches its 4 GB cap at 80 output channels.
  const double activation_gb = ACTIVATION_BUFFER_GB + std::min(0.05 * static_cast<double>(out_channels), 4.0);
  return weights_gb + activation_gb;
}

double _residual_threshold_for(std::int64_t total_values, double base) {
  // Upper bounds are inclusive: exactly 100 million values still get the plain base.
  if (total_values <= 100'000'000) return base;
  if (total_values <= 1'000'000'000) return base * 4.0;
  if (total_values <= 5'000'000'000) return base * 10.0;
  return base * 20.0;
}

std::pair<double, std::int64_t> _solve_scale_levels(double extent, double base, std::int64_t n_levels_default,
                                                    const ScaleLevelOptions& o) {
  const double target = std::max(extent * o.overshoot, base);
  if (base == 0.0) throw core::ValueError("float division by zero");
  // Level 0 sits at base, so L levels make L - 1 steps; one level has no step and would divide by
  // zero.
  auto scale_for = [&](std::int64_t L) {
    return L <= 1 ? 1.0 : std::pow(target / base, 1.0 / static_cast<double>(L - 1));
  };
  std::int64_t L = std::max(o.l_min, n_levels_default);
  // More levels lower the scale, fewer raise it. For target 128 and base 64, 12 levels give 1.065,
  // under lo 1.1, so L drops to 8, where 2^(1/7) = 1.1041.
  double s = scale_for(L);
  while (s > o.hi && L < o.l_max) s = scale_for(++L);
  while (s < o.lo && L > o.l_min) s = scale_for(--L);
  // Needed when a level limit stops the search: target equal to base gives 1.0 at every L and ends
  // at l_min with scale lo.
  s = std::min(o.hi, std::max(o.lo, s));
  // Rounding down would leave the finest level short of target.
  const double quantised = std::ceil(s * 10000.0) / 10000.0;
  return {core::round_half_even(quantised, 4), L};
}

std::int64_t solve_hash_size_for_collision_ratio(double base_res, double scale, std::int64_t n_levels,
                                                 std::int64_t dims, double max_collision_ratio,
                                                 std::int64_t hard_cap) {
  if (max_collision_ratio < 1.0) throw core::ValueError("max_collision_ratio must be >= 1.0");
  const double finest_res =
      std::max(1.0, core::round_half_even(base_res * std::pow(scale, static_cast<double>(n_levels - 1))));
  double cells;
  // The size test must come first, as it guards the cast; counts too large for exact integers fall
  // back to floating point.
  if (finest_res < 1.8e19 && saturating_pow(static_cast<std::uint64_t>(finest_res), dims) < kSaturated) {
    cells = static_cast<double>(saturating_pow(static_cast<std::uint64_t>(finest_res), dims));
  } else {
    cells = std::pow(finest_res, static_cast<double>(dims));
  }
  // Solves cells / 2^h <= ratio for h: 1,000,000 cells at ratio 4 need log2(250,000) = 17.9, so
  // 18. A lower hard_cap wins and the ratio is then exceeded.
  const auto needed = static_cast<std::int64_t>(std::ceil(std::log2(std::max(cells, 1.0) / max_collision_ratio)));
  return std::max<std::int64_t>(HASH_MIN, std::min(needed, hard_cap));
}

std::int64_t _solve_hash(double n_cells, const SolveHashOptions& o) {
  // The floor of 1 turns zero or tiny counts into 0 instead of minus infinity.
  const auto lg = [](double v) { return std::log2(std::max(1.0, v)); };
  const auto h_lo = static_cast<std::int64_t>(std::ceil(lg(n_cells * o.frac_lo)));
  const auto h_hi = static_cast<std::int64_t>(std::floor(lg(n_cells * o.frac_hi)));
  const auto h_target = static_cast<std::int64_t>(core::round_half_even(lg(n_cells * o.target_frac)));
  // For 1,000,000 cells the defaults give h_lo 18, h_hi 18 and h_target 19, so 18. If no power of
  // two fits the band, h_lo wins.
  const std::int64_t h = std::max(h_lo, std::min(h_hi, h_target));
  return std::max<std::int64_t>(HASH_MIN, std::min(h, o.hard_cap));
}

}  // namespace qorv::encoder
