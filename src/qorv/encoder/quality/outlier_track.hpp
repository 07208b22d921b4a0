// The outlier track: the sparse corrections a residual pass selects and the
// residual section stores.
#pragma once

#include <cstdint>
#include <vector>

namespace qorv::encoder {

// Flat cube index ((t*H + y)*W + x)*C + c and the value (target minus
// prediction, physical units) that restores the target there; entry k of
// one belongs to entry k of the other.
struct OutlierTrack {
  std::vector<std::int64_t> indices;
  std::vector<float> values;
};

}  // namespace qorv::encoder
