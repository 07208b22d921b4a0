// Tiny hand-made TIFFs: one whose header claims any pixel size (a few
// hundred bytes that say width x height of one 8-bit band in one strip),
// for the tests that inputs are bounded by what they claim before anything
// is planned or allocated; and a GeoTIFF whose own keys carry any reference
// system text in their citation, as GDAL reads an ESRI one.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A `side` x `side` GeoTIFF of one 8-bit band of ones, one-unit pixels
// from (10, 50), whose projection's citation key is "ESRI PE String = " and
// `wkt`: GDAL reads the file's reference system from that text.
inline void write_citation_tiff(const std::filesystem::path& path, const std::string& wkt, std::uint32_t side = 8) {
  std::string b;
  auto u16 = [&](std::uint16_t v) { b.push_back(static_cast<char>(v & 0xff)), b.push_back(static_cast<char>(v >> 8)); };
  auto u32 = [&](std::uint32_t v) { u16(static_cast<std::uint16_t>(v & 0xffff)), u16(static_cast<std::uint16_t>(v >> 16)); };
  auto f64 = [&](double v) {
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    u32(static_cast<std::uint32_t>(bits & 0xffffffffu)), u32(static_cast<std::uint32_t>(bits >> 32));
  };
  const std::string ascii = "ESRI PE String = " + wkt + "|";
  constexpr std::uint16_t kShort = 3, kLong = 4, kAscii = 2, kDouble = 12;
  constexpr std::uint32_t kEntries = 13;
  // After the directory: the pixels, the scale, the tie point, the keys and
  // the text.
  const std::uint32_t pixels = 8 + 2 + kEntries * 12 + 4, scale = pixels + side * side, tie = scale + 3 * 8,
                      keys = tie + 6 * 8, text = keys + 16 * 2;
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag), u16(type), u32(count);
    if (type == kShort && count == 1) {
      u16(static_cast<std::uint16_t>(value)), u16(0);
    } else {
      u32(value);
    }
  };
  b += "II";
  u16(42), u32(8), u16(kEntries);
  entry(256, kLong, 1, side);                                      // ImageWidth
  entry(257, kLong, 1, side);                                      // ImageLength
  entry(258, kShort, 1, 8);                                        // BitsPerSample
  entry(259, kShort, 1, 1);                                        // no compression
  entry(262, kShort, 1, 1);                                        // black is zero
  entry(273, kLong, 1, pixels);                                    // StripOffsets
  entry(277, kShort, 1, 1);                                        // SamplesPerPixel
  entry(278, kLong, 1, side);                                      // RowsPerStrip
  entry(279, kLong, 1, side * side);                               // StripByteCounts
  entry(33550, kDouble, 3, scale);                                 // ModelPixelScale
  entry(33922, kDouble, 6, tie);                                   // ModelTiepoint
  entry(34735, kShort, 16, keys);                                  // GeoKeyDirectory
  entry(34737, kAscii, static_cast<std::uint32_t>(ascii.size() + 1), text);  // GeoAsciiParams
  u32(0);
  b.append(side * side, '\1');
  for (double v : {1.0, 1.0, 0.0}) f64(v);
  for (double v : {0.0, 0.0, 0.0, 10.0, 50.0, 0.0}) f64(v);
  // Version 1.1.0, three keys: a model of the user's own, pixels as areas,
  // the projection's citation (where GDAL writes an ESRI text).
  for (std::uint16_t v : {1, 1, 0, 3, 1024, 0, 1, 32767, 1025, 0, 1, 1, 3073, 34737}) u16(v);
  u16(static_cast<std::uint16_t>(ascii.size())), u16(0);
  b += ascii;
  b.push_back('\0');
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << b;
}

}  // namespace qorv::test
