// Byte counts as users read them: the one formatter every report calls.
#pragma once

#include <cstdint>
#include <string>

namespace qorv::core {

// "1023 B", "1.0 KiB", "12.5 MiB", "5.00 GiB" (one decimal below a GiB,
// two from a GiB up; each unit from its first whole one).
std::string format_bytes(std::int64_t value);

// A size in megabytes of 1,048,576 bytes with `decimals` decimals ("3.1");
// where that would read as 0 for a count above 0, the count in the units of
// format_bytes instead ("480.7 KiB", "312 B"), so a small size never reads
// as none. The unit follows the number.
std::string megabytes_or_smaller(double bytes, int decimals);

}  // namespace qorv::core
