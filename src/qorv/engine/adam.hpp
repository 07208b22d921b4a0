// Adam for the flat weight vector. Decoder matrices take a dense step;
// grid tables step only the entries whose gradient is non-zero this step
// (most rows of a large table are not hit by a batch, and a dense step over
// tens of millions of values would cost more than the rest of training).
#pragma once

#include <cstdint>

#include "qorv/engine/model_config.hpp"

namespace qorv::engine {

struct AdamSettings {
  float beta1 = 0.9f;
  float beta2 = 0.99f;
  float epsilon = 1e-15f;
};

namespace detail {

// One step t (1-based): for every stepped entry
//   m = b1 m + (1 - b1) g;  v = b2 v + (1 - b2) g g
//   w = w - (lr / (1 - b1^t)) * (m / (sqrt(v) / sqrt(1 - b2^t) + eps))
// in float32 (the two bias factors computed in double and rounded once).
// Leaves g zero everywhere.
void adam_step(const NetworkLayout& layout, const AdamSettings& settings, std::int64_t t, double learning_rate,
               float* w, float* g, float* m, float* v, int threads);

}  // namespace detail
}  // namespace qorv::engine
