// The residual section: golden bytes of small hand-computed tracks, the
// value-type choice, rounding, the refusals and fallbacks of the writer, the
// residual builder around it, and an independent decode of random tracks.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/section_decoding.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/sections/residual_section.hpp"

namespace qorv::encoder {
namespace {

using core::Json;

// Encodes with stdout captured; the printed text lands in `out`.
ResidualEncoding encode(const OutlierTrack& t, CubeSize size, const std::string& mode,
                        const std::vector<double>& scales = {}, std::string* out = nullptr) {
  ::testing::internal::CaptureStdout();
  try {
    auto e = encode_residual_section(t, size, mode, scales);
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return e;
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
}

TEST(ResidualSection, NoOutliersIsFiveZeroBytes) {
  std::string out;
  const auto e = encode({}, {2, 3, 4, 1}, kPerFrameInt16, {}, &out);
  EXPECT_EQ(e.section, (core::Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(e.dtype, "int16");
  EXPECT_EQ(e.outlier_count, 0);
  EXPECT_EQ(e.outlier_value_scale, 1.0);
  EXPECT_EQ(out, " -> Residuals Packed: 0.00 MB (0 outliers)\n");
}

TEST(ResidualSection, HeaderOffsetsAndEmptyFrameRecord) {
  // T = 3, H = 1, W = 2, C = 2 (F = 4); outliers in frames 0 and 2 only,
  // handed over out of order.
  const OutlierTrack t{{9, 1, 8}, {0.5f, -1.0f, 0.25f}};
  std::string out;
  const auto e = encode(t, {3, 1, 2, 2}, kPerFrameInt16, {}, &out);
  const core::ByteView s(e.section);
  core::Bytes head;
  core::store_le<std::uint32_t>(head, 0);
  core::store_le<std::uint8_t>(head, 1);
  for (std::int32_t v : {3, 1, 2, 2}) core::store_le<std::int32_t>(head, v);
  core::store_le<std::uint32_t>(head, 4);
  ASSERT_GT(s.size(), head.size() + 32);
  EXPECT_EQ(core::Bytes(s.begin(), s.begin() + static_cast<long>(head.size())), head);
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < 4; ++i) offsets.push_back(core::load_le<std::uint64_t>(s, head.size() + 8 * i));
  const std::size_t area = head.size() + 32;
  EXPECT_EQ(offsets[0], 0u);
  EXPECT_EQ(offsets[2] - offsets[1], 16u);
  EXPECT_EQ(offsets[3], s.size() - area);
  const core::Bytes empty(s.begin() + static_cast<long>(area + offsets[1]), s.begin() + static_cast<long>(area + offsets[2]));
  EXPECT_EQ(empty, (core::Bytes{0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Sorting is part of the encoding: the same track in order gives the same bytes.
  EXPECT_EQ(encode({{1, 8, 9}, {-1.0f, 0.25f, 0.5f}}, {3, 1, 2, 2}, kPerFrameInt16).section, e.section);

  const auto d = test::decode_residuals(e.section, "int16", {});
  EXPECT_EQ(d.indices, (std::vector<std::int64_t>{1, 8, 9}));
  EXPECT_EQ(d.check_types, (std::vector<int>{4, 4}));  // CRC64 in both value streams
  EXPECT_NEAR(d.values[0], -1.0, 1.0 / 32767);
  EXPECT_EQ(e.outlier_value_scale, 1.0 / 32767.0);
  EXPECT_EQ(out, " -> Residuals Packed: 0.00 MB (delta-pos 0.00 MB + int16 vals 0.00 MB for 3 outliers)\n");
}

TEST(ResidualSection, OutliersOnlyInTheLastFrame) {
  const auto e = encode({{3 * 4 + 1}, {1.0f}}, {4, 1, 2, 2}, kPerFrameInt16);
  const auto d = test::decode_residuals(e.section, "int16", {});
  EXPECT_EQ(d.offsets, (std::vector<std::uint64_t>{0, 16, 32, 48, d.offsets[4]}));
  EXPECT_EQ(d.frame_scales[0], 1.0f);
}

TEST(ResidualSection, PerFrameStepAndDeltas) {
  // Largest magnitude 3.2767: step 0.0001 and that value stored as 32767;
  // a frame of small values uses the floor step 0.000001.
  const std::int64_t C = 2;
  const OutlierTrack t{{5, 9, 9 + 3 * C, 40 + 1}, {3.2767f, -1.0f, 0.5f, 0.00001f}};
  const auto e = encode(t, {2, 5, 4, C}, kPerFrameInt16);
  const auto d = test::decode_residuals(e.section, "int16", {});
  EXPECT_FLOAT_EQ(d.frame_scales[0], static_cast<float>(3.2767f / 32767.0));
  EXPECT_EQ(d.frame_scales[1], static_cast<float>(0.000001));
  EXPECT_EQ(d.indices, t.indices);
  // The first delta is the position itself, then differences: 5, 4, 3*C.
  const core::ByteView s(e.section);
  const std::size_t area = 4 + 1 + 16 + 4 + 8 * 3;
  const auto plen = core::load_le<std::uint32_t>(s, area + 4);
  const core::Bytes deltas = test::zstd_decode(s.subspan(area + 8, plen));
  core::Bytes expected;
  for (std::int32_t v : {5, 4, 6}) core::store_le<std::int32_t>(expected, v);
  EXPECT_EQ(deltas, expected);
  EXPECT_NEAR(d.values[0], 3.2767, 1e-6);
  EXPECT_NEAR(d.values[3], 0.00001, 1e-6);
}

TEST(ResidualSection, NativeInt8Int16AndTiesToEven) {
  // Quotients 2.5, -2.5 and 3.5 store 2, -2 and 4.
  auto e = encode({{0, 1, 2}, {2.5f, -2.5f, 3.5f}}, {1, 1, 3, 1}, kNativeDn, {1.0});
  EXPECT_EQ(e.dtype, "int8");
  auto d = test::decode_residuals(e.section, "int8", {1.0});
  EXPECT_EQ(d.values, (std::vector<double>{2.0, -2.0, 4.0}));
  EXPECT_EQ(d.frame_scales[0], 1.0f);

  // 127 still fits int8; a single 128 anywhere makes the section int16.
  EXPECT_EQ(encode({{0}, {63.5f}}, {1, 1, 1, 1}, kNativeDn, {0.5}).dtype, "int8");
  e = encode({{0, 1}, {1.0f, 64.0f}}, {2, 1, 1, 1}, kNativeDn, {0.5});
  EXPECT_EQ(e.dtype, "int16");
  d = test::decode_residuals(e.section, "int16", {0.5});
  EXPECT_EQ(d.values, (std::vector<double>{1.0, 64.0}));
  EXPECT_EQ(e.value_mode, kNativeDn);
}

TEST(ResidualSection, NativeBeyondInt16SwitchesToPerFrame) {
  std::string out;
  const auto e = encode({{0, 1}, {40000.0f, 2.0f}}, {1, 1, 1, 2}, kNativeDn, {1.0, 1.0}, &out);
  EXPECT_EQ(e.value_mode, kPerFrameInt16);
  EXPECT_FALSE(e.band_scales.has_value());
  EXPECT_EQ(e.dtype, "int16");
  EXPECT_NE(out.find("Warning: a residual of 40000 data numbers exceeds the int16 range"), std::string::npos);
  const auto d = test::decode_residuals(e.section, "int16", {});
  EXPECT_NEAR(d.values[0], 40000.0, 40000.0 / 32767);
  // -32768 itself still fits native int16.
  EXPECT_EQ(encode({{0}, {-32768.0f}}, {1, 1, 1, 1}, kNativeDn, {1.0}).value_mode, kNativeDn);
}

TEST(ResidualSection, NonFiniteValuesAreDropped) {
  std::string out;
  const auto e = encode({{0, 1, 2}, {NAN, 0.5f, INFINITY}}, {1, 1, 3, 1}, kPerFrameInt16, {}, &out);
  EXPECT_EQ(e.outlier_count, 1);
  EXPECT_NE(out.find("Warning: dropped 2 non-finite residual values before packing"), std::string::npos);
  EXPECT_EQ(test::decode_residuals(e.section, "int16", {}).indices, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(encode({{0}, {NAN}}, {1, 1, 1, 1}, kPerFrameInt16).section, (core::Bytes{0, 0, 0, 0, 0}));
}

TEST(ResidualSection, Refusals) {
  // 2^31 cells per frame still fit the int32 deltas; one more column does not.
  EXPECT_NO_THROW(encode({}, {1, 65536, 32769, 1}, kPerFrameInt16));
  EXPECT_THROW(encode({{0}, {1.0f}}, {1, 65536, 32769, 1}, kPerFrameInt16), core::ValueError);
  EXPECT_THROW(encode({{8}, {1.0f}}, {1, 2, 2, 2}, kPerFrameInt16), core::ValueError);
  EXPECT_THROW(encode({{-1}, {1.0f}}, {1, 2, 2, 2}, kPerFrameInt16), core::ValueError);
  EXPECT_THROW(encode({{0}, {1.0f}}, {1, 1, 1, 2}, kNativeDn, {1.0}), core::ValueError);
  EXPECT_THROW(encode({{0, 1}, {1.0f}}, {1, 1, 1, 2}, kPerFrameInt16), core::ValueError);
}

TEST(ResidualSection, QuantisationErrorRefinesTheRecord) {
  ResidualEncoding e;
  e.err_sq = {4.0};
  e.err_abs = {10.0};
  e.err_max = {3.0};
  Json r = Json::parse(R"({"unit": "physical", "source": "residual", "n_valid": 100,
                           "bands": [{"rmse": 1.0, "mae": 0.5, "max": 2.0}]})");
  refine_residual_metrics(r, e);
  EXPECT_DOUBLE_EQ(r["bands"][0]["rmse"].get<double>(), std::sqrt(1.04));
  EXPECT_DOUBLE_EQ(r["bands"][0]["mae"].get<double>(), 0.6);
  EXPECT_EQ(r["bands"][0]["max"].get<double>(), 3.0);
  Json null_record;
  EXPECT_NO_THROW(refine_residual_metrics(null_record, e));
}

// Random tracks decoded by the plain reading of the layout: every index comes
// back and every value within half a quantisation step.
TEST(ResidualSection, IndependentDecodeRecoversEveryOutlier) {
  std::mt19937 rng(42);
  const CubeSize size{5, 7, 6, 3};
  const std::int64_t total = size.T * size.H * size.W * size.C;
  for (const bool native : {false, true}) {
    std::vector<std::int64_t> cells(static_cast<std::size_t>(total));
    std::iota(cells.begin(), cells.end(), 0);
    std::shuffle(cells.begin(), cells.end(), rng);
    OutlierTrack t;
    std::uniform_real_distribution<float> value(-50.0f, 50.0f);
    for (int k = 0; k < 300; ++k) {
      t.indices.push_back(cells[static_cast<std::size_t>(k)]);
      t.values.push_back(value(rng));
    }
    const std::vector<double> scales = {0.01, 0.5, 2.0};
    const auto e = encode(t, size, native ? kNativeDn : kPerFrameInt16, native ? scales : std::vector<double>{});
    const auto d = test::decode_residuals(e.section, e.dtype, native ? scales : std::vector<double>{});
    std::vector<std::size_t> order(t.indices.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return t.indices[a] < t.indices[b]; });
    ASSERT_EQ(d.indices.size(), order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::int64_t idx = t.indices[order[k]];
      EXPECT_EQ(d.indices[k], idx);
      const double step = native ? scales[static_cast<std::size_t>(idx % size.C)]
                                 : d.frame_scales[static_cast<std::size_t>(idx / (size.H * size.W * size.C))];
      EXPECT_LE(std::fabs(d.values[k] - t.values[order[k]]), step / 2 + 1e-4);
    }
  }
}

// --- the builder ---------------------------------------------------------

TEST(ResidualBuilder, ValueModeChoice) {
  const auto mode = [](const char* meta, std::pair<std::int64_t, std::int64_t> block, std::int64_t C) {
    return choose_residual_value_mode(Json::parse(meta), block, C);
  };
  EXPECT_EQ(mode(R"({"src_dtype": "uint16"})", {1, 1}, 1).value_mode, kPerFrameInt16);
  EXPECT_EQ(mode(R"({"band_scales": [0.1], "src_dtype": null})", {1, 1}, 1).value_mode, kPerFrameInt16);
  EXPECT_EQ(mode(R"({"band_scales": [0.1], "src_dtype": "uint16"})", {2, 2}, 1).value_mode, kPerFrameInt16);
  EXPECT_EQ(mode(R"({"band_scales": [0.1], "src_dtype": "float32"})", {1, 1}, 1).value_mode, kPerFrameInt16);
  EXPECT_EQ(mode(R"({"band_scales": [0.1], "src_dtype": "no-such-type"})", {1, 1}, 1).value_mode, kPerFrameInt16);
  EXPECT_EQ(mode(R"({"band_scales": [0.1, 0.1, 0.1], "src_dtype": "uint16"})", {1, 1}, 4).value_mode, kPerFrameInt16);
  EXPECT_EQ(mode(R"({"band_scales": [0.1, 0.0], "src_dtype": "int16"})", {1, 1}, 2).value_mode, kPerFrameInt16);
  // Steps whose product with the largest stored integer leaves single
  // precision are refused by the readers: the per-frame steps serve.
  EXPECT_EQ(mode(R"({"band_scales": [1e35], "src_dtype": "int16"})", {1, 1}, 1).value_mode, kPerFrameInt16);
  const auto native = mode(R"({"band_scales": [0.0001], "src_dtype": "<u2"})", {1, 1}, 4);
  EXPECT_EQ(native.value_mode, kNativeDn);
  EXPECT_EQ(*native.band_scales, (std::vector<double>{0.0001, 0.0001, 0.0001, 0.0001}));
  for (const char* name : {"int8", "uint64", "i4", ">u8", "h", "intp"}) EXPECT_TRUE(is_integer_dtype_name(name)) << name;
  for (const char* name : {"bool", "float16", "f4", "?", "", "uint128"}) EXPECT_FALSE(is_integer_dtype_name(name)) << name;
}

TEST(ResidualBuilder, NativeSelectionThreshold) {
  const ResidualValueMode m{kNativeDn, std::vector<double>{0.0001, 0.002, 0.02}};
  ::testing::internal::CaptureStdout();
  const Json sel = selection_threshold(0.005, m, 3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(core::dumps(sel), "[0.00495, 0.004, 0.0]");
  EXPECT_EQ(out, " -> Residual selection threshold: [0.00495, 0.004, 0.0] (reserves native-DN rounding error)\n");
  try {
    selection_threshold(Json::array({0.01, 0.02}), m, 3);
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "residual threshold has 2 values for 3 bands");
  }
  // Per-frame mode hands the threshold on untouched.
  EXPECT_EQ(selection_threshold(Json::array({0.01, 0.02}), ResidualValueMode{}, 3), Json::array({0.01, 0.02}));
}

TEST(ResidualBuilder, DescriptionAndComputationCall) {
  const Json meta = Json::parse(R"({"band_scales": [0.5], "src_dtype": "uint16", "scale_factor": [0.25, 0.5]})");
  Json seen_threshold;
  std::string seen_quantize;
  auto compute = [&](const Json& threshold, const std::string& quantize, const Json&) {
    seen_threshold = threshold;
    seen_quantize = quantize;
    return OutlierTrack{{3, 0}, {-2.0f, 1.5f}};
  };
  ::testing::internal::CaptureStdout();
  const auto b = build_residual_section({1, 1, 2, 2}, Json::array({1.0, 2.0}), "int16", meta, {1, 1}, compute);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(core::dumps(seen_threshold), "[0.75, 1.75]");
  EXPECT_EQ(seen_quantize, "int16");
  EXPECT_EQ(out.substr(0, out.find("\n -> Residuals Packed")),
            " -> Residual value mode: native DN (per-band scale=[0.5, 0.5])\n"
            " -> Residual selection threshold: [0.75, 1.75] (reserves native-DN rounding error)\n"
            " -> Computing Residuals for Ultra version (sparse)...");
  EXPECT_EQ(core::dumps(b.description),
            R"({"dtype": "int8", "value_mode": "native", "band_scales": [0.5, 0.5], "threshold": [1.0, 2.0], )"
            R"("scale": 0.25, "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": 2, )"
            R"("outlier_value_scale": 6.103701895199438e-05, "outlier_vals_codec": "lzma"})");
  EXPECT_EQ(test::decode_residuals(b.section, "int8", {0.5, 0.5}).values, (std::vector<double>{1.5, -2.0}));

  // No outliers, no scales: the five-byte section and the per-frame defaults.
  ::testing::internal::CaptureStdout();
  const auto none = build_residual_section({1, 1, 1, 1}, 0.005, "int8", Json::object(), {1, 1},
                                           [](const Json&, const std::string&, const Json&) { return OutlierTrack{}; });
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.section, (core::Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(core::dumps(none.description),
            R"({"dtype": "int16", "value_mode": "perframe_int16", "band_scales": null, "threshold": 0.005, )"
            R"("scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": 0, )"
            R"("outlier_value_scale": 1.0, "outlier_vals_codec": "lzma"})");
}

}  // namespace
}  // namespace qorv::encoder

namespace qorv::encoder {
namespace {

// The threshold warning speaks of values past the asked threshold as a
// reader decodes them (the error each surely has), never of the rounding allowance a
// recorded bound adds: silent where every value holds, the allowance said in
// one plain line with both figures, and the count and largest error right
// where values do not hold. Threshold 0.1, one band "B1", 1 x 2 x 2 cells.
TEST(ResidualBuilder, ThresholdWarningCountsOnlyValuesPastTheAskedThreshold) {
  struct Case {
    const char* what;
    OutlierTrack track;
    std::string warning;  // "" for none; "{bound}" is the recorded bound
    bool raised;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // What the field leaves: its bound with the allowance, how many values are
  // past 0.1 and their largest plain error.
  const auto left = [](double bound, std::int64_t past, double worst) {
    OutlierTrack t;
    t.kept_error = {bound};
    t.kept_past = {past};
    t.kept_worst = {worst};
    return t;
  };
  // Corrections decoded exactly (a reference the field plus the correction
  // restores) whose bound is all allowance.
  OutlierTrack allowance = left(0.05, 0, 0.05);
  allowance.indices = {1};
  allowance.values = {0.5f};
  allowance.field = {0.5f};
  allowance.reference = {1.0};
  allowance.slack = {0.2f};
  // A frame whose largest correction (8191.75) sets int16 steps of 0.25: 0.36
  // and 0.14 come back as 0.25, off by 0.11.
  OutlierTrack coarse = left(0.05, 0, 0.05);
  coarse.indices = {0, 1, 2};
  coarse.values = {8191.75f, 0.36f, 0.14f};
  OutlierTrack mixed = coarse;
  mixed.kept_past = {4};
  mixed.kept_worst = {0.105};
  mixed.kept_error = {0.106};
  // A correction near 2e9, where float32 steps are 128: the decoded value
  // is 0.3 from the reference, but the reference may lie 0.35 from the
  // source, and the one float32 value that window holds is the decoded one.
  OutlierTrack large = left(0.05, 0, 0.05);
  large.indices = {1};
  large.values = {1024.3f};
  large.field = {2.0e9f - 1024.0f};
  large.reference = {2.0e9 + 0.3};
  large.slack = {0.35f};
  OutlierTrack unreachable = left(0.05, 0, 0.05);
  unreachable.indices = {3};
  unreachable.values = {inf};

  const std::string head = "Warning: the stored corrections cannot hold the residual threshold: band B1: ";
  const std::string tail = "; the asked residual threshold 0.1 is raised to {bound}, the bound they meet.";
  const std::vector<Case> cases{
      {"every value holds", left(0.09, 0, 0.09), "", false},
      {"the field's allowance", left(0.1001513, 0, 0.0999), "", true},
      {"a correction's allowance", allowance, "", true},
      {"a large value the source's float32 step pins down", large, "", true},
      {"values the field leaves past it", left(0.13, 3, 0.12),
       head + "3 values off by up to 0.12 (threshold 0.1), from the float32 rounding of values left uncorrected" + tail,
       true},
      {"one value the field leaves past it", left(0.13, 1, 0.12),
       head + "1 value off by up to 0.12 (threshold 0.1), from the float32 rounding of values left uncorrected" + tail,
       true},
      {"coarse corrections", coarse,
       head + "2 values off by up to 0.11 (threshold 0.1), from corrections of up to 8191.75 stored in int16 steps "
              "of up to 0.25" + tail,
       true},
      {"coarse corrections and the field", mixed,
       head + "6 values off by up to 0.11 (threshold 0.1), from corrections of up to 8191.75 stored in int16 steps "
              "of up to 0.25 and the float32 rounding of values left uncorrected" + tail,
       true},
      {"a correction that is not finite", unreachable,
       head + "1 value off by up to inf (threshold 0.1), from non-finite corrections; the asked residual threshold "
              "0.1 is raised to inf, the bound they meet.",
       true},
  };
  const Json meta = Json::parse(R"({"band_names": ["B1"]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStdout();
    const ResidualBuild b = build_residual_section(
        {1, 2, 2, 1}, 0.1, "int16", meta, {1, 1},
        [&](const Json&, const std::string&, const Json&) { return c.track; }, ResidualSelection::as_requested);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const Json& recorded = b.description["threshold"];
    std::vector<std::string> warnings;
    std::string raise;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Warning: the stored corrections", 0) == 0) warnings.push_back(line);
      if (line.rfind(" -> Recorded residual threshold: ", 0) == 0) raise = line;
    }
    if (!c.raised) {
      EXPECT_EQ(recorded, Json(0.1));
      EXPECT_TRUE(warnings.empty()) << out;
      EXPECT_EQ(raise, "") << out;
      continue;
    }
    ASSERT_TRUE(recorded.is_array()) << recorded;
    const double bound = recorded[0].get<double>();
    EXPECT_GT(bound, 0.1);
    const std::string bound_text = std::isfinite(bound) ? core::float_text(bound) : "inf";
    EXPECT_EQ(raise, " -> Recorded residual threshold: [" + bound_text +
                         "] for the asked 0.1 (the bound every decoded value meets, with the rounding a reader "
                         "may add)");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << out;
    } else {
      std::string want = c.warning;
      if (const auto at = want.find("{bound}"); at != std::string::npos) want.replace(at, 7, bound_text);
      EXPECT_EQ(warnings, std::vector<std::string>{want}) << out;
    }
  }
}

}  // namespace
}  // namespace qorv::encoder
