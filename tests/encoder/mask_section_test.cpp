// The mask section: header bytes, bit positions, static and dynamic frames,
// block expansion and refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "encoder/section_decoding.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/encoder/sections/mask_section.hpp"

namespace qorv::encoder {
namespace {

core::Bytes header(std::uint8_t type, std::int32_t F, std::int32_t H, std::int32_t W) {
  core::Bytes b;
  core::store_le<std::uint8_t>(b, type);
  core::store_le<std::int32_t>(b, F);
  core::store_le<std::int32_t>(b, H);
  core::store_le<std::int32_t>(b, W);
  return b;
}

// Flags as a bool array the section writer can see through a span.
struct Flags {
  explicit Flags(std::vector<int> v) : data(new bool[v.size()]), size(v.size()) {
    for (std::size_t i = 0; i < v.size(); ++i) data[i] = v[i] != 0;
  }
  std::span<const bool> span() const { return {data.get(), size}; }
  std::unique_ptr<bool[]> data;
  std::size_t size;
};

TEST(MaskSection, BitPositionsAreMostSignificantFirst) {
  // H = 2, W = 5: pixel (1, 4) is bit 9, the second-highest bit of byte 1.
  std::vector<int> nodata(10, 0);
  nodata[9] = 1;
  nodata[0] = 1;
  const Flags f(nodata);
  const core::Bytes s = encode_mask_section(f.span(), 1, 2, 5, false);
  ASSERT_GT(s.size(), 17u);
  EXPECT_EQ(core::Bytes(s.begin(), s.begin() + 13), header(1, 1, 2, 5));
  const auto len = core::load_le<std::uint32_t>(s, 13);
  EXPECT_EQ(17 + len, s.size());
  const core::ByteView frame = core::ByteView(s).subspan(17, len);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 2u);
  EXPECT_EQ(test::zstd_decode(frame), (core::Bytes{0x80, 0x40}));
}

TEST(MaskSection, StaticIsAndOverTimeAndDynamicKeepsFrames) {
  // 2 frames of 1 x 3: pixel 0 no data in both, pixel 1 only in frame 0.
  const Flags f({1, 1, 0, 1, 0, 0});
  const auto stat = test::decode_mask(encode_mask_section(f.span(), 2, 1, 3, true));
  EXPECT_EQ(stat.type, 0);
  EXPECT_EQ(stat.frames, 1);
  EXPECT_EQ(stat.nodata[0], (std::vector<bool>{true, false, false}));
  const auto dyn = test::decode_mask(encode_mask_section(f.span(), 2, 1, 3, false));
  EXPECT_EQ(dyn.type, 1);
  ASSERT_EQ(dyn.frames, 2);
  EXPECT_EQ(dyn.nodata[0], (std::vector<bool>{true, true, false}));
  EXPECT_EQ(dyn.nodata[1], (std::vector<bool>{true, false, false}));

  // One frame: static and dynamic differ only in the type byte.
  const Flags one({0, 1, 0});
  core::Bytes a = encode_mask_section(one.span(), 1, 1, 3, true);
  core::Bytes b = encode_mask_section(one.span(), 1, 1, 3, false);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(b[0], 1);
  EXPECT_TRUE(std::equal(a.begin() + 1, a.end(), b.begin() + 1));
}

TEST(MaskSection, SaveModesAndLines) {
  const Flags valid({1, 1, 1, 1});
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(build_mask_section("no", {.cpu_mask = valid.span()}, 1, 2, 2).empty());
  EXPECT_TRUE(build_mask_section("static", {.native_pixel_mask = valid.span()}, 1, 2, 2).empty());
  const core::Bytes stat = build_mask_section("static", {.cpu_mask = valid.span()}, 1, 2, 2);
  const core::Bytes dyn = build_mask_section("dynamic-xor", {.cpu_mask = valid.span()}, 1, 2, 2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            " -> Mask (Real): None\n -> Mask (Real): None\n"
            " -> Mask (Real): Static\n -> Mask Packed: 0.00 MB (1 frames)\n"
            " -> Mask (Real): Dynamic\n -> Mask Packed: 0.00 MB (1 frames)\n");
  const auto m = test::decode_mask(stat);
  EXPECT_EQ(m.packed[0], (core::Bytes{0x00}));  // every pixel valid
  EXPECT_EQ(test::decode_mask(dyn).type, 1);
}

TEST(MaskSection, BlockFlagsCoverTheirPixelsAndAreCropped) {
  // H = W = 5 with 2 x 2 blocks: 3 x 3 block flags; block (2, 2) decides
  // pixel (4, 4) alone after cropping.
  std::vector<int> blocks(9, 1);
  blocks[8] = 0;
  blocks[1] = 0;  // block (0, 1): pixels (0..1, 2..3)
  const Flags f(blocks);
  ::testing::internal::CaptureStdout();
  const auto m = test::decode_mask(build_mask_section("static", {.cpu_mask = f.span(), .block_size = {2, 2}}, 1, 5, 5));
  ::testing::internal::GetCapturedStdout();
  std::vector<bool> expected(25, false);
  expected[24] = true;
  for (int y : {0, 1}) {
    for (int x : {2, 3}) expected[y * 5 + x] = true;
  }
  EXPECT_EQ(m.height, 5);
  EXPECT_EQ(m.nodata[0], expected);
  EXPECT_EQ(m.packed[0].size(), 4u);

  // A kept pixel mask is used as it is, with no expansion.
  std::vector<int> pixels(25, 1);
  pixels[7] = 0;
  const Flags px(pixels);
  ::testing::internal::CaptureStdout();
  const auto m2 = test::decode_mask(
      build_mask_section("static", {.cpu_mask = f.span(), .native_pixel_mask = px.span(), .block_size = {2, 2}}, 1, 5, 5));
  ::testing::internal::GetCapturedStdout();
  std::vector<bool> expected2(25, false);
  expected2[7] = true;
  EXPECT_EQ(m2.nodata[0], expected2);
}

TEST(MaskSection, FlagCountMustMatch) {
  const Flags f({1, 1, 1});
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(build_mask_section("static", {.cpu_mask = f.span()}, 1, 2, 2), core::ValueError);
  EXPECT_THROW(build_mask_section("static", {.cpu_mask = f.span(), .block_size = {2, 2}}, 1, 4, 4), core::ValueError);
  EXPECT_THROW(encode_mask_section(f.span(), 1, 1, 4, true), core::ValueError);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace qorv::encoder
