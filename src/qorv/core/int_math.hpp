// Integer division as Python's // and % do it (rounding toward minus
// infinity, remainder with the divisor's sign), and the ceiling division the
// block and batch arithmetic uses. b must not be zero.
#pragma once

#include <cstdint>

namespace qorv::core {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// -(-a // b): the smallest integer not below a / b.
constexpr std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

}  // namespace qorv::core
