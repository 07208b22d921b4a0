/*
 * Converts spans element by element between float and binary16 bits. The size check comes before
 * any write, and output elements past the input's length are left untouched.
 */
#include "qorv/core/float16.hpp"

#include "qorv/core/errors.hpp"

namespace qorv::core {

void floats_to_f16(std::span<const float> in, std::span<std::uint16_t> out) {
  if (out.size() < in.size()) throw ValueError("float16 output buffer too small");
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f16_bits(in[i]);
}

void f16_to_floats(std::span<const std::uint16_t> in, std::span<float> out) {
  if (out.size() < in.size()) throw ValueError("float32 output buffer too small");
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f16_value(in[i]);
}

}  // namespace qorv::core
