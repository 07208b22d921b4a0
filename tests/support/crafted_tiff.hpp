// A tiny hand-made TIFF whose header claims any pixel size: a few hundred
// bytes that say width x height of one 8-bit band in one strip, for the
// tests that inputs are bounded by what they claim before anything is
// planned or allocated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qorv::test {

inline void write_claimed_size_tiff(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  std::string b;
  auto u16 = [&](std::uint16_t v) { b.push_back(static_cast<char>(v & 0xff)), b.push_back(static_cast<char>(v >> 8)); };
  auto u32 = [&](std::uint32_t v) { u16(static_cast<std::uint16_t>(v & 0xffff)), u16(static_cast<std::uint16_t>(v >> 16)); };
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    u16(tag), u16(type), u32(1);
    if (type == 3) {
      u16(static_cast<std::uint16_t>(value)), u16(0);
    } else {
      u32(value);
    }
  };
  constexpr std::uint16_t kShort = 3, kLong = 4;
  constexpr std::uint32_t kEntries = 9, kData = 8 + 2 + kEntries * 12 + 4;
  b += "II";
  u16(42), u32(8), u16(kEntries);
  entry(256, kLong, width);    // ImageWidth
  entry(257, kLong, height);   // ImageLength
  entry(258, kShort, 8);       // BitsPerSample
  entry(259, kShort, 1);       // no compression
  entry(262, kShort, 1);       // black is zero
  entry(273, kLong, kData);    // StripOffsets
  entry(277, kShort, 1);       // SamplesPerPixel
  entry(278, kLong, height);   // RowsPerStrip
  entry(279, kLong, 1);        // StripByteCounts
  u32(0);
  b.push_back('\0');
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << b;
}

}  // namespace qorv::test
