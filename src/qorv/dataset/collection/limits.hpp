// Test seam of the collection's limits: the available-memory probe can be
// replaced, so the limits derived from it can be checked for any machine.
#pragma once

#include <cstdint>

namespace qorv::dataset {

// Returns bytes available, or throws / returns <= 0 when it cannot tell.
using MemoryProbe = std::int64_t (*)();
// Installs `probe` (nullptr: the system's) and returns the previous one.
MemoryProbe _set_memory_probe(MemoryProbe probe);

}  // namespace qorv::dataset
