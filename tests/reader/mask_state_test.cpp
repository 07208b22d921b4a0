/*
 * Checks how a packed bit mask is decoded, queried and cached. section() serializes the input,
 * decode() reads the header and indexes the compressed frames, and queries decompress a frame when
 * they need it, so a damaged frame surfaces at the query and not in decode(). Cells run row by
 * row, highest bit of a byte first. decode() prints, so the tests wrap it in a stdout capture. The
 * last tests cover the per-thread zstd context and one MaskState shared by several threads.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/reader/mask_state.hpp"
#include "qorv/reader/zstd_frames.hpp"

using namespace qorv;
using core::Bytes;
using core::NdArray;
using reader::MaskState;

namespace {

// A current-layout section: type, T, H, W, then one length-prefixed zstd frame per group.
Bytes section(int type, std::int32_t T, std::int32_t H, std::int32_t W, const std::vector<Bytes>& frames) {
  // Braces make this a one-byte buffer holding the type; parentheses would read the value as a
  // length.
  Bytes out{static_cast<std::uint8_t>(type)};
  core::store_le(out, T);
  core::store_le(out, H);
  core::store_le(out, W);
  for (const auto& f : frames) {
    const Bytes z = encoder::fast_compress(f);
    // The prefix counts compressed bytes and is four bytes wide. No frame count is written, so a
    // caller can pass fewer or more frames than T.
    core::store_le(out, static_cast<std::uint32_t>(z.size()));
    core::append(out, z);
  }
  return out;
}

NdArray<std::int64_t> ints(std::vector<std::int64_t> v) {
  return NdArray<std::int64_t>::from_vector({static_cast<std::int64_t>(v.size())}, v);
}

}  // namespace

TEST(MaskDecode, IndexesGroupsAndPrintsTheShape) {
  MaskState m;
  testing::internal::CaptureStdout();
  // 3 x 5 cells need 15 bits, so a packed frame takes 2 bytes.
  m.decode(section(1, 3, 3, 5, {{0, 2}, {0, 0}}), "0.9");  // third group missing
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  -> Mask decoded (v0.5): (3, 3, 5) (Dynamic, 2 chunks)\n");
  EXPECT_EQ(m.frame_index()->size(), 2u);
  // The offset points past the length prefix to the zstd data: 1 type byte + 3 * 4 header bytes +
  // 4 prefix bytes = 17.
  EXPECT_EQ(m.frame_index()->front().first, 17);
  EXPECT_EQ(*m.bytes_per_frame(), 2);

  // The previous capture must be read before this one starts, because gtest allows one stdout
  // capturer at a time.
  testing::internal::CaptureStdout();
  MaskState s;
  s.decode(section(0, 5, 2, 2, {{0xF0}, {0}}), "0.9");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  -> Mask decoded (v0.5): (5, 2, 2) (Static, 1 chunk)\n");
  // A static mask indexes its first frame alone, although T is 5 and two frames are present.
  EXPECT_EQ(s.frame_index()->size(), 1u);

  testing::internal::CaptureStdout();
  MaskState u;
  u.decode(section(7, 4, 1, 1, {{0}, {0}, {0}, {0}}), "0.9");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Unknown mask type 7, treating as Static.\n");
  EXPECT_TRUE(u.is_static());
  // An unknown type answers as static but still has all four of its frames indexed, unlike type 0
  // above.
  EXPECT_EQ(u.frame_index()->size(), 4u);

  // The header takes 13 bytes, so 12 is one short. The failed decode must leave the state
  // unloaded.
  MaskState bad;
  EXPECT_THROW(bad.decode(Bytes(12, 0), "0.9"), core::ValueError);
  EXPECT_FALSE(bad.loaded());
}

TEST(MaskQueries, BitOrderAndSeries) {
  // T=3, H=3, W=5: frames 0x00 0x02 / 0x00 0x00 / 0xFF 0xFF.
  MaskState m;
  testing::internal::CaptureStdout();
  m.decode(section(1, 3, 3, 5, {{0x00, 0x02}, {0x00, 0x00}, {0xFF, 0xFF}}), "0.9");
  testing::internal::GetCapturedStdout();
  auto f0 = m.get_mask(0);
  ASSERT_NE(f0, nullptr);
  // Byte 1 holds 0x02, which is 0x80 >> 6, so bit 8 + 6 = 14 is set. With 5 columns that is row 2,
  // column 4.
  for (std::int64_t r = 0; r < 3; ++r)
    for (std::int64_t c = 0; c < 5; ++c) EXPECT_EQ((*f0)(r, c), r == 2 && c == 4);
  EXPECT_EQ(m.get_mask(1), nullptr);  // no masked cell
  EXPECT_EQ(m.get_mask(0), f0);       // shared with the cache

  // The mask supplies the length here, 3 frames; the last argument, 24, is the length used when no
  // mask is loaded.
  auto s = m.get_pixel_mask_series(2, 4, 24);
  EXPECT_EQ(std::vector<bool>(s.begin(), s.end()), (std::vector<bool>{true, false, true}));
  // One row per point, one column per time: cell (0, 0) is masked in frame 2 only, cell (2, 4) in
  // frames 0 and 2.
  auto p = m.get_point_mask_series(ints({0, 2}), ints({0, 4}), 24);
  EXPECT_EQ(p.shape(), (core::Shape{2, 3}));
  EXPECT_EQ(std::vector<bool>(p.begin(), p.end()), (std::vector<bool>{false, false, true, true, false, true}));
  EXPECT_THROW(m.get_pixel_mask_series(3, 0, 24), core::IndexError);

  // Indices outside the grid are accepted: row 13 reads as the last row, 2, and row -3 gives the
  // values of row 0.
  auto d = m.get_mask_decimated(0, {-3, 2, 13}, {4, 0});
  EXPECT_EQ(std::vector<bool>(d.begin(), d.end()), (std::vector<bool>{false, false, true, false, true, false}));
  // Times are not clamped. Cell (2, 4) is masked in both the first and the last frame, so clamping
  // 5 or -1 would give true.
  EXPECT_FALSE(m.get_mask_decimated(5, {2}, {4})[0]);
  EXPECT_FALSE(m.get_mask_decimated(-1, {2}, {4})[0]);

  auto pts = m.get_mask_points(0, ints({2, 2, -3}), ints({4, 99, 0}));
  EXPECT_EQ(std::vector<bool>(pts.begin(), pts.end()), (std::vector<bool>{true, true, false}));
  // Both arrays hold two elements, so it is the differing shapes that are refused, not the count.
  EXPECT_THROW(m.get_mask_points(0, ints({1, 2}), NdArray<std::int64_t>({2, 1}, 0)), core::ValueError);
}

TEST(MaskQueries, WithoutMask) {
  MaskState m;
  EXPECT_EQ(m.get_mask(0), nullptr);
  // With no mask loaded the results keep their full shape, and the time length comes from the last
  // argument.
  EXPECT_EQ(m.get_pixel_mask_series(0, 0, 24).size(), 24);
  EXPECT_EQ(m.get_point_mask_series(ints({1, 2, 3}), ints({1, 2, 3}), 24).shape(), (core::Shape{3, 24}));
  EXPECT_EQ(m.get_mask_decimated(0, {1, 2}, {}).shape(), (core::Shape{2, 0}));
  // The shape check applies even when there is no mask to look up.
  EXPECT_THROW(m.get_mask_points(0, ints({1}), ints({1, 2})), core::ValueError);
}

TEST(MaskQueries, StaticMaskServesEveryTime) {
  MaskState m;
  testing::internal::CaptureStdout();
  m.decode(section(0, 1, 2, 2, {{0x80}}), "0.9");
  testing::internal::GetCapturedStdout();
  // A static mask ignores the time, so negative and very large values read the same frame.
  for (std::int64_t t : {-7, 0, 10000}) {
    EXPECT_TRUE(m.get_mask_points(t, ints({0}), ints({0}))[0]);
    EXPECT_TRUE(m.get_mask_decimated(t, {0}, {0})[0]);
  }
  EXPECT_EQ(m.get_pixel_mask_series(0, 0, 24).size(), 1);
}

TEST(MaskCaches, PointsCacheIsAnLruBoundedBy16Frames) {
  std::vector<Bytes> frames;
  // Each frame packs 1 x 800 cells into 100 bytes, so 16 cached frames come to the 1600 bytes
  // expected below.
  for (int i = 0; i < 17; ++i) frames.push_back(Bytes(100, static_cast<std::uint8_t>(i)));
  MaskState m;
  testing::internal::CaptureStdout();
  m.decode(section(1, 17, 1, 800, frames), "0.9");
  testing::internal::GetCapturedStdout();
  for (int i = 0; i < 16; ++i) m.get_mask_points(i, ints({0}), ints({0}));
  // This hit makes frame 0 the most recent and leaves frame 1 as the oldest, so loading frame 16
  // evicts 1 and not 0.
  m.get_mask_points(0, ints({0}), ints({0}));  // touch the oldest
  m.get_mask_points(16, ints({0}), ints({0}));
  auto keys = m.points_cache_keys();
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 1), 0);  // second oldest went
  EXPECT_EQ(m.points_cache_bytes(), 1600u);
  EXPECT_EQ(m.estimated_resident_bytes(), MaskState::kPointsCacheBytes);
  m.reset();
  EXPECT_EQ(m.points_cache_bytes(), 0u);
  EXPECT_FALSE(m.loaded());
}

TEST(MaskCaches, DecimatedCacheKeepsTheLastFrame) {
  MaskState m;
  testing::internal::CaptureStdout();
  m.decode(section(1, 3, 1, 8, {{1}, {2}, {3}}), "0.9");
  testing::internal::GetCapturedStdout();
  // Frame 1 is decompressed, then served from the cache; frame 2 replaces it, and going back to 1
  // decompresses again, which makes 3.
  for (int t : {1, 1, 2, 1}) m.get_mask_decimated(t, {0}, {7});
  EXPECT_EQ(m.decompressions(), 3);
}

TEST(MaskDecode, RefusesBombsAndCorruptFrames) {
  // A frame declaring more than one packed frame of content is refused.
  MaskState m;
  testing::internal::CaptureStdout();
  // A 2 x 2 frame packs into 1 byte, while this one declares 1 MiB. decode() accepts it and
  // get_mask() throws.
  m.decode(section(1, 1, 2, 2, {Bytes(1 << 20, 0)}), "0.9");
  testing::internal::GetCapturedStdout();
  EXPECT_THROW(m.get_mask(0), core::DecompressionError);
  Bytes sec = section(1, 1, 2, 2, {{0x80}});
  sec.resize(sec.size() - 2);  // truncated frame
  MaskState t;
  testing::internal::CaptureStdout();
  t.decode(sec, "0.9");
  testing::internal::GetCapturedStdout();
  EXPECT_THROW(t.get_mask(0), core::DecompressionError);
}

TEST(ZstdFrames, OneContextPerThread) {
  const void* a = reader::thread_dctx_id();
  EXPECT_EQ(a, reader::thread_dctx_id());
  const void* b = nullptr;
  // The join both finishes the write to b before it is read and keeps the lambda's reference
  // valid.
  std::thread([&] { b = reader::thread_dctx_id(); }).join();
  EXPECT_NE(a, b);
}

TEST(MaskCaches, ConcurrentQueriesAgreeWithSerialOnes) {
  // 8 frames of 4 x 16 cells; frame t masks the cells whose column equals t.
  std::vector<Bytes> frames;
  for (int t = 0; t < 8; ++t) {
    Bytes f(8, 0);
    for (int r = 0; r < 4; ++r) {
      // For r = 2 and t = 3 the bit is 35, which lands in byte 4 with value 0x80 >> 3 = 0x10.
      const int bit = r * 16 + t;
      f[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
    frames.push_back(f);
  }
  MaskState m;
  testing::internal::CaptureStdout();
  m.decode(section(1, 8, 4, 16, frames), "0.9");
  testing::internal::GetCapturedStdout();
  const auto rows = ints({0, 1, 2, 3});
  const auto cols = ints({0, 3, 5, 7});
  std::vector<std::thread> threads;
  // Threads add mismatches to one atomic counter, and the main thread checks it once after joining
  // them.
  std::atomic<int> wrong{0};
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i) {
        // Thread k starts at frame k, so the threads ask for different frames at the same time and
        // compete for the caches.
        const int t = (i + k) % 8;
        const auto pts = m.get_mask_points(t, rows, cols);
        // Only the point whose column equals t is masked: at t = 3 that is p = 1, and at t = 1
        // there is none.
        for (int p = 0; p < 4; ++p) wrong += pts[p] != (cols[p] == t);
        const auto dec = m.get_mask_decimated(t, {1}, {t});
        wrong += !dec[0];
        const auto frame = m.get_mask(t);
        wrong += frame == nullptr || !(*frame)(2, t);
        wrong += !m.get_pixel_mask_series(3, t % 8, 8)[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(m.points_cache_keys().size(), MaskState::kPointsCacheEntries);
}
