// ".npy" files (format 1.0 written; 1.0-3.0 read), C order only. Object
// arrays and Fortran order are refused; every header field is bounded before
// anything is allocated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "qorv/core/bytes.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/core/ndarray.hpp"

namespace qorv::core {

struct NpyArray {
  std::string descr;  // "<f4", "<f2", "<u2", "|u1", ...
  Shape shape;
  Bytes data;         // little-endian, C order
  std::size_t item_size() const;
};

// Element type descriptor of a C++ type ("<f4" for float, ...).
template <typename T>
constexpr const char* npy_descr();
template <> constexpr const char* npy_descr<float>() { return "<f4"; }
template <> constexpr const char* npy_descr<double>() { return "<f8"; }
template <> constexpr const char* npy_descr<float16>() { return "<f2"; }
template <> constexpr const char* npy_descr<std::uint8_t>() { return "|u1"; }
template <> constexpr const char* npy_descr<std::int8_t>() { return "|i1"; }
template <> constexpr const char* npy_descr<bool>() { return "|b1"; }
template <> constexpr const char* npy_descr<std::uint16_t>() { return "<u2"; }
template <> constexpr const char* npy_descr<std::int16_t>() { return "<i2"; }
template <> constexpr const char* npy_descr<std::uint32_t>() { return "<u4"; }
template <> constexpr const char* npy_descr<std::int32_t>() { return "<i4"; }
template <> constexpr const char* npy_descr<std::int64_t>() { return "<i8"; }
template <> constexpr const char* npy_descr<std::uint64_t>() { return "<u8"; }

Bytes encode_npy(const std::string& descr, const Shape& shape, ByteView data);
// The magic, version and header of a version 1.0 file; the data follows it
// on a 64-byte boundary.
Bytes npy_header(const std::string& descr, const Shape& shape);
NpyArray decode_npy(ByteView file);
// Reads only the header: descr, shape and the data offset.
NpyArray read_npy_header(const std::filesystem::path& path, std::size_t* data_offset);
NpyArray load_npy(const std::filesystem::path& path);
void save_npy(const std::filesystem::path& path, const std::string& descr, const Shape& shape, ByteView data);

template <typename T>
void save_npy(const std::filesystem::path& path, const NdArray<T>& a) {
  save_npy(path, npy_descr<T>(), a.shape(),
           ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size()) * sizeof(T)));
}

// The array as T; ValueError when the stored type is another.
template <typename T>
NdArray<T> npy_as(const NpyArray& npy) {
  if (npy.descr != npy_descr<T>()) {
    throw ValueError("npy dtype " + npy.descr + " does not match " + npy_descr<T>());
  }
  NdArray<T> out(npy.shape);
  std::memcpy(out.data(), npy.data.data(), npy.data.size());
  return out;
}

// The array converted to float32 whatever its numeric type.
NdArray<float> npy_to_float32(const NpyArray& npy);

}  // namespace qorv::core
