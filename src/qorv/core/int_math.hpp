// Integer division as Python's // and % do it (rounding toward minus
// infinity, remainder with the divisor's sign), and the ceiling division the
// block and batch arithmetic uses. b must not be zero.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace qorv::core {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// -(-a // b): the smallest integer not below a / b.
constexpr std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// The product of sizes read from a file, or nullopt when a size is negative
// or the product passes `limit` (at least 1). Each step is tested before it
// is formed, so no product ever wraps; a zero size makes the product 0
// whatever the others are.
constexpr std::optional<std::int64_t> product_within(std::initializer_list<std::int64_t> sizes, std::int64_t limit) {
  for (const std::int64_t d : sizes) {
    if (d < 0) return std::nullopt;
    if (d == 0) return 0;
  }
  std::int64_t n = 1;
  for (const std::int64_t d : sizes) {
    if (n > limit / d) return std::nullopt;
    n *= d;
  }
  return n;
}

}  // namespace qorv::core
