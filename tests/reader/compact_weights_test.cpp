// Compact weight packing: golden recipes of the worked examples, every
// refusal, and agreement of the recipe's expansion with the host decoder.
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/engine/cpu_decoder.hpp"
#include "qorv/reader/compact_weights.hpp"

namespace qorv::reader {
namespace {

using core::Json;
using Words = std::vector<std::uint32_t>;

// Contents default to zero because the layout tests look at sizes and offsets, not at decoded
// values. Tests that decode pass a fill or build their own payload.
std::shared_ptr<const core::Bytes> bytes(std::size_t n, std::uint8_t fill = 0) {
  return std::make_shared<const core::Bytes>(n, fill);
}
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Returns the message so tests can pin the exact wording of a refusal. Another exception type is
// not caught here and fails the calling test, so a KeyError cannot pass for a value error.
std::string value_error(const std::shared_ptr<const core::Bytes>& raw, const Json& info) {
  try {
    packed_weights(raw, info);
  } catch (const core::ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

// A recipe holds five words per segment: source byte offset, destination index in floats, value
// count, storage kind, and the bits of a float multiplier. Kind 0 is int8, 1 is int16 and 2 is
// float16. With no mode given, 10 bytes become 5 float16 values, and nbytes() reports their
// float32 size, 5 * 4 = 20.
TEST(PackedWeights, DefaultModeIsOneFloat16Segment) {
  const auto raw = bytes(10);
  const PackedWeights p = packed_weights(raw, Json::object());
  EXPECT_EQ(p.recipe, (Words{0, 0, 5, 2, bits(1.0f)}));
  EXPECT_EQ(p.count, 5);
  EXPECT_EQ(p.nbytes(), 20);
  EXPECT_EQ(p.raw.get(), raw.get());  // held, not copied
  EXPECT_EQ(value_error(bytes(9), Json::object()), "Unaligned quantized payload");
}

// Source offsets advance in bytes and destinations in values. Segment one reads 4 int16 at byte 0,
// segment two reads 2 at byte 8, and the decoder block reads 3 float16 at byte 12, ending at 12 +
// 6 = 18. Multipliers are reciprocals of the scales, so 2.0 gives 0.5 and 4.0 gives 0.25.
TEST(PackedWeights, PerTensorWithDecoderGolden) {
  const Json info = {{"mode", "int16_per_tensor_f16dec"}, {"sizes", {4, 2}}, {"scales", {2.0, 4.0}},
                     {"decoder_size", 3}};
  const PackedWeights p = packed_weights(bytes(18), info);
  EXPECT_EQ(p.recipe, (Words{0, 0, 4, 1, bits(0.5f), 8, 4, 2, 1, bits(0.25f), 12, 6, 3, 2, bits(1.0f)}));
  EXPECT_EQ(p.count, 9);
  EXPECT_EQ(p.nbytes(), 36);
}

TEST(PackedWeights, SingleScaleModes) {
  const PackedWeights p = packed_weights(bytes(7), {{"mode", "int8"}, {"scale", 8.0}});
  EXPECT_EQ(p.recipe, (Words{0, 0, 7, 0, bits(0.125f)}));
  EXPECT_EQ(packed_weights(bytes(3), {{"mode", "int8"}}).recipe[4], bits(1.0f));
  // The expected multiplier is the reciprocal taken in double and then narrowed to float, compared
  // bit for bit.
  EXPECT_EQ(packed_weights(bytes(4), {{"mode", "int16"}, {"scale", 3.0}}).recipe,
            (Words{0, 0, 2, 1, bits(static_cast<float>(1.0 / 3.0))}));
  // An empty payload makes a segment of size 0, which is refused rather than packed as an empty
  // recipe.
  EXPECT_EQ(value_error(bytes(0), {{"mode", "int8"}}), "Invalid quantization segment size or scale");
}

TEST(PackedWeights, Float16IgnoresScaleSoCpuAndGpuAgree) {
  // Low byte first, these are the halves 0x3C00, 0xC000 and 0x3800, that is 1.0, -2.0 and 0.5. If
  // the scale of 2.0 were applied, the first would come out as 0.5.
  auto raw = std::make_shared<core::Bytes>(core::Bytes{0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38});
  const Json info = {{"mode", "float16"}, {"scale", 2.0}};
  const PackedWeights p = packed_weights(raw, info);
  EXPECT_EQ(p.recipe[4], bits(1.0f));
  const auto host = p.decode();
  const auto gpu = engine::expand_compact_weights(*p.raw, p.recipe, p.count);
  EXPECT_EQ(std::vector<float>(host.begin(), host.end()), gpu);
  EXPECT_EQ(gpu, (std::vector<float>{1.0f, -2.0f, 0.5f}));
}

TEST(PackedWeights, RecipeExpansionMatchesHostDecodeForStoredModes) {
  core::Bytes payload;
  // The bytes run from -100 up in steps of 29, and the last, 132, wraps to -124 as int8, so both
  // signs are covered.
  for (int i = 0; i < 9; ++i) payload.push_back(static_cast<std::uint8_t>(i * 29 - 100));
  payload.push_back(0);  // decoder block starts at the even offset 10
  for (std::uint16_t h : {0x3C00, 0xB800, 0x4248}) {
    payload.push_back(static_cast<std::uint8_t>(h & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  const Json info = {{"mode", "int8_per_tensor_f16dec"}, {"sizes", {6, 4}}, {"scales", {10.0, 3.0}},
                     {"decoder_size", 3}};
  const PackedWeights p = packed_weights(std::make_shared<const core::Bytes>(payload), info);
  const auto host = p.decode();
  // Exact float equality: the host decoder and the recipe expansion must round alike, also for the
  // multiplier of scale 3.0, which has no exact float form.
  EXPECT_EQ(std::vector<float>(host.begin(), host.end()), engine::expand_compact_weights(*p.raw, p.recipe, p.count));
}

TEST(PackedWeights, Refusals) {
  const auto f16dec = [](Json sizes, Json scales, int decoder) {
    return Json{{"mode", "int8_per_tensor_f16dec"}, {"sizes", sizes}, {"scales", scales}, {"decoder_size", decoder}};
  };
  // The total is right, 3 + 2 * 2 = 7 bytes, but the float16 block would start at odd byte 3. With
  // 4 int8 values it starts at byte 4 and packs 4 + 2 = 6 values.
  EXPECT_EQ(value_error(bytes(7), f16dec(Json::array({3}), Json::array({1.0}), 2)), "Unaligned 16-bit weight segment");
  EXPECT_EQ(packed_weights(bytes(8), f16dec(Json::array({4}), Json::array({1.0}), 2)).count, 6);
  EXPECT_EQ(value_error(bytes(5), {{"mode", "int8_per_tensor"}, {"sizes", {3, 2}}, {"scales", {1.0}}}),
            "Quantization sizes and scales differ in length");
  const double inf = std::numeric_limits<double>::infinity();
  // Zero and negative sizes, then zero, negative, infinite and NaN scales, share one message.
  for (const auto& [size, scale] : std::vector<std::pair<Json, Json>>{
           {0, 1.0}, {-2, 1.0}, {2, 0.0}, {2, -1.0}, {2, inf}, {2, std::nan("")}}) {
    EXPECT_EQ(value_error(bytes(2), {{"mode", "int8_per_tensor"}, {"sizes", Json::array({size})}, {"scales", Json::array({scale})}}),
              "Invalid quantization segment size or scale")
        << size << " " << scale;
  }
  // The scale 1e-39 is positive and finite as a double, so it passes the scale check, but its
  // reciprocal 1e39 exceeds the float range.
  EXPECT_EQ(value_error(bytes(2), {{"mode", "int8_per_tensor"}, {"sizes", {2}}, {"scales", {1e-39}}}),
            "Nonfinite quantization multiplier");
  // The recipe covers 4 bytes, so a payload one byte short and one with a byte left over are both
  // refused.
  for (std::size_t n : {3u, 5u}) {
    EXPECT_EQ(value_error(bytes(n), {{"mode", "int8_per_tensor"}, {"sizes", {4}}, {"scales", {1.0}}}),
              "Quantized recipe does not match the payload");
  }
  // Sizes and payload agree at 65 bytes, so the segment count alone causes the refusal. Dropping
  // one entry shows that 64 segments are still accepted.
  Json sizes = Json::array(), scales = Json::array();
  for (int i = 0; i < 65; ++i) {
    sizes.push_back(1);
    scales.push_back(1.0);
  }
  EXPECT_EQ(value_error(bytes(65), {{"mode", "int8_per_tensor"}, {"sizes", sizes}, {"scales", scales}}),
            "Quantized recipe does not match the payload");
  sizes.erase(sizes.size() - 1);
  scales.erase(scales.size() - 1);
  EXPECT_EQ(packed_weights(bytes(64), {{"mode", "int8_per_tensor"}, {"sizes", sizes}, {"scales", scales}}).count, 64);
}

// The totals are passed as plain numbers, so the limit is tested without allocating 4 GiB. Cut to
// 32 bits, 2^32 + 6 would read as 6, which is why the check must see the 64-bit values.
TEST(PackedWeights, PayloadsOf4GiBOrMoreAreRefused) {
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  EXPECT_NO_THROW(detail::check_recipe_totals(k4G - 1, k4G - 1, k4G - 1, 5));
  EXPECT_THROW(detail::check_recipe_totals(k4G, k4G, k4G / 2, 10), core::ValueError);
  EXPECT_THROW(detail::check_recipe_totals(k4G + 6, k4G + 6, 3, 5), core::ValueError);
}

TEST(PackedWeights, ModesAndArguments) {
  EXPECT_EQ(value_error(bytes(2), {{"mode", "int4"}}), "Unsupported GPU quantization mode: int4");
  EXPECT_EQ(value_error(bytes(2), {{"mode", "float32"}}), "Unsupported GPU quantization mode: float32");
  EXPECT_EQ(value_error(bytes(2), {{"mode", 8}}), "Unsupported GPU quantization mode: 8");
  // Missing keys and wrong argument types have their own exceptions, KeyError and TypeError, apart
  // from the ValueError for bad values.
  EXPECT_THROW(packed_weights(bytes(2), {{"mode", "int8_per_tensor"}, {"scales", {1.0}}}), core::KeyError);
  EXPECT_THROW(packed_weights(bytes(4), {{"mode", "int8_per_tensor_f16dec"}, {"sizes", {2}}, {"scales", {1.0}}}),
               core::KeyError);
  EXPECT_THROW(packed_weights(nullptr, Json::object()), core::TypeError);
  EXPECT_THROW(packed_weights(bytes(2), Json::array()), core::TypeError);

  // The packed weights keep their own copy of the info, so a later change by the caller cannot
  // make decode() disagree with the recipe.
  Json info = {{"mode", "int8"}, {"scale", 2.0}};
  const PackedWeights p = packed_weights(bytes(2), info);
  info["scale"] = 5.0;
  EXPECT_EQ(p.info["scale"], 2.0);
}

TEST(PackedWeights, DecodeFollowsTheHostDecoder) {
  // Packing reads a missing "scale" as 1.0; decoding it later needs the key.
  const PackedWeights p = packed_weights(bytes(2, 1), {{"mode", "int16"}});
  EXPECT_THROW(p.decode(), core::KeyError);
  // Each stored byte 3 divided by the scale 2.0 gives 1.5.
  const PackedWeights q = packed_weights(bytes(2, 3), {{"mode", "int8"}, {"scale", 2.0}});
  const auto decoded = q.decode();
  EXPECT_EQ(std::vector<float>(decoded.begin(), decoded.end()), (std::vector<float>{1.5f, 1.5f}));
}

}  // namespace
}  // namespace qorv::reader
