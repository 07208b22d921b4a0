// Conversions of training targets for the engine.
#include "qorv/encoder/training/training_targets.hpp"

#include <bit>

namespace qorv::encoder {

namespace {

// Reinterprets the encoding; a numeric conversion would turn 1.0 into 1 instead of 0x3C00.
std::uint16_t half_bits(core::float16 h) { return Eigen::numext::bit_cast<std::uint16_t>(h); }

}  // namespace

core::NdArray<float> targets_f32(const TargetArray& targets) {
  if (const auto* f = std::get_if<core::NdArray<float>>(&targets)) return *f;
  return std::get<core::NdArray<core::float16>>(targets).astype<float>();
}

std::vector<std::uint32_t> f16_target_words(const TargetArray& targets) {
  std::vector<std::uint16_t> halves;
  if (const auto* f = std::get_if<core::NdArray<float>>(&targets)) {
    // Sized up front because the conversion writes into existing elements; the other branch
    // appends and only reserves.
    halves.resize(static_cast<std::size_t>(f->size()));
    core::floats_to_f16(f->span(), halves);
  } else {
    const auto& h = std::get<core::NdArray<core::float16>>(targets);
    halves.reserve(static_cast<std::size_t>(h.size()));
    // Values that are already float16 keep their exact bits, with no second rounding.
    for (const auto v : h) halves.push_back(half_bits(v));
  }
  if (halves.size() % 2 != 0) halves.push_back(0);  // +0.0 completes the last word
  std::vector<std::uint32_t> words(halves.size() / 2);
  for (std::size_t k = 0; k < words.size(); ++k) {
    // The pad above makes 2k + 1 valid for the last word too. The halves 0x3C00 (1.0) and 0x4000
    // (2.0) become 0x40003C00.
    words[k] = static_cast<std::uint32_t>(halves[2 * k]) | (static_cast<std::uint32_t>(halves[2 * k + 1]) << 16);
  }
  return words;
}

std::vector<std::uint32_t> f32_target_words(const TargetArray& targets) {
  const core::NdArray<float> f = targets_f32(targets);
  std::vector<std::uint32_t> words(static_cast<std::size_t>(f.size()));
  // Copies the bit pattern, so 1.0f becomes 0x3F800000; float16 input was widened to float first.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = std::bit_cast<std::uint32_t>(f[static_cast<std::int64_t>(i)]);
  return words;
}

}  // namespace qorv::encoder
