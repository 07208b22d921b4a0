// A cube's values as its source holds them: what the residual pass measures
// the decoded values against, so the threshold warning counts what an export
// of the container gives.
#pragma once

#include <vector>

#include "qorv/core/ndarray.hpp"

namespace qorv::encoder {

struct SourceValues {
  // (T, H, W, C), bands fastest: each value at the source's own width (an
  // int32 near 2e9, a float64) times its scale in double.
  core::NdArray<double> values;
  // Per band, the most the float32 values training reads differ from
  // `values` where a scale was applied to them in float32 (empty: no
  // scale). The bound a chunk records allows for it, so it holds for the
  // float32 product as well as the exact one.
  std::vector<double> scaled_rounding;
  explicit operator bool() const { return static_cast<bool>(values); }
};

}  // namespace qorv::encoder
