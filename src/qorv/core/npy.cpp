/*
 * Turns little-endian, C-ordered array bytes into .npy files and back. Writing checks the byte
 * count against the shape, then puts the data behind a padded version 1.0 header. Both reading
 * paths end in parse_header, which validates the header text and reports where the data starts;
 * decode_npy then copies the elements, while read_npy_header stops there. The type string settled
 * during parsing is what the float32 conversion later matches exactly.
 */
#include "qorv/core/npy.hpp"

#include <regex>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"

namespace qorv::core {

namespace {

// Limit on the header text in bytes, checked before that text is copied and searched.
constexpr std::size_t kMaxHeader = 1 << 20;

// Doubles as the validator of type strings: callers may discard the size and rely on the throw.
// Big-endian ">f4" fails on its first character, "<f16" on its size.
std::size_t descr_size(const std::string& d) {
  if (d.size() < 3 || (d[0] != '<' && d[0] != '|' && d[0] != '=')) {
    throw ValueError("unsupported npy dtype: " + d);
  }
  const char kind = d[1];
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') throw ValueError("unsupported npy dtype: " + d);
  // atoi gives 0 when no digit follows the kind, which the next test refuses.
  const int n = std::atoi(d.c_str() + 2);
  if (n != 1 && n != 2 && n != 4 && n != 8) throw ValueError("unsupported npy dtype: " + d);
  return static_cast<std::size_t>(n);
}

std::string shape_tuple(const Shape& shape) { return shape_str(shape); }

// Sets *data_offset only on success.
NpyArray parse_header(ByteView file, std::size_t* data_offset) {
  if (file.size() < 10 || std::memcmp(file.data(), "\x93NUMPY", 6) != 0) throw ValueError("not a .npy file");
  const int major = file[6];
  std::size_t hlen = 0, start = 0;
  // Version 1 stores the header length in two bytes, so the text starts at 10; versions 2 and 3
  // use four bytes, so it starts at 12.
  if (major == 1) {
    hlen = load_le<std::uint16_t>(file, 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    hlen = load_le<std::uint32_t>(file, 8);
    start = 12;
  } else {
    throw ValueError("unsupported .npy version " + std::to_string(major));
  }
  if (hlen > kMaxHeader) throw ValueError(".npy header too large");
  const std::string header(as_text(slice(file, start, hlen)));
  static const std::regex descr_re(R"('descr'\s*:\s*'([^']*)')");
  static const std::regex order_re(R"('fortran_order'\s*:\s*(True|False))");
  static const std::regex shape_re(R"('shape'\s*:\s*\(([^)]*)\))");
  std::smatch m;
  NpyArray out;
  if (!std::regex_search(header, m, descr_re)) throw ValueError(".npy header has no descr (object arrays are not supported)");
  out.descr = m[1];
  if (out.descr.size() > 1 && out.descr[0] == '=') out.descr[0] = '<';
  // Runs after the '=' rewrite, so "=u1" becomes "<u1" and then "|u1", the spelling npy_descr and
  // npy_to_float32 compare with.
  if (out.descr == "<u1" || out.descr == "<i1" || out.descr == "<b1") out.descr[0] = '|';
  descr_size(out.descr);
  if (!std::regex_search(header, m, order_re)) throw ValueError(".npy header has no fortran_order");
  if (m[1] == "True") throw ValueError("Fortran-ordered .npy arrays are not supported");
  if (!std::regex_search(header, m, shape_re)) throw ValueError(".npy header has no shape");
  const std::string dims = m[1];
  std::size_t pos = 0;
  // "3, 4" yields 3 then 4, and "5," yields just 5. Empty text leaves no dimensions, a scalar of
  // size 1. A minus sign is no digit, so "-1" is malformed.
  while (pos < dims.size()) {
    while (pos < dims.size() && (dims[pos] == ' ' || dims[pos] == ',')) ++pos;
    if (pos >= dims.size()) break;
    std::size_t end = pos;
    while (end < dims.size() && std::isdigit(static_cast<unsigned char>(dims[end]))) ++end;
    if (end == pos) throw ValueError(".npy header has a malformed shape");
    out.shape.push_back(std::stoll(dims.substr(pos, end - pos)));
    pos = end;
  }
  *data_offset = start + hlen;
  return out;
}

}  // namespace

std::string shape_str(const Shape& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

std::size_t NpyArray::item_size() const { return descr_size(descr); }

Bytes encode_npy(const std::string& descr, const Shape& shape, ByteView data) {
  const auto expected = static_cast<std::size_t>(shape_size(shape)) * descr_size(descr);
  if (expected != data.size()) throw ValueError("npy data size does not match shape");
  Bytes out = npy_header(descr, shape);
  append(out, data);
  return out;
}

Bytes npy_header(const std::string& descr, const Shape& shape) {
  descr_size(descr);
  std::string header = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}", descr, shape_tuple(shape));
  // Pad with spaces so the data starts on a 64-byte boundary; end with "\n".
  const std::size_t total = 10 + header.size() + 1;
  // For "<f4" and (3, 4) the text is 59 characters, so total is 70 and 58 spaces bring the data to
  // byte 128. The outer % 64 adds nothing when total is already a multiple.
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  Bytes out = to_bytes("\x93NUMPY");
  out.push_back(1);
  out.push_back(0);
  store_le<std::uint16_t>(out, static_cast<std::uint16_t>(header.size()));
  append(out, as_bytes(header));
  return out;
}

NpyArray decode_npy(ByteView file) {
  std::size_t offset = 0;
  NpyArray out = parse_header(file, &offset);
  const auto n = static_cast<std::uint64_t>(shape_size(out.shape));
  const auto item = out.item_size();
  // Dividing the remaining bytes avoids overflow in n * item. Twelve 4-byte items with 47 bytes
  // left: 47 / 4 is 11, so it throws. Extra bytes after the array are ignored.
  if (n > (file.size() - offset) / item) throw ValueError(".npy data is shorter than its shape");
  const auto bytes = slice(file, offset, n * item);
  out.data.assign(bytes.begin(), bytes.end());
  return out;
}

NpyArray read_npy_header(const std::filesystem::path& path, std::size_t* data_offset) {
  InputStream in(path);
  Bytes head(12);
  in.read(reinterpret_cast<char*>(head.data()), 12);
  // Keeps only the bytes really read, so a short file fails the size tests below, hlen stays 0 and
  // parse_header rejects the empty buffer.
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t hlen = 0;
  if (head.size() >= 10 && head[6] == 1) hlen = load_le<std::uint16_t>(head, 8) + 10;
  else if (head.size() >= 12) hlen = load_le<std::uint32_t>(head, 8) + 12;
  // Here hlen includes the 10 or 12 bytes before the text, hence the extra 12; checked before the
  // buffer is allocated.
  if (hlen > kMaxHeader + 12) throw ValueError(".npy header too large");
  in.seekg(0);
  Bytes buf(hlen);
  in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(hlen));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return parse_header(buf, data_offset);
}

NpyArray load_npy(const std::filesystem::path& path) { return decode_npy(read_file(path)); }

void save_npy(const std::filesystem::path& path, const std::string& descr, const Shape& shape, ByteView data) {
  // Encoding comes first, so a size mismatch throws before write_file is called.
  write_file(path, encode_npy(descr, shape, data));
}

NdArray<float> npy_to_float32(const NpyArray& npy) {
  NdArray<float> out(npy.shape);
  const auto n = static_cast<std::size_t>(out.size());
  const auto* p = npy.data.data();
  // Only the tag's type matters. Values are cast without scaling: a "|u1" 255 becomes 255.0, and
  // integers beyond 24 bits may round, as 16777217 does to 16777216.
  auto conv = [&](auto tag) {
    using T = decltype(tag);
    for (std::size_t i = 0; i < n; ++i) {
      T v;
      // memcpy because the byte buffer promises no alignment for T.
      std::memcpy(&v, p + i * sizeof(T), sizeof(T));
      out.data()[i] = static_cast<float>(v);
    }
  };
  const std::string& d = npy.descr;
  if (d == "<f4") conv(float{});
  else if (d == "<f8") conv(double{});
  else if (d == "<f2") {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t b;
      std::memcpy(&b, p + i * 2, 2);
      out.data()[i] = f16_value(b);
    }
  } else if (d == "|u1" || d == "|b1") conv(std::uint8_t{});
  else if (d == "|i1") conv(std::int8_t{});
  else if (d == "<u2") conv(std::uint16_t{});
  else if (d == "<i2") conv(std::int16_t{});
  else if (d == "<u4") conv(std::uint32_t{});
  else if (d == "<i4") conv(std::int32_t{});
  else if (d == "<u8") conv(std::uint64_t{});
  else if (d == "<i8") conv(std::int64_t{});
  else throw ValueError("unsupported npy dtype: " + d);
  return out;
}

}  // namespace qorv::core
