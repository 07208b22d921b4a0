// IEEE 754 binary16, round to nearest even, on Eigen::half.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include <Eigen/Core>

namespace qorv::core {

using float16 = Eigen::half;

inline std::uint16_t f16_bits(float x) { return Eigen::numext::bit_cast<std::uint16_t>(Eigen::half(x)); }
inline float f16_value(std::uint16_t bits) {
  return static_cast<float>(Eigen::numext::bit_cast<Eigen::half>(bits));
}
// Rounds through float16 and back.
inline float to_f16_and_back(float x) { return static_cast<float>(Eigen::half(x)); }

void floats_to_f16(std::span<const float> in, std::span<std::uint16_t> out);
void f16_to_floats(std::span<const std::uint16_t> in, std::span<float> out);

}  // namespace qorv::core
