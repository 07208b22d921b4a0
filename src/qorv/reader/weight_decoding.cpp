// Weight payload decoding. The payload has no header: its structure comes
// entirely from the quantisation description, which is read from the chunk
// and therefore untrusted. Every size is checked against the payload length
// before the result is allocated, and an unknown mode is refused rather than
// guessed, since a guess would hand the decoder garbage weights.
#include "qorv/reader/weight_decoding.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::reader {

namespace {

using core::Json;
using Wide = __int128;

// The layouts differ in how scales map to values: one scale per segment with a float16 run after
// the integers, one scale per segment and nothing after them, one scale for the whole payload, or
// plain float16 values with no scale at all.
enum class Layout { PerTensorF16Dec, PerTensor, Single, Float16 };

struct ModeInfo {
  Layout layout;
  int width;  // bytes of one stored integer (1 or 2); float16 values are 2
};

// A missing "mode" selects float16, but a mode that is present and not a string falls through to
// the same ValueError as an unknown name. The width returned here is what later turns element
// counts into byte offsets, so a new mode needs both its layout and its width.
ModeInfo resolve_mode(const Json& q_info) {
  const Json* mode = core::find(q_info, "mode");
  if (mode == nullptr) return {Layout::Float16, 2};
  if (mode->is_string()) {
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "int16_per_tensor_f16dec") return {Layout::PerTensorF16Dec, 2};
    if (m == "int8_per_tensor_f16dec") return {Layout::PerTensorF16Dec, 1};
    if (m == "int16_per_tensor") return {Layout::PerTensor, 2};
    if (m == "int8_per_tensor") return {Layout::PerTensor, 1};
    if (m == "int16") return {Layout::Single, 2};
    if (m == "int8") return {Layout::Single, 1};
    if (m == "float16") return {Layout::Float16, 2};
  }
  throw core::ValueError("Unsupported quantization mode: " + core::text_prefix(core::to_text(*mode)));
}

// Writes a 128-bit value in decimal for the error messages, as the standard library has no
// to_string for it. Digits come out lowest first and are reversed at the end. The remainder of a
// negative value is zero or negative, so each digit is negated instead of the whole value, which
// would overflow for the minimum: -42 yields '2', '4', '-' and so "-42".
std::string wide_str(Wide v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  std::string s;
  while (v != 0) {
    const int digit = static_cast<int>(v % 10);
    s.push_back(static_cast<char>('0' + (neg ? -digit : digit)));
    v /= 10;
  }
  if (neg) s.push_back('-');
  return {s.rbegin(), s.rend()};
}

const Json& require_q_list(const Json& q_info, const char* key) {
  const Json& v = quantization_member(q_info, key);
  if (!v.is_array()) {
    throw core::TypeError(fmt::format("quantization '{}' must be a list, got {}", key, core::py_type_name(v)));
  }
  return v;
}

// Negative sizes have to go here, because the callers compare just the sum with the payload: sizes
// of 5 and -3 would add up to 2 elements while the first segment still wrote 5.
std::vector<std::int64_t> read_sizes(const Json& sizes) {
  std::vector<std::int64_t> out;
  out.reserve(sizes.size());
  for (const auto& s : sizes) {
    const std::int64_t n = core::to_int(s);
    if (n < 0) throw core::ValueError(fmt::format("quantization sizes must not be negative, got {}", n));
    out.push_back(n);
  }
  return out;
}

// float32(1 / scale), the one multiplier of a run.
float multiplier(double scale) {
  // Floating-point division by zero would give infinity without an error and spread it through the
  // weights, so zero is refused first. The division is done in double and rounded to float once.
  if (scale == 0.0) throw core::ValueError("float division by zero");
  return static_cast<float>(1.0 / scale);
}

// Sign-extends a one- or two-byte integer. The two-byte case copies through memcpy because the
// pointer comes from a raw byte buffer and need not be aligned; the bytes are taken in host order.
std::int32_t stored_int(const std::uint8_t* p, int width) {
  if (width == 1) return static_cast<std::int8_t>(p[0]);
  std::int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Dequantises `count` integers starting at payload byte `byte_offset` into
// out[value_offset ...].
void dequantize(core::ByteView raw, std::int64_t byte_offset, int width, std::int64_t count, float m,
                float* out) {
  // Nothing is bounds-checked here: the callers have already matched the counts to the payload.
  // With a scale of 4 the multiplier is 0.25, so a stored -6 becomes -1.5.
  const std::uint8_t* p = raw.data() + byte_offset;
  for (std::int64_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(stored_int(p + i * width, width)) * m;
  }
}

// The source may begin at an odd address, for instance after three one-byte integers, hence the
// memcpy instead of a cast to a 16-bit pointer.
void widen_f16(const std::uint8_t* p, std::int64_t count, float* out) {
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, p + 2 * i, 2);
    out[i] = core::f16_value(bits);
  }
}

void require_whole_elements(core::ByteView raw, int width) {
  if (raw.size() % static_cast<std::size_t>(width) != 0) {
    throw core::ValueError("buffer size must be a multiple of element size");
  }
}

// Segments are paired with scales entry by entry; a missing scale would leave
// elements of the result unwritten, so it is refused.
void require_paired(const std::vector<std::int64_t>& sizes, const Json& scales) {
  if (scales.size() < sizes.size()) {
    throw core::ValueError(fmt::format("Per-tensor quant scales/sizes mismatch: {} scales for {} sizes",
                                       scales.size(), sizes.size()));
  }
}

// Requires at least as many scales as sizes; surplus scales are ignored. A segment of size 0
// writes nothing, but its scale is still converted and must not be zero.
void walk_segments(core::ByteView raw, int width, const std::vector<std::int64_t>& sizes, const Json& scales,
                   float* out) {
  // Counts elements, not bytes, so one variable serves both sides. For two-byte integers and sizes
  // 3 and 2, the second segment reads from byte 6 and writes from out[3].
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const float m = multiplier(core::to_float(scales[i]));
    dequantize(raw, offset * width, width, sizes[i], m, out + offset);
    offset += sizes[i];
  }
}

// Handles a payload of integer segments followed by decoder_size float16 values. The result keeps
// that order, with the widened values directly behind the dequantised ones.
core::NdArray<float> decode_per_tensor_f16dec(core::ByteView raw, const Json& q_info, int width) {
  const Json& scales = require_q_list(q_info, "scales");
  const auto sizes = read_sizes(require_q_list(q_info, "sizes"));
  const std::int64_t decoder_size = core::to_int(quantization_member(q_info, "decoder_size"));
  if (decoder_size < 0) {
    throw core::ValueError(fmt::format("quantization decoder_size must not be negative, got {}", decoder_size));
  }
  // Summed in 128 bits because the sizes come from the metadata: a few huge 64-bit entries could
  // overflow an int64 sum and wrap to a value that happens to match the payload.
  Wide n = 0;
  for (auto s : sizes) n += s;
  const Wide g = n * width;
  const Wide d = Wide{decoder_size} * 2;
  // The match must be exact, since the payload has no other marker of where the integers end.
  // One-byte integers with sizes 3 and 2 and a decoder_size of 4 need 5 + 8 = 13 bytes.
  if (Wide(raw.size()) != g + d) {
    throw core::ValueError(fmt::format("per_tensor_f16dec size mismatch: expected {}+{}={} bytes, got {}",
                                       wide_str(g), wide_str(d), wide_str(g + d), raw.size()));
  }
  require_paired(sizes, scales);
  // The sizes now add up to the payload, so they fit in memory.
  const auto ints = static_cast<std::int64_t>(n);
  core::NdArray<float> out(core::Shape{ints + decoder_size});
  walk_segments(raw, width, sizes, scales, out.data());
  // In the 13-byte example the float16 run starts at byte 5 and fills out[5] to out[8].
  widen_f16(raw.data() + ints * width, decoder_size, out.data() + ints);
  return out;
}

// The element count comes from the payload and the sizes must add up to it, so a payload that is
// too long is refused just like one that is too short.
core::NdArray<float> decode_per_tensor(core::ByteView raw, const Json& q_info, int width) {
  require_whole_elements(raw, width);
  const auto n = static_cast<std::int64_t>(raw.size()) / width;
  const Json& scales = require_q_list(q_info, "scales");
  const Json& sizes_json = require_q_list(q_info, "sizes");
  const auto sizes = read_sizes(sizes_json);
  Wide sum = 0;
  for (auto s : sizes) sum += s;
  if (sum != n) {
    throw core::ValueError(fmt::format("Per-tensor quant size mismatch: sizes={} sum to {} but buffer has {} elements",
                                       core::repr_prefix(sizes_json), wide_str(sum), n));
  }
  require_paired(sizes, scales);
  core::NdArray<float> out(core::Shape{n});
  walk_segments(raw, width, sizes, scales, out.data());
  return out;
}

// The scale is looked up before the payload is checked, so a missing "scale" is reported ahead of
// a bad length. An empty payload gives an empty array, but still needs a nonzero scale.
core::NdArray<float> decode_single(core::ByteView raw, const Json& q_info, int width) {
  const double scale = core::to_float(quantization_member(q_info, "scale"));
  require_whole_elements(raw, width);
  const auto n = static_cast<std::int64_t>(raw.size()) / width;
  const float m = multiplier(scale);
  core::NdArray<float> out(core::Shape{n});
  dequantize(raw, 0, width, n, m, out.data());
  return out;
}

core::NdArray<float> decode_float16(core::ByteView raw) {
  require_whole_elements(raw, 2);
  const auto n = static_cast<std::int64_t>(raw.size()) / 2;
  core::NdArray<float> out(core::Shape{n});
  widen_f16(raw.data(), n, out.data());
  return out;
}

}  // namespace

// Returns a reference to the stored value, not a copy, so q_info has to outlive its use.
const core::Json& quantization_member(const core::Json& q_info, const char* key) {
  if (const core::Json* v = core::find(q_info, key)) return *v;
  throw core::KeyError(fmt::format("chunk metadata: missing key {} in quantization_info", core::repr_str(key)));
}

// The object check comes first because the mode lookup and the decoders all read members of
// q_info. Float16 leaves the switch by break, so the final return also covers a description
// without a mode.
core::NdArray<float> decode_weights_from_raw(core::ByteView weights_raw, const Json& q_info) {
  core::require_object(q_info, "q_info");
  const ModeInfo mode = resolve_mode(q_info);
  switch (mode.layout) {
    case Layout::PerTensorF16Dec: return decode_per_tensor_f16dec(weights_raw, q_info, mode.width);
    case Layout::PerTensor: return decode_per_tensor(weights_raw, q_info, mode.width);
    case Layout::Single: return decode_single(weights_raw, q_info, mode.width);
    case Layout::Float16: break;
  }
  return decode_float16(weights_raw);
}

}  // namespace qorv::reader
