// Packing and compression of the mask section. The layout is read back by the
// reader's mask decoding and the container's chunk-flag peek.
#include "qorv/encoder/sections/mask_section.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/sections/section_codecs.hpp"

namespace qorv::encoder {

namespace {

// The header stores these sizes as int32, so a larger one would be cut silently by the casts in
// encode_mask_section.
void check_header_size(std::int64_t v, const char* what) {
  if (v < 0 || v > std::numeric_limits<std::int32_t>::max()) {
    throw core::ValueError(fmt::format("mask {} {} does not fit the mask section header", what, v));
  }
}

// The sizes are checked one by one before any product is formed; the bound on N * H depends on
// that. The division in the second guard tests for overflow without causing it, and W = 0 is left
// out because it cannot divide.
std::int64_t checked_volume(std::int64_t N, std::int64_t H, std::int64_t W) {
  check_header_size(N, "frame count");
  check_header_size(H, "height");
  check_header_size(W, "width");
  // Each factor is below 2^31, so N*H fits; guard the second product.
  const std::int64_t nh = N * H;
  if (W != 0 && nh > std::numeric_limits<std::int64_t>::max() / W) throw core::ValueError("mask volume is too big");
  return nh * W;
}

// Bit k of the frame at byte k/8, position 7 - k%8; trailing bits stay 0.
template <typename Flag>
core::Bytes pack_frame(const Flag* flags, std::int64_t count) {
  // Rounding up gives a partly filled last byte its place: 10 flags take 2 bytes. Flag 10 of a
  // longer frame goes to byte 1 with mask 0x80 >> 2 = 0x20.
  core::Bytes packed(static_cast<std::size_t>((count + 7) / 8), 0);
  for (std::int64_t k = 0; k < count; ++k) {
    if (flags[k]) packed[static_cast<std::size_t>(k >> 3)] |= static_cast<std::uint8_t>(0x80u >> (k & 7));
  }
  return packed;
}

}  // namespace

core::Bytes encode_mask_section(std::span<const bool> nodata, std::int64_t N, std::int64_t H, std::int64_t W,
                                bool static_mask) {
  // The volume is checked against the flag count first, because the frame pointers below are
  // computed from N, H and W alone and would run past the span if it were shorter.
  const std::int64_t total = checked_volume(N, H, W);
  if (static_cast<std::int64_t>(nodata.size()) != total) {
    throw core::ValueError(fmt::format("mask holds {} flags, expected {} for {} x {} x {}", nodata.size(), total,
                                       N, H, W));
  }
  const std::int64_t frame = H * W;
  std::vector<std::uint8_t> static_frame;
  std::int64_t stored = N;
  if (static_mask) {
    // A pixel is stored as no data only when it has no data in every frame.
    static_frame.assign(static_cast<std::size_t>(frame), 1);
    // The frame starts as all ones and is ANDed with each time step, so one valid observation
    // clears the pixel for good. Flags 1, 1, 0 over three steps store 0, flags 1, 1, 1 store 1.
    for (std::int64_t t = 0; t < N; ++t) {
      const bool* f = nodata.data() + t * frame;
      for (std::int64_t k = 0; k < frame; ++k) static_frame[static_cast<std::size_t>(k)] &= f[k] ? 1 : 0;
    }
    stored = 1;
  }

  core::Bytes out;
  // The header takes 13 bytes: the kind (0 static, 1 dynamic), then stored frames, height and
  // width as little-endian int32. The frame count is the stored one, so it is 1 for a static mask
  // whatever N is.
  core::store_le<std::uint8_t>(out, static_mask ? 0 : 1);
  core::store_le<std::int32_t>(out, static_cast<std::int32_t>(stored));
  core::store_le<std::int32_t>(out, static_cast<std::int32_t>(H));
  core::store_le<std::int32_t>(out, static_cast<std::int32_t>(W));
  ZstdFrameWriter zstd(3);
  for (std::int64_t f = 0; f < stored; ++f) {
    const core::Bytes packed =
        static_mask ? pack_frame(static_frame.data(), frame) : pack_frame(nodata.data() + f * frame, frame);
    const core::Bytes z = zstd.compress(packed);
    // Each compressed frame is preceded by its own byte length, which lets a reader step from
    // frame to frame without decompressing the ones before.
    core::store_le<std::uint32_t>(out, static_cast<std::uint32_t>(z.size()));
    core::append(out, z);
  }
  return out;
}

core::Bytes build_mask_section(const std::string& mask_mode, const MaskSectionInput& input, std::int64_t N,
                               std::int64_t H, std::int64_t W) {
  // `cpu_mask` decides whether there is a mask at all: without it the section is empty even when a
  // native pixel mask was handed in.
  if (mask_mode == "no" || !input.cpu_mask) {
    std::cout << " -> Mask (Real): None\n";
    return {};
  }
  const std::int64_t total = checked_volume(N, H, W);
  // bool storage (not vector<bool>) so the volume can be handed on as a span.
  std::unique_ptr<bool[]> nodata(new bool[static_cast<std::size_t>(std::max<std::int64_t>(total, 1))]);
  // The per-pixel flags win over the block flags because they still tell apart pixels that share a
  // block. Both sources mark valid pixels, so each copy inverts the flag to get no data.
  if (input.native_pixel_mask) {
    const auto& valid = *input.native_pixel_mask;
    if (static_cast<std::int64_t>(valid.size()) != total) {
      throw core::ValueError(fmt::format("pixel mask holds {} flags, expected {}", valid.size(), total));
    }
    for (std::int64_t i = 0; i < total; ++i) nodata[i] = !valid[static_cast<std::size_t>(i)];
  } else {
    const auto& valid = *input.cpu_mask;
    const auto [bh, bw] = input.block_size;
    if (bh == 1 && bw == 1) {
      if (static_cast<std::int64_t>(valid.size()) != total) {
        throw core::ValueError(fmt::format("mask holds {} flags, expected {}", valid.size(), total));
      }
      for (std::int64_t i = 0; i < total; ++i) nodata[i] = !valid[static_cast<std::size_t>(i)];
    } else {
      if (bh < 1 || bw < 1) throw core::ValueError(fmt::format("invalid block size [{}, {}]", bh, bw));
      // Rounded up, so a partly covered block at the lower or right edge has a flag of its own. H
      // = 10 with bh = 4 gives 3 block rows.
      const std::int64_t hb = (H + bh - 1) / bh;
      const std::int64_t wb = (W + bw - 1) / bw;
      if (static_cast<std::int64_t>(valid.size()) != N * hb * wb) {
        throw core::ValueError(
            fmt::format("block mask holds {} flags, expected {}", valid.size(), N * hb * wb));
      }
      // Every block flag covers its bh x bw pixels; pixels past H x W drop out.
      for (std::int64_t t = 0; t < N; ++t) {
        for (std::int64_t y = 0; y < H; ++y) {
          // Start of the flag row that covers pixel row y of frame t. With hb = 3, wb = 2 and 4 x
          // 4 blocks, t = 1 and y = 5 give (3 + 1) * 2 = 8, and x = 6 then reads flag 8 + 1 = 9.
          const std::int64_t row = (t * hb + y / bh) * wb;
          for (std::int64_t x = 0; x < W; ++x) {
            nodata[(t * H + y) * W + x] = !valid[static_cast<std::size_t>(row + x / bw)];
          }
        }
      }
    }
  }
  const bool static_mask = mask_mode == "static";
  std::cout << (static_mask ? " -> Mask (Real): Static\n" : " -> Mask (Real): Dynamic\n");
  core::Bytes out = encode_mask_section(std::span<const bool>(nodata.get(), static_cast<std::size_t>(total)), N, H,
                                        W, static_mask);
  std::cout << fmt::format(" -> Mask Packed: {} MB ({} frames)\n",
                           core::megabytes(static_cast<double>(out.size()), 2), static_mask ? 1 : N)
            << std::flush;
  return out;
}

}  // namespace qorv::encoder
