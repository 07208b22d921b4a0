// Case folding without a Unicode library among the dependencies: the C
// library's lower-case mapping under the built-in "C.UTF-8" locale, plus
// the full foldings that differ from lower-casing for the letters path
// names meet (sharp s, final sigma, long s and the Latin ligatures).
#include "qorv/dataset/collection/case_fold.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace qorv::dataset {

namespace {

locale_t utf8_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one code point at `i`; returns false (and advances one byte) on
// invalid input.
bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return false;
  }
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b >> 6) != 0x2) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return true;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

const char* full_fold(char32_t cp) {
  switch (cp) {
    case 0x00DF: case 0x1E9E: return "ss";
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB05: case 0xFB06: return "st";
    default: return nullptr;
  }
}

}  // namespace

std::string case_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    const std::size_t start = i;
    char32_t cp = 0;
    if (!decode(text, i, cp)) {
      out += text[start];
      continue;
    }
    if (const char* f = full_fold(cp)) {
      out += f;
      continue;
    }
    if (cp == 0x03C2) cp = 0x03C3;       // final sigma folds to sigma
    else if (cp == 0x017F) cp = 's';     // long s
    else if (utf8_locale() != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_locale()));
    }
    encode(cp, out);
  }
  return out;
}

}  // namespace qorv::dataset
