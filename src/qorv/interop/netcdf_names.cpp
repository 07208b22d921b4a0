// NetCDF variable names.
#include "qorv/interop/netcdf_names.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv/core/pyformat.hpp"

namespace qorv::interop {

namespace {

// Plain char may be signed, in which case a byte such as 0xC3 would be negative and pass the ASCII
// test in utf8_length.
unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the UTF-8 sequence at `i` (1 for ASCII), or 0 when the
// bytes there are no character: a stray continuation byte, a cut or
// overlong sequence, a surrogate, a code point past U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const unsigned char c = byte_at(s, i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // never indexes past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char d = byte_at(s, i + k);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Indexed by n, the least code point that needs that many bytes: C0 AF decodes to 0x2F, below
  // 0x80, so it is refused as overlong.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Whether an ASCII character may stand at a name's start, or after it.
bool takes_first(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool takes_later(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '/'; }

}  // namespace

std::optional<std::string> netcdf_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > kNetcdfMaxName) {
    return fmt::format("it is {} bytes long, past the {} a NetCDF name holds", name.size(), kNetcdfMaxName);
  }
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = utf8_length(name, i);
    if (n == 0) return fmt::format("byte {} of it is no UTF-8 text", i + 1);
    const unsigned char c = byte_at(name, i);
    // Tested ahead of takes_later, which also refuses '/' and would have it reported as a control
    // character.
    if (n == 1 && c == '/') return "it holds '/'";
    if (n == 1 && !takes_later(c)) return fmt::format("it holds the control character {:#04x}", c);
    if (n == 1 && i == 0 && !takes_first(c)) {
      return fmt::format("it starts with {}, where a name takes a letter, a digit or '_'",
                         core::repr_str(name.substr(0, 1)));
    }
    i += n;
  }
  if (name.back() == ' ') return "it ends with a blank";
  return std::nullopt;
}

std::string netcdf_writable_name(std::string_view name, std::size_t max_bytes) {
  max_bytes = std::min(max_bytes, kNetcdfMaxName);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = utf8_length(name, i);
    // A malformed byte has length 0 but is stepped over as one byte, or the loop would never
    // advance.
    const std::size_t taken = std::max<std::size_t>(n, 1);
    if (out.size() + (n == 0 ? 1 : n) > max_bytes) break;
    const unsigned char c = byte_at(name, i);
    // Each pass appends at least one byte, so an empty `out` means the name's first character.
    const bool kept = n > 1 || (n == 1 && (out.empty() ? takes_first(c) : takes_later(c)));
    if (kept) {
      out.append(name.substr(i, n));
    } else {
      out += '_';
    }
    i += taken;
  }
  // Done after the cut, which can itself leave a blank last: "ab cd" cut to 3 bytes is "ab ",
  // stored as "ab_". Replacing the blank keeps the length within max_bytes.
  if (!out.empty() && out.back() == ' ') out.back() = '_';
  return out;
}

}  // namespace qorv::interop
