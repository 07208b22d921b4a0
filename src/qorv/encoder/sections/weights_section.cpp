// Quantisation and packing of the weights section. The byte layout is what
// the reader's weight decoding and the GPU weight packer read back, so every
// rounding here is the one they assume: float32 products rounded half to
// even for the integer parts, float16 round-to-nearest-even for the rest.
#include "qorv/encoder/sections/weights_section.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/sections/compression.hpp"

namespace qorv::encoder {

namespace {

// Turns named float components into one byte payload with the record needed to read it back, then
// compresses it. All components are checked for finite values before anything is packed. In the
// integer modes each component but the last is scaled by its own largest magnitude and the last
// goes in as float16; otherwise all go in as float16. Components are appended in list order with
// no separators, so in the integer modes the sizes in quant_info are what divides the payload
// again.
void check_finite(std::span<const float> component, const std::string& name) {
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (!std::isfinite(component[i])) {
      throw core::ValueError(fmt::format("weight component '{}' holds a non-finite value at index {}", name, i));
    }
  }
}

// Starts from zero, so an empty or all-zero component gives 0. std::max keeps `m` when compared
// with NaN, which would hide it here; check_finite has to run first.
double max_abs(std::span<const float> component) {
  float m = 0.0f;
  for (float v : component) m = std::max(m, std::fabs(v));
  return static_cast<double>(m);
}

void append_f16(core::Bytes& raw, std::span<const float> values) {
  std::vector<std::uint16_t> bits(values.size());
  core::floats_to_f16(values, bits);
  for (std::uint16_t b : bits) core::store_le<std::uint16_t>(raw, b);
}

// Quantises one component with its own scale; returns the scale.
template <typename Int>
double append_quantised(core::Bytes& raw, std::span<const float> values, double max_val, int qmax) {
  // With a largest magnitude of 0.5 and qmax 127 the scale is about 254: a weight of -0.5 becomes
  // -127, and 0.25 becomes 63.5, which rounds to 64. The small term keeps the division defined for
  // an all-zero component, whose values all become 0. The double is what gets returned for the
  // record, while the products use its float32 form.
  const double scale = static_cast<double>(qmax) / (max_val + 1e-9);
  const float scale_f = static_cast<float>(scale);
  for (float v : values) {
    // nearbyint rounds half to even in the default rounding mode; the clamp
    // never bites for finite float32 input (the product exceeds qmax only by
    // rounding error) but keeps the conversion defined.
    float q = std::nearbyint(v * scale_f);
    q = std::clamp(q, static_cast<float>(-qmax), static_cast<float>(qmax));
    core::store_le<Int>(raw, static_cast<Int>(q));
  }
  return scale;
}

}  // namespace

std::string general4(double x) { return fmt::format("{:.4g}", x); }

std::string quantization_mode(std::int64_t quantization_bit) {
  if (quantization_bit == 8 || quantization_bit == 16) return fmt::format("int{}_per_tensor_f16dec", quantization_bit);
  return "float16";
}

WeightsSection build_weights_section(const std::vector<std::vector<float>>& components,
                                     const std::vector<std::string>& names, std::int64_t quantization_bit) {
  // The spans only borrow the vectors' storage, which the caller keeps alive for the whole call.
  std::vector<std::span<const float>> views(components.begin(), components.end());
  return build_weights_section(views, names, quantization_bit);
}

WeightsSection build_weights_section(const std::vector<std::span<const float>>& components,
                                     const std::vector<std::string>& names, std::int64_t quantization_bit) {
  if (components.size() != names.size()) {
    throw core::ValueError(fmt::format("weight components and names differ in length: {} != {}",
                                       components.size(), names.size()));
  }
  if (components.empty()) throw core::ValueError("no weight components to store");
  // Done for all components first, so a bad weight in a late one is found before any progress line
  // is printed.
  for (std::size_t i = 0; i < components.size(); ++i) check_finite(components[i], names[i]);

  WeightsSection out;
  core::Bytes raw;
  const std::string mode = quantization_mode(quantization_bit);
  if (mode != "float16") {
    // The range is symmetric, -127 to 127 or -32767 to 32767, so one scale serves both signs and
    // the lowest integer value stays unused.
    const int qmax = quantization_bit == 8 ? 127 : 32767;
    core::Json scales = core::Json::array();
    core::Json sizes = core::Json::array();
    core::Json grid_names = core::Json::array();
    // Stops before the last component, the decoder. With a single component the loop does not run
    // and the three lists stay empty.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      const auto comp = components[i];
      if (comp.empty()) throw core::ValueError(fmt::format("weight component '{}' has no elements", names[i]));
      const double max_val = max_abs(comp);
      // The template type sets the bytes per weight. Components of 100 and 50 weights with a
      // decoder of 10 take 100 + 50 + 20 = 170 bytes in 8 bit mode and 200 + 100 + 20 = 320 in 16
      // bit mode.
      const double scale = quantization_bit == 8 ? append_quantised<std::int8_t>(raw, comp, max_val, qmax)
                                                 : append_quantised<std::int16_t>(raw, comp, max_val, qmax);
      scales.push_back(scale);
      sizes.push_back(static_cast<std::int64_t>(comp.size()));
      grid_names.push_back(names[i]);
      std::cout << fmt::format("   - {}:   {:>9} params, |max|={}, int{} scale={}\n", names[i], comp.size(),
                               general4(max_val), quantization_bit, general4(scale));
    }
    const auto decoder = components.back();
    const std::string& decoder_name = names.back();
    if (decoder.empty()) throw core::ValueError(fmt::format("weight component '{}' has no elements", decoder_name));
    append_f16(raw, decoder);
    std::cout << fmt::format("   - {}: {:>9} params, |max|={}, stored as float16 ({} KB)\n", decoder_name,
                             decoder.size(), general4(max_abs(decoder)),
                             core::kilobytes(static_cast<double>(decoder.size() * 2), 1));
    out.quant_info = core::Json::object();
    out.quant_info["mode"] = mode;
    // Scales, sizes and component names run in parallel, one entry per quantised component in
    // payload order. Sizes count weights, not bytes, and the decoder is recorded apart because it
    // has no scale.
    out.quant_info["scales"] = std::move(scales);
    out.quant_info["sizes"] = std::move(sizes);
    out.quant_info["components"] = std::move(grid_names);
    out.quant_info["decoder_size"] = static_cast<std::int64_t>(decoder.size());
    out.quant_info["decoder_name"] = decoder_name;
  } else {
    for (const auto comp : components) append_f16(raw, comp);
    // Only the mode is recorded here, so component boundaries are not. An empty component is
    // accepted in this mode and adds no bytes.
    out.quant_info = core::Json::object({{"mode", mode}});
  }
  // check_weights_to_store hands this size to the decompressor, so it must be that of the payload
  // before compression.
  out.raw_size = raw.size();
  out.weights_bytes = fast_compress(raw);
  std::cout << fmt::format(" -> Weights Ready: {} MB ({})\n",
                           core::megabytes(static_cast<double>(out.weights_bytes.size()), 2),
                           out.quant_info["mode"].get<std::string>())
            << std::flush;
  return out;
}

}  // namespace qorv::encoder
