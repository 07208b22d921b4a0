// Byte strings and little-endian field access. Every read checks bounds, so
// parsers of untrusted blobs cannot index outside their buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/errors.hpp"

namespace qorv::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <typename T>
T load_le(ByteView buf, std::size_t offset) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (offset > buf.size() || buf.size() - offset < sizeof(T)) {
    throw ValueError("truncated data: need " + std::to_string(sizeof(T)) + " bytes at offset " +
                     std::to_string(offset) + " of " + std::to_string(buf.size()));
  }
  T v;
  std::memcpy(&v, buf.data() + offset, sizeof(T));
  return v;  // this code base targets little-endian hosts only
}

template <typename T>
void store_le(Bytes& out, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  // resize + memcpy: GCC 12 misreads a small range insert as an overflow.
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

inline void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// A bounded sub-span; throws ValueError when [offset, offset+len) leaves `buf`.
inline ByteView slice(ByteView buf, std::size_t offset, std::size_t len) {
  if (offset > buf.size() || buf.size() - offset < len) {
    throw ValueError("truncated data: need " + std::to_string(len) + " bytes at offset " +
                     std::to_string(offset) + " of " + std::to_string(buf.size()));
  }
  return buf.subspan(offset, len);
}

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

}  // namespace qorv::core
