// The one measure of whether values read now are the values read before:
// the CRC-64 (ECMA-182, as xz computes it) of their bytes, written as 16
// lower-case hexadecimal digits. What a writer keeps from an earlier run
// (an array folder's frame, a staged chunk of a tiled encoding) is reused
// only when the values it was made from give the same checksum now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qorv::core {

// A checksum built from several pieces, in order.
class Crc64 {
 public:
  Crc64& add(const void* data, std::size_t size);
  Crc64& add(std::string_view text) { return add(text.data(), text.size()); }
  std::string hex() const;

 private:
  std::uint64_t crc_ = 0;
};

// The checksum of one byte string.
std::string crc64_hex(const void* data, std::size_t size);

// The checksum of `size` bytes of a file from `offset`, read in blocks
// (memory stays small whatever the size); OSError when the file holds fewer
// bytes.
std::string file_crc64_hex(const std::filesystem::path& path, std::size_t offset, std::size_t size);

}  // namespace qorv::core
