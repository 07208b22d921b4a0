// The weights section of a chunk blob: named weight components, quantised
// per component (8 or 16 bit, decoder in float16) or all in float16, joined
// into one payload and compressed as a single zstd frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/json.hpp"

namespace qorv::encoder {

struct WeightsSection {
  core::Bytes weights_bytes;   // one zstd frame of the raw payload
  core::Json quant_info;       // the quantisation record readers dequantise with
  std::size_t raw_size = 0;    // bytes of the uncompressed payload
};

// The quantisation mode a `quantization_bit` stores weights in:
// "int8_per_tensor_f16dec" or "int16_per_tensor_f16dec" for 8 and 16,
// "float16" for anything else.
std::string quantization_mode(std::int64_t quantization_bit);

// Builds the section from the components (the last one is the decoder) and
// their names, and prints one line per component and a final size line.
// `quantization_bit` 8 or 16 selects the per-tensor integer mode, anything
// else float16. ValueError when the lists are empty or of different lengths,
// when a weight is not finite, or (integer modes) a component is empty.
WeightsSection build_weights_section(const std::vector<std::span<const float>>& components,
                                     const std::vector<std::string>& names, std::int64_t quantization_bit);
WeightsSection build_weights_section(const std::vector<std::vector<float>>& components,
                                     const std::vector<std::string>& names, std::int64_t quantization_bit);

// Python's "{:.4g}" of a real, as the progress lines print magnitudes.
std::string general4(double x);

}  // namespace qorv::encoder
