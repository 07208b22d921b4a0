// Training targets as the trainer binding hands them to the engine: float32
// rows, or float16 values paired into 32-bit words (value 2k in the low and
// value 2k + 1 in the high half, a +0.0 pad completing an odd count), the
// compact form that halves the bytes crossing to a GPU.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "qorv/core/float16.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::encoder {

// Targets in the compressor's training element type.
using TargetArray = std::variant<core::NdArray<float>, core::NdArray<core::float16>>;

// The targets as float32 (no copy when they already are).
core::NdArray<float> targets_f32(const TargetArray& targets);
// Row-major values rounded to float16 (nearest even, overflow to infinity)
// and packed two per word: ceil(n / 2) words.
std::vector<std::uint32_t> f16_target_words(const TargetArray& targets);
// Row-major float32 bit patterns, one per word.
std::vector<std::uint32_t> f32_target_words(const TargetArray& targets);

}  // namespace qorv::encoder
