// A plain, independent reading of the chunk section layouts for the tests:
// raw zstd and xz decoding plus the byte layout, written without the
// encoder's code so a test can check what a reader would recover.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <lzma.h>
#include <zstd.h>

#include "qorv/core/bytes.hpp"

namespace qorv::test {

// The output is sized from the content size held in the frame header, so a frame written without
// one is refused before any decoding.
inline core::Bytes zstd_decode(core::ByteView frame) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    throw std::runtime_error("zstd frame without content size");
  }
  core::Bytes out(size);
  const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != size) throw std::runtime_error("zstd decode failed");
  return out;
}

// `expected` only sizes the buffer. The 16 spare bytes let a stream that decodes to slightly more
// still finish, and the result is cut to its true length, so the caller's own size check sees the
// difference.
inline core::Bytes xz_decode(core::ByteView stream, std::size_t expected) {
  core::Bytes out(expected + 16);
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  const lzma_ret rc =
      lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos, stream.size(), out.data(), &out_pos,
                                out.size());
  // `in_pos` stops at the end of the xz stream, so bytes left over behind it count as a failure
  // too.
  if (rc != LZMA_OK || in_pos != stream.size()) throw std::runtime_error("xz decode failed");
  out.resize(out_pos);
  return out;
}

// The check type of an xz stream, from its stream header flags.
inline int xz_check_type(core::ByteView stream) { return stream.size() > 7 ? (stream[7] & 0x0F) : -1; }

// A cursor over a byte view. Both reads check the bounds before moving `pos`, so a read that
// throws leaves the position where it was.
struct Reader {
  core::ByteView buf;
  std::size_t pos = 0;
  template <typename T>
  T get() {
    T v;
    if (pos + sizeof(T) > buf.size()) throw std::runtime_error("read past the end");
    // Fields are packed without padding and may sit at odd addresses, hence a copy instead of a
    // cast. The bytes are taken in the host's order.
    std::memcpy(&v, buf.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  core::ByteView take(std::size_t n) {
    if (pos + n > buf.size()) throw std::runtime_error("read past the end");
    auto v = buf.subspan(pos, n);
    pos += n;
    return v;
  }
};

struct DecodedMask {
  int type = -1;
  std::int32_t frames = 0, height = 0, width = 0;
  std::vector<std::vector<bool>> nodata;  // per stored frame, H*W flags
  std::vector<core::Bytes> packed;
};

// A section is a type byte, three 32-bit sizes, then for each frame a 32-bit length and a zstd
// frame of that many bytes.
inline DecodedMask decode_mask(core::ByteView section) {
  DecodedMask m;
  Reader r{section};
  m.type = r.get<std::uint8_t>();
  m.frames = r.get<std::int32_t>();
  m.height = r.get<std::int32_t>();
  m.width = r.get<std::int32_t>();
  const std::size_t cells = static_cast<std::size_t>(m.height) * static_cast<std::size_t>(m.width);
  for (std::int32_t f = 0; f < m.frames; ++f) {
    const auto len = r.get<std::uint32_t>();
    core::Bytes packed = zstd_decode(r.take(len));
    // One bit per cell, rounded up to whole bytes: 3 x 3 cells need (9 + 7) / 8 = 2 bytes.
    if (packed.size() != (cells + 7) / 8) throw std::runtime_error("packed frame of the wrong size");
    std::vector<bool> bits(cells);
    // The first cell is the highest bit of its byte: cell 10 is in byte 1, shifted right by 7 - 2
    // = 5.
    for (std::size_t k = 0; k < cells; ++k) bits[k] = (packed[k / 8] >> (7 - k % 8)) & 1;
    m.nodata.push_back(std::move(bits));
    m.packed.push_back(std::move(packed));
  }
  if (r.pos != section.size()) throw std::runtime_error("trailing bytes after the mask frames");
  return m;
}

// `indices` and `values` run in parallel, one entry per correction over all frames. `check_types`
// gains an entry only for a frame that has a value stream, so its positions need not match frame
// numbers.
struct DecodedOutliers {
  bool has_outliers = false;
  std::int32_t T = 0, H = 0, W = 0, C = 0;
  std::vector<std::uint64_t> offsets;
  std::vector<float> frame_scales;
  std::vector<std::int64_t> indices;
  std::vector<double> values;  // decoded corrections
  std::vector<int> check_types;
};

// `dtype` "int8" or "int16"; `band_scales` empty for per-frame scaling.
inline DecodedOutliers decode_residuals(core::ByteView section, const std::string& dtype,
                                        const std::vector<double>& band_scales) {
  DecodedOutliers d;
  Reader r{section};
  const auto main_len = r.get<std::uint32_t>();
  // The main payload is stepped over, not decoded; its length is still held to the section's size.
  r.take(main_len);
  d.has_outliers = r.get<std::uint8_t>() == 1;
  if (!d.has_outliers) return d;
  d.T = r.get<std::int32_t>();
  d.H = r.get<std::int32_t>();
  d.W = r.get<std::int32_t>();
  d.C = r.get<std::int32_t>();
  const auto n_offsets = r.get<std::uint32_t>();
  for (std::uint32_t i = 0; i < n_offsets; ++i) d.offsets.push_back(r.get<std::uint64_t>());
  const core::ByteView area = section.subspan(r.pos);
  if (d.offsets.back() != area.size()) throw std::runtime_error("last offset is not the record area's length");
  const std::int64_t F = static_cast<std::int64_t>(d.H) * d.W * d.C;
  const std::size_t width = dtype == "int8" ? 1 : 2;
  for (std::int32_t f = 0; f < d.T; ++f) {
    // Offsets count from the start of the record area, and frame f ends where f + 1 begins, so T
    // frames need T + 1 offsets.
    Reader fr{area.subspan(d.offsets[f], d.offsets[f + 1] - d.offsets[f])};
    const float scale = fr.get<float>();
    d.frame_scales.push_back(scale);
    const auto plen = fr.get<std::uint32_t>();
    core::Bytes pos = plen ? zstd_decode(fr.take(plen)) : core::Bytes{};
    const auto n = fr.get<std::uint32_t>();
    const auto vlen = fr.get<std::uint32_t>();
    core::ByteView vstream = fr.take(vlen);
    core::Bytes vals = vlen ? xz_decode(vstream, n * width) : core::Bytes{};
    if (vlen) d.check_types.push_back(xz_check_type(vstream));
    // Each position takes 4 bytes and each value `width` bytes, so both streams must agree with
    // the one count n.
    if (pos.size() != n * 4 || vals.size() != n * width) throw std::runtime_error("frame record sizes disagree");
    std::int64_t local = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::int32_t delta;
      std::memcpy(&delta, pos.data() + 4 * i, 4);
      // Positions are stored as steps from the one before, starting at 0: steps 5, 3, 10 give 5,
      // 8, 18.
      local += delta;
      double q;
      if (width == 1) {
        q = static_cast<std::int8_t>(vals[i]);
      } else {
        std::int16_t v;
        std::memcpy(&v, vals.data() + 2 * i, 2);
        q = v;
      }
      // With H=2, W=3, C=2 a frame has 12 values, so position 5 of frame 1 becomes 17. Channels
      // vary fastest, so its band is 5 % 2 = 1.
      d.indices.push_back(f * F + local);
      d.values.push_back(band_scales.empty() ? q * static_cast<double>(scale) : q * band_scales[local % d.C]);
    }
  }
  return d;
}

}  // namespace qorv::test
