// Deterministic weight initialisation from a seed: every value is a pure
// function of (seed, index), so it does not depend on threads or order.
#pragma once

#include <cstdint>
#include <span>

#include "qorv/engine/model_config.hpp"

namespace qorv::engine::detail {

// Grid tables uniform in [-1e-4, 1e-4]; decoder matrices Xavier-uniform in
// [-sqrt(6 / (in + out)), +sqrt(...)]; block padding zero.
void initialize_weights(const NetworkLayout& layout, std::uint64_t seed, std::span<float> weights);

}  // namespace qorv::engine::detail
