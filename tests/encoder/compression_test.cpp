// One-call zstd compression and its bounded inverse.
#include "qorv/encoder/sections/compression.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {
namespace {

using core::Bytes;

// The seed makes the bytes repeatable. Bytes 0 to 63 are 0, 64 to 127 are random, 128 to 191 are
// 2, and so on, so a sample of 64 bytes or fewer holds no noise at all.
Bytes sample(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  // Half noise, half runs, so both literal and match paths are exercised.
  for (std::size_t i = 0; i < n; ++i) b[i] = (i / 64) % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i / 64);
  return b;
}

TEST(FastCompress, RoundTripsAnyLength) {
  // Length 0 covers a frame with no payload, and 1 << 20 exceeds zstd's 128 KB block limit, so
  // that frame needs several blocks.
  for (std::size_t n : {0u, 1u, 100u, 4096u, 1u << 20}) {
    const Bytes data = sample(n, static_cast<unsigned>(n));
    const Bytes frame = fast_compress(data);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), n);
    // The frame's own end must coincide with the buffer's end, since fast_decompress refuses even
    // one byte after it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(fast_decompress(frame, n), data) << n;
  }
}

TEST(FastDecompress, RefusesWhatIsNotExactlyOneSizedFrame) {
  const Bytes data = sample(5000, 1);
  const Bytes frame = fast_compress(data);
  // A frame written without its content size.
  Bytes unsized(ZSTD_compressBound(data.size()));
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // zstd writes the content size by default when it knows the input length, as ZSTD_compress2
    // does, so the flag has to be cleared to get an unsized frame.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    const size_t n = ZSTD_compress2(c, unsized.data(), unsized.size(), data.data(), data.size());
    ASSERT_FALSE(ZSTD_isError(n));
    unsized.resize(n);
    ZSTD_freeCCtx(c);
  }
  Bytes trailing = frame;
  trailing.push_back(0);
  // Only the tail is cut, so the header still declares 5000 bytes and the damage lies further on.
  const Bytes truncated(frame.begin(), frame.end() - 3);

  const struct {
    const char* label;
    Bytes input;
    std::size_t limit;
    // Only this many leading characters are compared, which leaves the rest of the wording open
    // for the truncated and empty inputs.
    std::string message;  // prefix
  } cases[] = {
      {"no content size", unsized, 1u << 20, "zstd frame does not declare its content size"},
      {"over the limit", frame, 4999, "zstd frame declares 5000 bytes, more than the allowed 4999"},
      {"trailing bytes", trailing, 1u << 20, "zstd frame is followed by 1 trailing bytes"},
      {"truncated", truncated, 1u << 20, "zstd frame"},
      {"not zstd", core::to_bytes("hello world"), 1u << 20, "zstd frame is damaged or not a zstd frame"},
      {"empty", {}, 1u << 20, "zstd frame"},
  };
  for (const auto& c : cases) {
    try {
      fast_decompress(c.input, c.limit);
      ADD_FAILURE() << c.label;
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.label;
    }
  }
}

}  // namespace
}  // namespace qorv::encoder
