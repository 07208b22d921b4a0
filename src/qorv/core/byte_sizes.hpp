// Byte counts as users read them: every report formats a size through one of
// these. Two spellings name the same powers of 1024, each where its texts
// fix it: "KiB/MiB/GiB" (format_bytes) and "B/KB/MB/GB/TB" (human_bytes, and
// the console and report lines that print a figure followed by " KB" or " MB").
#pragma once

#include <cstdint>
#include <string>

namespace qorv::core {

// "1023 B", "1.0 KiB", "12.5 MiB", "5.00 GiB" (one decimal below a GiB,
// two from a GiB up; each unit from its first whole one).
std::string format_bytes(std::int64_t value);

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", ... "1024.0 TB": one decimal
// in the largest unit up to TB that the count reaches; a count below 1024
// (negative ones too) as whole bytes.
std::string human_bytes(double bytes);

// The figure alone, with `decimals` decimals (nearest, ties to even), of
// `bytes` in units of 1,048,576 (megabytes) or 1,024 (kilobytes) bytes;
// callers add the unit their line prints.
std::string megabytes(double bytes, int decimals);
std::string kilobytes(double bytes, int decimals);

// megabytes() followed by " MB"; where that would read as 0 for a count
// above 0, human_bytes() instead ("480.7 KB", "312 B"), so a small size never
// reads as none and keeps the same spelling of its unit.
std::string megabytes_or_smaller(double bytes, int decimals);

} // namespace qorv::core
