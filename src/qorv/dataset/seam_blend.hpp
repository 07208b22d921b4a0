// The one rule by which chunk shares overlapping across halos become one
// value per cell: the weighted sum of the shares divided by the sum of
// their weights, wherever that sum is positive. The weight of a share is
// the product of its feather weights (`_feather_1d`) in rows and columns,
// rounded to float32, times its time weight, so every caller that blends
// the same chunks gets the same float32 result.
#pragma once

#include <cstdint>

#include "qorv/core/ndarray.hpp"

namespace qorv::dataset {

// What a share holding a NaN or an infinity in some band contributes.
enum class NonFiniteShare {
  kAddedIn,      // weighted like any other share: the cell becomes non-finite
  kWeighsNothing,  // weight 0 and values taken as finite, so it adds exactly 0
};

// float32(wy * wx) * float32(wt): the weight of one share at one cell.
float seam_weight(double wy, double wx, double wt = 1.0);

// Accumulates weighted shares over `cells` cells of `bands` bands each.
class SeamBlend {
 public:
  SeamBlend(std::int64_t cells, std::int64_t bands, NonFiniteShare non_finite);

  // Adds one share's `bands` values at `cell` with weight `w`.
  void add(std::int64_t cell, const float* values, float w);

  // Writes acc / wsum into `out` (cells x bands values, row-major) at every
  // cell whose weight sum is positive; the other cells keep what they hold.
  void finish_into(core::NdArray<float>& out) const;

 private:
  std::int64_t bands_;
  NonFiniteShare non_finite_;
  core::NdArray<float> acc_;
  core::NdArray<float> wsum_;
};

}  // namespace qorv::dataset
