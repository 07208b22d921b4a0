// The coordinate normalisation a chunk's network was trained in, as every
// decoder reads the chunk's "norm_mode": one rule, so the native engine,
// the network, the bridge and the server place a cell at the same point.
#pragma once

#include <cstdint>

#include "qorv/core/json.hpp"

namespace qorv::format {

inline constexpr std::int64_t kGlobalSphericalMode = 0;  // the unit sphere, mapped globally
inline constexpr std::int64_t kLocalSphericalMode = 1;   // the unit sphere, scaled to the chunk's box
inline constexpr std::int64_t kPlanarMode = 2;           // map coordinates, scaled to the chunk's box
inline constexpr std::int64_t kPixelMode = 3;            // pixel centres in the chunk's unit square

// True for the modes a writer may store: a number (not a truth value)
// equal to 0, 1, 2 or 3; 3.0 is mode 3.
bool is_listed_norm_mode(const core::Json& value);

// The mode a stored value is read as. Absent or null: the planar mode, the
// readers' default. A listed mode: itself. Any other value (7, -1, 2.5,
// true, a text) is no mode of its own and reads as the global spherical
// mapping, which like mode 0 needs the chunk's transform.
std::int64_t norm_mode_of(const core::Json* stored);

// The mode of a chunk's dataset metadata or extras, by its "norm_mode".
std::int64_t norm_mode_in(const core::Json& meta);

}  // namespace qorv::format
