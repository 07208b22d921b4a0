// Off-thread chunk preparation: the payload gate, the declared-size test, the
// worked host-buffer estimates for both settings, and the prepared record.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/reader/preparation.hpp"
#include "qorv/reader/weight_decoding.hpp"

namespace qorv::reader {
namespace {

using core::Json;

// Two quantized groups of 4 and 2 values plus 3 decoder values make 9 weights in all. For float16
// the sizes and scales keep their defaults.
format::QuantizationInfo quant(const std::string& mode) {
  format::QuantizationInfo q;
  q.mode = mode;
  if (mode != "float16") {
    q.sizes = Json::array({4, 2});
    q.scales = Json::array({2.0, 4.0});
    q.decoder_size = 3;
  }
  return q;
}

core::Bytes payload_for(const std::string& mode) {
  // float16 stores 5 two-byte values. The other modes store 6 values of one or two bytes, then 3
  // float16 decoder values in the last 6 bytes.
  const std::size_t n = mode == "float16" ? 10 : mode.starts_with("int8") ? 6 + 6 : 12 + 6;
  core::Bytes raw(n);
  for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (mode != "float16") {  // a finite float16 decoder tail
    // The high byte of a little-endian float16 set to 0x3C gives a value of 1 plus low byte /
    // 1024, so a low byte of 43 reads as about 1.042.
    for (std::size_t i = n - 6; i < n; i += 2) raw[i + 1] = 0x3C;
  }
  return raw;
}

core::Bytes blob_with(const format::QuantizationInfo& q, core::ByteView weights_section) {
  format::ChunkMeta meta;
  meta.quantization_info = q;
  const core::Bytes mask = {1, 2, 3};
  return format::write_chunk_bytes(meta, weights_section, mask);
}

core::Bytes blob_for(const std::string& mode) {
  return blob_with(quant(mode), encoder::fast_compress(payload_for(mode)));
}

// Counts the blob twice and the decompressed weights m times. For int16, raw is 18 and m is 4,
// giving 2 * blob + 72.
std::int64_t estimate(std::size_t blob, std::size_t raw, std::int64_t m) {
  return 2 * static_cast<std::int64_t>(blob) + static_cast<std::int64_t>(raw) * m;
}

TEST(PrepareChunk, PayloadGateAndBudgetBoundary) {
  const core::Bytes blob = blob_for("int16_per_tensor_f16dec");
  const std::size_t raw = payload_for("int16_per_tensor_f16dec").size();
  EXPECT_FALSE(prepare_chunk(blob, 0).has_value());
  EXPECT_FALSE(prepare_chunk(blob, -5).has_value());
  // Passes the gate at exactly twice the payload, then fails the estimate.
  EXPECT_FALSE(prepare_chunk(blob, 2 * static_cast<std::int64_t>(blob.size())).has_value());
  const std::int64_t e = estimate(blob.size(), raw, 2 + 2);
  // The budget is inclusive: one byte below the estimate is refused and the exact estimate is
  // accepted.
  EXPECT_FALSE(prepare_chunk(blob, e - 1).has_value());
  const auto prepared = prepare_chunk(blob, e);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->estimated_peak_bytes, e);
  EXPECT_EQ(prepared->payload_bytes, static_cast<std::int64_t>(blob.size()));
}

TEST(PrepareChunk, EmptyBlobFailsInParsing) {
  try {
    // Twice an empty payload is 0, which a budget of 0 still covers, so the call gets past the
    // gate and throws in parsing instead of returning no value.
    prepare_chunk({}, 0);
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("chunk blob truncated reading ")) << e.what();
  }
}

TEST(PrepareChunk, WorkedEstimatesForBothSettings) {
  struct Case {
    std::string mode;
    // Float32 bytes produced per stored byte: 4 for int8, 2 for the two-byte modes.
    std::int64_t factor;
  };
  for (const Case& c : {Case{"int8_per_tensor_f16dec", 4}, Case{"int16_per_tensor_f16dec", 2}, Case{"float16", 2}}) {
    const core::Bytes blob = blob_for(c.mode);
    const std::size_t raw = payload_for(c.mode).size();
    for (bool quantized : {false, true}) {
      // Decoding charges raw factor + 2 times, while packing charges it once. For int8 with 12 raw
      // bytes that is 72 against 12, on top of twice the blob.
      const std::int64_t e = estimate(blob.size(), raw, quantized ? 1 : c.factor + 2);
      EXPECT_FALSE(prepare_chunk(blob, e - 1, {.quantized = quantized}).has_value()) << c.mode;
      const auto p = prepare_chunk(blob, e, {.quantized = quantized});
      ASSERT_TRUE(p.has_value()) << c.mode << " quantized=" << quantized;
      EXPECT_EQ(p->estimated_peak_bytes, e);
    }
  }
}

TEST(PrepareChunk, PreparedRecordHoldsDecodedOrPackedWeights) {
  const std::string mode = "int8_per_tensor_f16dec";
  const core::Bytes blob = blob_for(mode);
  const core::Bytes payload = payload_for(mode);
  // The reference is decoded straight from the uncompressed payload, so the comparison also covers
  // the decompression inside prepare_chunk().
  const auto expected = decode_weights_from_raw(payload, quant(mode).to_dict());

  const auto plain = prepare_chunk(blob, 1 << 20);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain->weights_raw, payload);
  const auto& w = std::get<core::NdArray<float>>(plain->weights);
  EXPECT_EQ(std::vector<float>(w.begin(), w.end()), std::vector<float>(expected.begin(), expected.end()));
  EXPECT_EQ(plain->sections, format::read_chunk_bytes(blob));

  const auto packed = prepare_chunk(blob, 1 << 20, {.quantized = true});
  ASSERT_TRUE(packed.has_value());
  const auto& p = std::get<PackedWeights>(packed->weights);
  EXPECT_EQ(p.raw.get(), packed->weights_raw.get());  // no second host copy
  // This counts values, not bytes: 4 + 2 quantized plus 3 decoder values, held in 12 bytes.
  EXPECT_EQ(p.count, 9);
}

TEST(PrepareChunk, BlobIsLeftToTheReaderWhenNotPreparable) {
  // A weights frame without a declared content size.
  const core::Bytes payload = payload_for("float16");
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  // Room for the worst case lets a single ZSTD_e_end call finish the frame; a nonzero result would
  // mean output is still pending.
  core::Bytes frame(ZSTD_compressBound(payload.size()) + 64);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end), 0u);
  frame.resize(out.pos);
  // Confirms the frame really lacks its size. The large budget below then rules out the estimate
  // as the reason for the refusal.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_FALSE(prepare_chunk(blob_with(quant("float16"), frame), 1 << 30).has_value());

  // Packing refuses one scale too many; decoding to float32 would not.
  format::QuantizationInfo q = quant("int8_per_tensor_f16dec");
  q.scales = Json::array({2.0, 4.0, 8.0});
  const core::Bytes blob = blob_with(q, encoder::fast_compress(payload_for("int8_per_tensor_f16dec")));
  EXPECT_FALSE(prepare_chunk(blob, 1 << 20, {.quantized = true}).has_value());
  EXPECT_TRUE(prepare_chunk(blob, 1 << 20).has_value());

  // A float32 decoding error propagates.
  format::QuantizationInfo bad = quant("int8_per_tensor_f16dec");
  // Four float16 values need 8 bytes after the 6 quantized ones, 14 in all, but the payload has
  // 12. This throws, unlike the cases above, which return no value.
  bad.decoder_size = 4;
  EXPECT_THROW(prepare_chunk(blob_with(bad, encoder::fast_compress(payload_for("int8_per_tensor_f16dec"))), 1 << 20),
               core::ValueError);
}

}  // namespace
}  // namespace qorv::reader
