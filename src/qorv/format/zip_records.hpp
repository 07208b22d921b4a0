// Record layout constants and small I/O helpers shared by the ZIP reader and
// writer.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>
#include <zlib.h>

#include "qorv/core/bytes.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/format/os_error.hpp"

namespace qorv::format::detail::zip {

// Stored little-endian, so 0x04034b50 lands in the file as the bytes 50 4B 03 04, which begin with
// "PK".
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEnd64LocatorSize = 20;
// Doubles as the marker for "the real value is in the ZIP64 record", so a value exactly equal to
// it needs ZIP64 too; hence the >= tests in the writer.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint64_t kMax16 = 0xFFFFu;
constexpr std::size_t kIoBlock = std::size_t{1} << 20;

// Start with crc 0; passing an earlier result continues it over the next block.
inline std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(crc, p, n));
}

template <typename T>
T get(core::ByteView b, std::size_t off) {
  return core::load_le<T>(b, off);
}

[[noreturn]] inline void bad_zip(const std::string& message) { throw core::BadZipFile(message); }

// One write() may take fewer bytes than asked, so the loop goes on from where it stopped. If it
// throws, some bytes may already be in the file; path serves only the error.
inline void write_all(int fd, const std::uint8_t* p, std::size_t n, const std::filesystem::path& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace qorv::format::detail::zip
