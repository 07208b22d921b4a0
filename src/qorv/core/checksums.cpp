// CRC-64 through liblzma.
#include "qorv/core/checksums.hpp"

#include <algorithm>
#include <vector>

#include <lzma.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"

namespace qorv::core {

Crc64& Crc64::add(const void* data, std::size_t size) {
  // The running value is passed back in as the start, so adding "ab" and then "c" equals adding
  // "abc". An empty piece changes nothing, and its pointer is not used.
  if (size > 0) crc_ = lzma_crc64(static_cast<const std::uint8_t*>(data), size, crc_);
  return *this;
}

std::string Crc64::hex() const { return fmt::format("{:016x}", crc_); }

std::string crc64_hex(const void* data, std::size_t size) { return Crc64().add(data, size).hex(); }

std::string file_crc64_hex(const std::filesystem::path& path, std::size_t offset, std::size_t size) {
  InputStream in(path);
  in.seekg(static_cast<std::streamoff>(offset));
  // At most 1 MiB is held at a time; a size of 0 gives an empty block and the loop does not run.
  std::vector<char> block(std::min<std::size_t>(size, std::size_t{1} << 20));
  Crc64 crc;
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(block.size(), size - done);
    in.read(block.data(), static_cast<std::streamsize>(n));
    // A file that ends early fails the read, so a checksum of fewer bytes than asked for is never
    // returned.
    if (!in) throw OSError(fmt::format("{}: read failed", path.string()));
    crc.add(block.data(), n);
    done += n;
  }
  return crc.hex();
}

}  // namespace qorv::core
