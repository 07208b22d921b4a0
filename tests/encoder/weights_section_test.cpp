// The weights section: payload bytes, quantisation record, printed lines and
// refusals, checked against hand-computed cases.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/section_decoding.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/encoder/sections/weights_section.hpp"

namespace qorv::encoder {
namespace {

// Builds small weight sections and compares the decompressed payload byte for byte, along with the
// JSON record and the printed lines. Components come in the order given, the decoder last, with no
// padding or separators between them. At 16 or 8 bits the components before the decoder become
// integers with one scale each while the decoder is stored as float16; other widths store
// everything as float16. Stdout is captured around the builds, both to check the lines and to keep
// them out of the test log. This helper writes the expected int16 values as little-endian bytes.
core::Bytes le16(std::initializer_list<int> values) {
  core::Bytes out;
  for (int v : values) core::store_le<std::int16_t>(out, static_cast<std::int16_t>(v));
  return out;
}

TEST(WeightsSection, Int16PayloadRecordAndLines) {
  ::testing::internal::CaptureStdout();
  // max 1.0: scale 32767/(1+1e-9) rounds to 32767.0f; -16383.5 ties to even.
  const auto s = build_weights_section({{1.0f, -0.5f, 0.25f}, {0.5f, -2.0f}}, {"spatial", "decoder"}, 16);
  const std::string out = ::testing::internal::GetCapturedStdout();

  // 0.25 * 32767 = 8191.75 rounds to 8192.
  core::Bytes expected = le16({32767, -16384, 8192});
  core::store_le<std::uint16_t>(expected, 0x3800);  // 0.5 in float16
  core::store_le<std::uint16_t>(expected, 0xC000);  // -2.0
  EXPECT_EQ(test::zstd_decode(s.weights_bytes), expected);

  core::Json record = core::Json::object();
  record["mode"] = "int16_per_tensor_f16dec";
  // The record keeps the scale in double precision, not the 32767.0f that the weights are
  // multiplied by.
  record["scales"] = core::Json::array({32767.0 / (1.0 + 1e-9)});
  record["sizes"] = core::Json::array({3});
  record["components"] = core::Json::array({"spatial"});
  record["decoder_size"] = 2;
  record["decoder_name"] = "decoder";
  // Comparing the dumped text makes key order and number formatting part of the check.
  EXPECT_EQ(core::dumps(s.quant_info), core::dumps(record));
  EXPECT_EQ(out,
            "   - spatial:           3 params, |max|=1, int16 scale=3.277e+04\n"
            "   - decoder:         2 params, |max|=2, stored as float16 (0.0 KB)\n"
            " -> Weights Ready: 0.00 MB (int16_per_tensor_f16dec)\n");
}

TEST(WeightsSection, Int8RoundsHalfToEvenAndZeroComponent) {
  ::testing::internal::CaptureStdout();
  const auto s = build_weights_section({{1.0f, 0.5f, -0.5f, 0.0f}, {0.0f, 0.0f}, {1.0f}},
                                       {"spatial", "phenology", "decoder"}, 8);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // 0.5 * 127 = 63.5 goes to the even 64, and -63.5 to -64. The last two zeros are the all-zero
  // component, and the float16 decoder follows directly at byte 6.
  core::Bytes expected = {127, 64, static_cast<std::uint8_t>(-64), 0, 0, 0};
  core::store_le<std::uint16_t>(expected, 0x3C00);
  EXPECT_EQ(test::zstd_decode(s.weights_bytes), expected);
  EXPECT_EQ(s.quant_info["mode"], "int8_per_tensor_f16dec");
  // The 1e-9 added to the maximum keeps the scale finite when a component is all zero: 127 / 1e-9
  // = 1.27e11, and 0 times that is still 0.
  EXPECT_DOUBLE_EQ(s.quant_info["scales"][1].get<double>(), 127.0 / 1e-9);
  EXPECT_NE(out.find("   - phenology:           2 params, |max|=0, int8 scale=1.27e+11\n"), std::string::npos);
}

TEST(WeightsSection, Float16ModeForAnyOtherBitWidth) {
  for (int bits : {0, 4, 32}) {
    ::testing::internal::CaptureStdout();
    // 70000 lies above 65504, the largest finite float16, yet it is accepted because only the
    // input has to be finite.
    const auto s = build_weights_section({{1.0f, 70000.0f}, {-0.25f}}, {"spatial", "decoder"}, bits);
    const std::string out = ::testing::internal::GetCapturedStdout();
    core::Bytes expected;
    core::store_le<std::uint16_t>(expected, 0x3C00);
    core::store_le<std::uint16_t>(expected, 0x7C00);  // beyond float16: infinity
    core::store_le<std::uint16_t>(expected, 0xB400);
    EXPECT_EQ(test::zstd_decode(s.weights_bytes), expected);
    // Nothing is scaled in this mode, so the record carries no scales, sizes or names, and no line
    // per component is printed.
    EXPECT_EQ(core::dumps(s.quant_info), R"({"mode": "float16"})");
    EXPECT_EQ(out, " -> Weights Ready: 0.00 MB (float16)\n");
  }
}

TEST(WeightsSection, SingleComponentIsTheDecoder) {
  ::testing::internal::CaptureStdout();
  const auto s = build_weights_section(std::vector<std::vector<float>>{{0.5f}}, {"decoder"}, 16);
  ::testing::internal::GetCapturedStdout();
  // With nothing before the decoder the three lists stay in the record as empty arrays, and the
  // mode still names int16.
  EXPECT_EQ(core::dumps(s.quant_info), R"({"mode": "int16_per_tensor_f16dec", "scales": [], "sizes": [], )"
                                       R"("components": [], "decoder_size": 1, "decoder_name": "decoder"})");
}

TEST(WeightsSection, Refusals) {
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(build_weights_section({{1.0f}, {1.0f}}, {"decoder"}, 16), core::ValueError);
  EXPECT_THROW(build_weights_section(std::vector<std::vector<float>>{}, {}, 16), core::ValueError);
  EXPECT_THROW(build_weights_section({{1.0f, NAN}, {1.0f}}, {"spatial", "decoder"}, 16), core::ValueError);
  // The finiteness check covers the decoder and the float16 mode too, not just the components that
  // need a scale.
  EXPECT_THROW(build_weights_section({{1.0f}, {INFINITY}}, {"spatial", "decoder"}, 0), core::ValueError);
  // A component without values is refused, even though its name is present.
  EXPECT_THROW(build_weights_section({{}, {1.0f}}, {"spatial", "decoder"}, 8), core::ValueError);
  ::testing::internal::GetCapturedStdout();
  try {
    // The same call as the first refusal above, which already proves that it throws; this one pins
    // the message, with the component count before the name count.
    build_weights_section({{1.0f}, {1.0f}}, {"decoder"}, 16);
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "weight components and names differ in length: 2 != 1");
  }
}

}  // namespace
}  // namespace qorv::encoder
