/*
 * Turns doubles, integers, texts, lists and JSON values into Python-style text, and rounds reals
 * half to even. Reals printed by repr go through float_repr, which lays out the shortest digits
 * itself; float_text rounds first and then uses it too. Texts go through append_escaped, which
 * repr_str calls with a quote and escaped_text without one. The prefix functions sit on top and
 * bound the length, mostly through shown_prefix, which picks the cut and leaves the form to a
 * callback. Nothing here keeps state between calls.
 */
#include "qorv/core/pyformat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qorv::core {

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form "d.ddde[+-]XX", then laid
  // out the way Python's repr does.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent always carries a sign, and atoi accepts the plus as well as the minus: "+03"
  // reads as 3. The copy into a string gives atoi the terminating null that the view lacks.
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    // 0.00195 has digits "195" and exponent -3, so two zeros go between "0." and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The integer part takes exp + 1 digits. 1234.5 splits after four of them, while 100.0 has
    // only the digit "1" and is padded to "100" before ".0" marks it as a real.
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

std::string float_text(double x) {
  if (!std::isfinite(x)) return float_repr(x);
  // 15 digits of the largest doubles round past the largest double.
  const double rounded = std::strtod(fmt::format("{:.15g}", x).c_str(), nullptr);
  // When the rounded text reads back as infinity, x is printed unrounded, so a finite value never
  // shows as "inf".
  return float_repr(std::isfinite(rounded) ? rounded : x);
}

std::string json_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return float_repr(x);
}

namespace {

// Python's str.isprintable() for one code point, close enough for the texts
// this system shows: controls, surrogates, separators and unassigned planes
// are escaped; every other character is printed as itself.
bool printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD) return false;                         // soft hyphen (Cf)
  if (cp >= 0x2028 && cp <= 0x202E) return false;       // line/para separators, bidi
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;       // private use
  if (cp == 0x2000 || (cp > 0x2000 && cp <= 0x200A) || cp == 0x3000 || cp == 0xA0 || cp == 0x1680 ||
      cp == 0x202F || cp == 0x205F) {
    return false;                                        // spaces other than ' '
  }
  if (cp >= 0xF0000) return false;
  return true;
}

// `show` of `s`, or of at most its first `max_bytes` bytes followed by
// "... (N bytes)" when it is longer.
template <typename Show>
std::string shown_prefix(std::string_view s, std::size_t max_bytes, Show show) {
  if (s.size() <= max_bytes) return show(s);
  // s[cut] is the first byte left out. If it continues a character, the cut moves back to that
  // character's lead byte, so the kept part may be up to three bytes shorter than max_bytes for
  // valid UTF-8.
  std::size_t cut = max_bytes;
  // Back up over continuation bytes so a character is not split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // The limit counts bytes of s before `show` runs, so escapes, quotes and the size note can make
  // the result longer than max_bytes. The note gives the full size, not the size left out.
  return show(s.substr(0, cut)) + fmt::format("... ({} bytes)", s.size());
}

}  // namespace

std::string repr_prefix(std::string_view s, std::size_t max_bytes) {
  return shown_prefix(s, max_bytes, [](std::string_view t) { return repr_str(t); });
}

std::string repr_list_prefix(const std::vector<std::string>& items, std::string_view noun, std::size_t max_bytes) {
  std::string whole = repr(items);
  if (whole.size() <= max_bytes) return whole;
  std::string out = "[";
  std::size_t shown = 0;
  for (const std::string& item : items) {
    const std::string r = repr_prefix(item);
    // The first name is added whatever its length, so the list is never cut to nothing. The 2
    // stands for the ", " separator; the closing note is not counted against the limit.
    if (shown > 0 && out.size() + 2 + r.size() > max_bytes) break;
    if (shown > 0) out += ", ";
    out += r;
    ++shown;
  }
  // Every name can fit here even though the whole list did not, because each one was cut on its
  // own: a single 300-byte name ends with its size note and a plain "]".
  if (shown == items.size()) return out + "]";
  return out + fmt::format(", ...] ({} {})", items.size(), noun);
}

std::string text_prefix(std::string_view s, std::size_t max_bytes) {
  return shown_prefix(s, max_bytes, [](std::string_view t) { return escaped_text(t); });
}

std::string dumps_prefix(const Json& v, std::size_t max_bytes) {
  return shown_prefix(dumps(v), max_bytes, [](std::string_view t) { return std::string(t); });
}

// A string is cut before it is quoted, so its closing quote survives. Other values are cut after
// repr, so a long list can lose its closing bracket.
std::string detail::repr_json_prefix(const Json& v, std::size_t max_bytes) {
  if (v.is_string()) return repr_prefix(v.get_ref<const std::string&>(), max_bytes);
  return shown_prefix(repr(v), max_bytes, [](std::string_view t) { return std::string(t); });
}

namespace {

// `s` written into `out` with every character that is not printable
// escaped as Python's repr escapes it, "\\t", "\\n", "\\r" and "\\x1b"
// alike. Inside quotes (`quote` not 0) the quote and the backslash are
// escaped too, and a byte that is no UTF-8 shows as a lone surrogate, as
// Python's surrogateescape decoding would; bare, such a byte is "\\xNN".
void append_escaped(std::string& out, std::string_view s, char quote) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    bool stray = false;
    if (c >= 0x80) {
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      // The last continuation byte must lie inside the text, so a character truncated at the end
      // counts as stray instead of being read past the end.
      bool ok = extra > 0 && i + static_cast<std::size_t>(extra) < s.size();
      // The mask keeps the payload bits of the lead byte: 0x1F for two-byte characters, 0x0F for
      // three, 0x07 for four.
      std::uint32_t acc = c & (0x3F >> extra);
      for (int k = 1; ok && k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        acc = (acc << 6) | (cc & 0x3F);
      }
      if (ok) {
        cp = acc;
        len = static_cast<std::size_t>(extra) + 1;
      } else {
        cp = 0xDC00 + c;
        stray = true;
      }
    }
    // The order of this chain matters: quote and backslash are printable and must be caught before
    // the final branch, and a bare stray byte before printable would turn it into a surrogate
    // escape.
    if (quote != 0 && cp == '\\') out += "\\\\";
    else if (quote != 0 && cp == static_cast<unsigned char>(quote)) { out += '\\'; out += quote; }
    else if (cp == '\t') out += "\\t";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (stray && quote == 0) out += fmt::format("\\x{:02x}", c);
    else if (!printable(cp)) {
      if (cp < 0x100) out += fmt::format("\\x{:02x}", cp);
      else if (cp < 0x10000) out += fmt::format("\\u{:04x}", cp);
      else out += fmt::format("\\U{:08x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

// Single quotes are the default. Double quotes are used only when the text has a single quote and
// no double one; with both present, the single quotes inside are escaped.
std::string repr_str(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  append_escaped(out, s, quote);
  out += quote;
  return out;
}

std::string escaped_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, 0);
  return out;
}

// Lists and objects recurse, so nested texts are quoted and escaped at every depth, object keys
// included.
std::string repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return float_repr(v.get<double>());
    case Json::value_t::string: return repr_str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_str(key) + ": " + repr(item);
      }
      return out + "}";
    }
    default: return "b''";
  }
}

std::string repr(std::int64_t v) { return std::to_string(v); }
std::string repr(double v) { return float_repr(v); }
std::string repr(bool v) { return v ? "True" : "False"; }
std::string repr(std::string_view v) { return repr_str(v); }

namespace {
template <typename T, typename F>
std::string list_repr(const std::vector<T>& v, F item) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += item(v[i]);
  }
  return out + "]";
}
}  // namespace

std::string repr(const std::vector<std::string>& v) {
  return list_repr(v, [](const std::string& s) { return repr_str(s); });
}
std::string repr(const std::vector<std::int64_t>& v) {
  return list_repr(v, [](std::int64_t x) { return std::to_string(x); });
}
std::string repr(const std::vector<double>& v) {
  return list_repr(v, [](double x) { return float_repr(x); });
}

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", x, decimals);
}

std::string fixed_text(double x, int decimals) {
  if (std::isfinite(x) && std::fabs(x) >= 1e16) return float_text(x);
  return fixed(x, decimals);
}

std::string fixed_or_significant(double x, int decimals) {
  // With 4 decimals, 3e-09 is below 0.0001 and prints as "3e-09". NaN fails the comparison and
  // infinity exceeds the bound, so both reach fixed through fixed_text.
  if (x != 0.0 && std::fabs(x) < std::pow(10.0, -decimals)) return fmt::format("{:.{}g}", x, std::max(decimals, 1));
  return fixed_text(x, decimals);
}

namespace {
// Expects digits only. A comma goes in wherever the number of digits still to come is a multiple
// of three: for "1234567", before indexes 1 and 4.
std::string group_digits(std::string_view digits) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}
}  // namespace

std::string group_thousands(std::int64_t v) {
  std::string s = std::to_string(v);
  // The minus is removed first because it would count as a digit: "-123456" would group as
  // "-,123,456". Cutting it from the text, rather than negating v, also works for the smallest
  // int64.
  if (v < 0) return "-" + group_digits(std::string_view(s).substr(1));
  return group_digits(s);
}

std::string group_thousands(double v, int decimals) {
  std::string s = fixed(std::fabs(v), decimals);
  if (!std::isfinite(v)) return fixed(v, decimals);
  const auto dot = s.find('.');
  // Only the part before the dot is grouped: 1234567.891 with 2 decimals gives "1,234,567" and
  // then ".89". With 0 decimals there is no dot, and the npos length takes the whole text.
  std::string out = group_digits(std::string_view(s).substr(0, dot));
  if (dot != std::string::npos) out += s.substr(dot);
  return (std::signbit(v) && v != 0.0 ? "-" : "") + out;
}

double round_half_even(double x) { return std::nearbyint(x); }  // default mode: to nearest even

// 0.125 to 2 digits is an exact tie and gives 0.12; 2.675 is stored slightly below its decimal
// form and gives 2.67.
double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x) || ndigits > 300) return x;
  // Python rounds the exact binary value correctly: format with the needed
  // digits (correctly rounded, ties to even on exact decimal ties) and read back.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
  // A text too long for buf, such as 1e300 with 300 decimals, returns x unchanged.
  if (ec != std::errc()) return x;
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

}  // namespace qorv::core
