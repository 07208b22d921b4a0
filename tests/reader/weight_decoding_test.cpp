// Weight payload decoding: the worked layouts, the exact mismatch messages,
// float32 reciprocal multiplication and refusal of unknown modes.
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/reader/weight_decoding.hpp"

namespace qorv::reader {
namespace {

using core::Json;

// Copies the decoded array into a plain vector so tests can compare whole results with ==. That
// comparison cannot succeed on NaN, so the special-value test calls the decoder directly and
// inspects elements one at a time.
std::vector<float> decode(const std::vector<std::uint8_t>& raw, const Json& q) {
  const auto out = decode_weights_from_raw(raw, q);
  EXPECT_EQ(out.ndim(), 1u);
  return {out.begin(), out.end()};
}

// Only an exception of type E is caught. Any other type leaves the helper and fails the test, so a
// matching message also proves the exception class. When nothing is thrown, the placeholder text
// makes the comparison fail readably.
template <typename E>
std::string message_of(const std::vector<std::uint8_t>& raw, const Json& q) {
  try {
    decode_weights_from_raw(raw, q);
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(WeightDecoding, Int8PerTensorWithFloat16DecoderAtOddOffset) {
  // Scales divide: 0x02 is 2 / 2.0 = 1, 0xFE is -2 / 2.0 = -1, and 0x08 is 8 / 4.0 = 2. The
  // float16 value 0x3C00 (1.0) then starts at byte 3, so it must be read without assuming two-byte
  // alignment.
  const Json q = {{"mode", "int8_per_tensor_f16dec"}, {"sizes", {2, 1}}, {"scales", {2.0, 4.0}}, {"decoder_size", 1}};
  EXPECT_EQ(decode({0x02, 0xFE, 0x08, 0x00, 0x3C}, q), (std::vector<float>{1.0f, -1.0f, 2.0f, 1.0f}));
}

TEST(WeightDecoding, Int16PerTensorWithDecoder) {
  // A scale below one enlarges the value: -4 / 2.0 = -2, but 3 / 0.5 = 6.
  const Json q = {{"mode", "int16_per_tensor_f16dec"}, {"sizes", {1, 1}}, {"scales", {2.0, 0.5}}, {"decoder_size", 1}};
  // -4 and 3 little-endian, then float16 -2.0 (0xC000).
  EXPECT_EQ(decode({0xFC, 0xFF, 0x03, 0x00, 0x00, 0xC0}, q), (std::vector<float>{-2.0f, 6.0f, -2.0f}));
}

TEST(WeightDecoding, SizeMismatchMessages) {
  // Eight one-byte integers plus three two-byte floats need 14 bytes and decode to 8 + 3 = 11
  // values.
  const Json q8 = {{"mode", "int8_per_tensor_f16dec"}, {"sizes", {4, 4}}, {"scales", {1.0, 1.0}}, {"decoder_size", 3}};
  EXPECT_EQ(message_of<core::ValueError>(std::vector<std::uint8_t>(13), q8),
            "per_tensor_f16dec size mismatch: expected 8+6=14 bytes, got 13");
  EXPECT_EQ(decode(std::vector<std::uint8_t>(14), q8).size(), 11u);
  // Only the mode changes, so the 14 bytes that were just accepted now fall short of 8 * 2 + 6 =
  // 22.
  Json q16 = q8;
  q16["mode"] = "int16_per_tensor_f16dec";
  EXPECT_EQ(message_of<core::ValueError>(std::vector<std::uint8_t>(14), q16),
            "per_tensor_f16dec size mismatch: expected 16+6=22 bytes, got 14");
  EXPECT_EQ(decode(std::vector<std::uint8_t>(22), q16).size(), 11u);

  // Without a decoder block the message counts elements instead of bytes and prints the sizes
  // list.
  const Json qp = {{"mode", "int8_per_tensor"}, {"sizes", {4, 4}}, {"scales", {1.0, 1.0}}};
  EXPECT_EQ(message_of<core::ValueError>(std::vector<std::uint8_t>(7), qp),
            "Per-tensor quant size mismatch: sizes=[4, 4] sum to 8 but buffer has 7 elements");
}

TEST(WeightDecoding, MultipliesByFloat32Reciprocal) {
  // The reciprocal is formed in double, rounded to float32, and only then multiplied with the
  // integer. Expected values must follow the same steps to match bit for bit.
  const float tenth = static_cast<float>(1.0 / 10.0);
  EXPECT_EQ(decode({static_cast<std::uint8_t>(-124)}, {{"mode", "int8"}, {"scale", 10.0}}),
            std::vector<float>{-124.0f * tenth});
  // Guards the check above: if both expressions rounded to the same float, it could not tell
  // multiplication by the reciprocal from a direct division.
  EXPECT_NE(-124.0f * tenth, -12.4f);  // one unit in the last place away
  // The most negative int8 keeps its sign, -128 / 4 = -32, and a scale written as a JSON integer
  // is accepted.
  EXPECT_EQ(decode({0x80}, {{"mode", "int8"}, {"scale", 4}}), std::vector<float>{-32.0f});
  EXPECT_EQ(decode({0x00, 0x80}, {{"mode", "int16"}, {"scale", 2.0}}), std::vector<float>{-16384.0f});
}

TEST(WeightDecoding, Float16IsTheDefaultAndKeepsSpecialValues) {
  // Little-endian halves: 0x3C00 is 1.0, 0x0001 the smallest subnormal, 0x7C00 infinity and 0xFE00
  // a NaN.
  const std::vector<std::uint8_t> raw = {0x00, 0x3C, 0x01, 0x00, 0x00, 0x7C, 0x00, 0xFE};
  // The description has no "mode" key at all, which is what selects the default.
  const auto out = decode(raw, Json::object());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], core::f16_value(1));  // smallest subnormal
  EXPECT_TRUE(std::isinf(out[2]));
  EXPECT_TRUE(std::isnan(out[3]));
  // An empty payload is valid and yields an empty array, not an error.
  EXPECT_TRUE(decode({}, {{"mode", "float16"}}).empty());
  // A "scale" entry is never applied to float16 payloads.
  EXPECT_EQ(decode({0x00, 0x3C}, {{"mode", "float16"}, {"scale", 2.0}}), std::vector<float>{1.0f});
}

TEST(WeightDecoding, UnknownModeIsRefused) {
  // Mode names are case-sensitive, and a mode that is not a string must also end in ValueError,
  // not in a JSON type error. Four bytes would be a whole number of float16 values, so the size is
  // not the reason for refusal.
  for (const Json& mode : {Json("FLOAT16"), Json("int4"), Json("float32"), Json(8)}) {
    EXPECT_THROW(decode_weights_from_raw(std::vector<std::uint8_t>(4), {{"mode", mode}}), core::ValueError)
        << mode.dump();
  }
  EXPECT_EQ(message_of<core::ValueError>({0, 0}, {{"mode", "int4"}}), "Unsupported quantization mode: int4");
}

TEST(WeightDecoding, SegmentWalkEdges) {
  // An empty segment between two others contributes nothing; the decoder
  // block follows the last integer directly.
  const Json q = {{"mode", "int8_per_tensor_f16dec"}, {"sizes", {1, 0, 2}}, {"scales", {1.0, 1.0, 0.5}},
                  {"decoder_size", 0}};
  // 5 / 1.0 = 5, then 1 / 0.5 = 2 and 2 / 0.5 = 4. The third scale belongs to the third segment
  // even though the second is empty.
  EXPECT_EQ(decode({0x05, 0x01, 0x02}, q), (std::vector<float>{5.0f, 2.0f, 4.0f}));
  // Only a decoder block.
  const Json only = {{"mode", "int16_per_tensor_f16dec"}, {"sizes", Json::array()}, {"scales", Json::array()},
                     {"decoder_size", 3}};
  // With no integer segments the float16 block starts at byte 0, whatever integer width the mode
  // names.
  EXPECT_EQ(decode({0x00, 0x3C, 0x00, 0x40, 0x00, 0x42}, only), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  // Extra scales are ignored.
  const Json extra = {{"mode", "int8_per_tensor"}, {"sizes", {2}}, {"scales", {1.0, 7.0}}};
  EXPECT_EQ(decode({0x01, 0x02}, extra), (std::vector<float>{1.0f, 2.0f}));
}

TEST(WeightDecoding, RefusesDescriptionsThatCannotBeDecoded) {
  // Too few scales would leave values unwritten.
  EXPECT_THROW(decode_weights_from_raw(std::vector<std::uint8_t>(3),
                                       {{"mode", "int8_per_tensor"}, {"sizes", {2, 1}}, {"scales", {1.0}}}),
               core::ValueError);
  // The sizes 3 and -1 add up to 2, exactly the buffer length, so comparing the sum alone would
  // let the negative size through.
  EXPECT_THROW(decode_weights_from_raw(std::vector<std::uint8_t>(2),
                                       {{"mode", "int8_per_tensor"}, {"sizes", {3, -1}}, {"scales", {1.0, 1.0}}}),
               core::ValueError);
  EXPECT_THROW(decode_weights_from_raw(std::vector<std::uint8_t>(1), {{"mode", "int8"}, {"scale", 0.0}}),
               core::ValueError);
  // A zero scale fails even for an empty segment: every scale is inverted.
  EXPECT_THROW(decode_weights_from_raw(std::vector<std::uint8_t>(1),
                                       {{"mode", "int8_per_tensor"}, {"sizes", {0, 1}}, {"scales", {0.0, 1.0}}}),
               core::ValueError);
  // Three bytes cannot be split into two-byte values; the next check holds the float16 default to
  // the same rule.
  EXPECT_THROW(decode_weights_from_raw(std::vector<std::uint8_t>(3), {{"mode", "int16"}, {"scale", 1.0}}),
               core::ValueError);
  EXPECT_THROW(decode_weights_from_raw(std::vector<std::uint8_t>(3), Json::object()), core::ValueError);
}

TEST(WeightDecoding, MissingKeysInReadingOrder) {
  const auto missing = [](const char* key) {
    return std::string("chunk metadata: missing key '") + key + "' in quantization_info";
  };
  // Both "scales" and "decoder_size" are absent here, so the message also fixes which of them is
  // looked up first.
  EXPECT_EQ(message_of<core::KeyError>({}, {{"mode", "int8_per_tensor_f16dec"}, {"sizes", Json::array()}}),
            missing("scales"));
  EXPECT_EQ(message_of<core::KeyError>({}, {{"mode", "int8_per_tensor_f16dec"}, {"scales", Json::array()},
                                            {"sizes", Json::array()}}),
            missing("decoder_size"));
  EXPECT_EQ(message_of<core::KeyError>({0x01}, {{"mode", "int8"}}), missing("scale"));
  // Single-scale modes look the scale up before the payload is read.
  EXPECT_EQ(message_of<core::KeyError>({0x01}, {{"mode", "int16"}}), missing("scale"));
}

}  // namespace
}  // namespace qorv::reader
