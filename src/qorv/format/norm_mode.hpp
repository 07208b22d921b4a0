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

// The integer a stored mode converts to, as Python's int() converts it
// (true is 1, 2.5 is 2, the text "3" is 3); a value with no integer (a
// list, an other text, NaN, null) is the TypeError or ValueError int()
// raises.
std::int64_t norm_mode_int(const core::Json& stored);

// The mode a stored value is read as. Absent or null: the planar mode, the
// readers' default. Otherwise its integer: 1, 2 and 3 as themselves, and
// every other integer (0, 7, -1) the global spherical mapping, which needs
// the chunk's transform.
std::int64_t norm_mode_of(const core::Json* stored);

// The mode of a chunk's dataset metadata or extras, by its "norm_mode".
std::int64_t norm_mode_in(const core::Json& meta);

}  // namespace qorv::format
