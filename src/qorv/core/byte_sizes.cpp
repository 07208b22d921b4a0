/*
 * Turns byte counts into short texts by dividing by powers of 1024 and leaving the rounding to
 * fixed. The unit is chosen before the figure is rounded, so a count just under a unit can print
 * as 1024.0 of the one below.
 */
#include "qorv/core/byte_sizes.hpp"

#include <cmath>

#include <fmt/format.h>

#include "qorv/core/pyformat.hpp"

namespace qorv::core {

namespace {
constexpr std::int64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
}

std::string format_bytes(std::int64_t value) {
  const auto v = static_cast<double>(value);
  // Tested on the exact integer, largest unit first: 1048575 fails the MiB test and prints as
  // "1024.0 KiB".
  if (value >= kGiB) return fixed(v / static_cast<double>(kGiB), 2) + " GiB";
  if (value >= kMiB) return fixed(v / static_cast<double>(kMiB), 1) + " MiB";
  if (value >= kKiB) return fixed(v / static_cast<double>(kKiB), 1) + " KiB";
  return fmt::format("{} B", value);
}

std::string human_bytes(double bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  // The negated comparison in the loop is also true for NaN, which therefore ends at TB and never
  // reaches the integer cast below.
  int u = 0;
  while (u < 4 && !(bytes < 1024)) bytes /= 1024, ++u;
  if (u == 0) return fmt::format("{} B", static_cast<std::int64_t>(std::trunc(bytes)));
  return fixed(bytes, 1) + " " + units[u];
}

std::string megabytes(double bytes, int decimals) { return fixed(bytes / static_cast<double>(kMiB), decimals); }

std::string kilobytes(double bytes, int decimals) { return fixed(bytes / static_cast<double>(kKiB), decimals); }

std::string megabytes_or_smaller(double bytes, int decimals) {
  const std::string mb = megabytes(bytes, decimals);
  // Compares the printed texts, so the switch follows `decimals`: with one decimal, 40000 bytes
  // would read "0.0" and becomes "39.1 KB".
  if (bytes > 0 && std::isfinite(bytes) && mb == fixed(0.0, decimals)) return human_bytes(bytes);
  return mb + " MB";
}

}  // namespace qorv::core
