// Compact weight packing. The recipe must expand to exactly what the host
// decoder produces, so a GPU that takes the encoded bytes and a CPU fallback
// that decodes them agree value for value. Descriptions come from chunk files:
// every count and offset is checked in wide arithmetic before it becomes a
// 32-bit recipe word.
#include "qorv/reader/compact_weights.hpp"

#include <bit>
#include <cmath>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/reader/weight_decoding.hpp"

namespace qorv::reader {

namespace {

using core::Json;
using Wide = __int128;

constexpr std::size_t kMaxRecipeWords = 320;  // 64 segments
constexpr Wide kMaxWord = 0xFFFFFFFF;

struct Segment {
  std::int64_t values;
  std::uint32_t kind;
  double scale;
};

bool is_known_mode(const std::string& m) {
  return m == "float16" || m == "int8" || m == "int16" || m == "int8_per_tensor" || m == "int16_per_tensor" ||
         m == "int8_per_tensor_f16dec" || m == "int16_per_tensor_f16dec";
}

const Json& require_list(const Json& info, const char* key) {
  const Json& v = quantization_member(info, key);
  if (!v.is_array()) {
    throw core::TypeError(fmt::format("quantization '{}' must be a list, got {}", key, core::py_type_name(v)));
  }
  return v;
}

}  // namespace

void detail::check_recipe_totals(std::uint64_t payload_bytes, Wide covered_bytes, Wide values, std::size_t words) {
  // Byte offsets are 32-bit words: a payload of 4 GiB or more cannot be
  // described, so it is refused rather than silently wrapped.
  if (covered_bytes != Wide(payload_bytes) || Wide(payload_bytes) > kMaxWord || values > kMaxWord ||
      words > kMaxRecipeWords) {
    throw core::ValueError("Quantized recipe does not match the payload");
  }
}

core::NdArray<float> PackedWeights::decode() const {
  if (!raw) throw core::TypeError("packed weights hold no payload");
  return decode_weights_from_raw(*raw, info);
}

bool PackedWeights::operator==(const PackedWeights& other) const {
  const bool same_raw = raw == other.raw || (raw && other.raw && *raw == *other.raw);
  return same_raw && info == other.info && recipe == other.recipe && count == other.count;
}

PackedWeights packed_weights(std::shared_ptr<const core::Bytes> raw, const Json& info) {
  if (!raw) throw core::TypeError("packed_weights() argument 'raw' must be bytes, not NoneType");
  if (!info.is_object()) {
    throw core::TypeError("packed_weights() argument 'info' must be dict, not " + core::py_type_name(info));
  }
  const Json* mode_value = core::find(info, "mode");
  const std::string mode = mode_value ? core::to_text(*mode_value) : "float16";
  if (!(mode_value == nullptr || mode_value->is_string()) || !is_known_mode(mode)) {
    throw core::ValueError("Unsupported GPU quantization mode: " + core::text_prefix(mode));
  }
  const std::uint32_t kind = mode.starts_with("int8") ? 0u : mode.starts_with("int16") ? 1u : 2u;
  const std::int64_t width = kind == 0 ? 1 : 2;

  std::vector<Segment> segments;
  if (mode.find("per_tensor") != std::string::npos) {
    const Json& sizes = require_list(info, "sizes");
    const Json& scales = require_list(info, "scales");
    if (sizes.size() != scales.size()) throw core::ValueError("Quantization sizes and scales differ in length");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      segments.push_back({core::to_int(sizes[i]), kind, core::to_float(scales[i])});
    }
    if (mode.ends_with("_f16dec")) {
      segments.push_back({core::to_int(quantization_member(info, "decoder_size")), 2u, 1.0});
    }
  } else {
    if (static_cast<std::int64_t>(raw->size()) % width != 0) throw core::ValueError("Unaligned quantized payload");
    // A float16 payload is always read back without a scale, so its recipe
    // must not apply one either, or the GPU would decode other values than
    // the CPU.
    double scale = 1.0;
    if (kind != 2) {
      if (const Json* s = core::find(info, "scale")) scale = core::to_float(*s);
    }
    segments.push_back({static_cast<std::int64_t>(raw->size()) / width, kind, scale});
  }

  Wide byte_offset = 0;
  Wide value_index = 0;
  std::vector<std::uint32_t> recipe;
  for (const auto& seg : segments) {
    if (seg.values <= 0 || !std::isfinite(seg.scale) || seg.scale <= 0) {
      throw core::ValueError("Invalid quantization segment size or scale");
    }
    if (seg.kind != 0 && byte_offset % 2 != 0) throw core::ValueError("Unaligned 16-bit weight segment");
    const float m = static_cast<float>(1.0 / seg.scale);
    if (!std::isfinite(m)) throw core::ValueError("Nonfinite quantization multiplier");
    if (recipe.size() < kMaxRecipeWords + 5) {
      recipe.insert(recipe.end(), {static_cast<std::uint32_t>(byte_offset), static_cast<std::uint32_t>(value_index),
                                   static_cast<std::uint32_t>(seg.values), seg.kind, std::bit_cast<std::uint32_t>(m)});
    }
    byte_offset += Wide{seg.values} * (seg.kind == 0 ? 1 : 2);
    value_index += seg.values;
  }
  detail::check_recipe_totals(raw->size(), byte_offset, value_index, recipe.size());
  return PackedWeights{std::move(raw), info, std::move(recipe), static_cast<std::int64_t>(value_index)};
}

}  // namespace qorv::reader
