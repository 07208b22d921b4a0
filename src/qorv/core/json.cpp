/*
 * Writes and reads JSON text and converts JSON values by Python's rules. dumps walks a value
 * recursively and appends to one string, while loads runs a recursive-descent parser whose methods
 * share a single cursor into the text. The conversions switch on the stored type and send strings
 * through parse_py_int or parse_py_float, which return nullopt for text that is not a number, so
 * that the caller can word the error. Malformed text and unusable numbers raise ValueError,
 * unsuitable types raise TypeError, and a missing required member raises KeyError.
 */
#include "qorv/core/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

namespace qorv::core {

namespace {

// ---------------------------------------------------------------- writer

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  // Works on bytes. With ensure_ascii off, bytes from 0x80 up are copied as they are, without a
  // check that they form valid UTF-8.
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80 || !ensure_ascii) {
      out.push_back(static_cast<char>(c));
    } else {
      // Decode one UTF-8 sequence; invalid bytes are written as U+FFFD.
      std::uint32_t cp = 0xFFFD;
      // The lead byte gives the number of continuation bytes. A stray continuation byte (0x80 to
      // 0xBF) gets 0 and so keeps the replacement value.
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      // The whole sequence must lie inside the string; one cut off at the end is not read past the
      // end but replaced.
      if (extra > 0 && i + static_cast<std::size_t>(extra) < s.size()) {
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three continuation bytes.
        std::uint32_t acc = c & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
          const auto cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) { ok = false; break; }
          acc = (acc << 6) | (cc & 0x3F);
        }
        if (ok) {
          cp = acc;
          // Skips the continuation bytes; the loop's own ++i steps over the lead byte. After a
          // failed decode i stays put, so the following bytes are examined one by one.
          i += extra;
        }
      }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", cp);
      }
    }
  }
  out.push_back('"');
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  // An indent of 0 gives a line break with no spaces; the clamp keeps a negative indent from
  // turning into a huge unsigned count.
  out.append(static_cast<std::size_t>(std::max(indent, 0) * depth), ' ');
}

// Appends v to out. depth is the level of v itself: its members are indented one level deeper and
// its closing bracket returns to depth.
void write_value(std::string& out, const Json& v, const DumpOptions& o, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Kept apart from the signed case because values above the int64 maximum would come out
    // negative through it.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += json_float(v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
    case Json::value_t::array: {
      // An empty container stays on one line even when indenting is on.
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        // When indenting, the line break follows the comma directly, so the space is dropped to
        // avoid trailing blanks.
        if (!first) out += o.indent >= 0 ? "," : ", ";
        first = false;
        if (o.indent >= 0) newline(out, o.indent, depth + 1);
        write_value(out, item, o, depth + 1);
      }
      if (o.indent >= 0) newline(out, o.indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += o.indent >= 0 ? "," : ", ";
        first = false;
        if (o.indent >= 0) newline(out, o.indent, depth + 1);
        write_string(out, key, o.ensure_ascii);
        out += ": ";
        write_value(out, item, o, depth + 1);
      }
      if (o.indent >= 0) newline(out, o.indent, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary: throw TypeError("Object of type bytes is not JSON serializable");
    case Json::value_t::discarded: throw ValueError("discarded JSON value");
  }
}

// ---------------------------------------------------------------- reader

constexpr int kMaxDepth = 512;

// Recursive-descent parser for one document. Each parse method starts with pos_ on the first
// character of its construct and leaves it just past the last one; errors leave by exception, so
// no method returns a partial result.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json parse_document() {
    skip_ws();
    Json v = parse_value(0);
    skip_ws();
    // Only one value is allowed per text: "1 2" fails at the 2. This also catches the leftovers of
    // a number or word that stopped early, such as the x in "nullx".
    if (pos_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  // The position reported is pos_, so callers that have read past the offending character move
  // pos_ back first. Columns and the char offset count bytes, not characters, and the offset
  // starts at 0. The text is scanned from its start, a cost paid only on failure.
  [[noreturn]] void fail(std::string_view what) const {
    // Python's json reports line and column; one-based both.
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') { ++line; col = 1; } else { ++col; }
    }
    throw ValueError(fmt::format("{}: line {} column {} (char {})", what, line, col, pos_));
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Moves the cursor only on a full match, so after a false result another reading can be tried
  // from the same place.
  bool consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) { pos_ += word.size(); return true; }
    return false;
  }

  Json parse_value(int depth) {
    // Bounds the recursion, and with it the stack use, on deeply nested input. The outermost value
    // has depth 0, so depth 512 is still accepted and 513 is refused.
    if (depth > kMaxDepth) fail("Nesting too deep");
    if (pos_ >= s_.size()) fail("Expecting value");
    const char c = s_[pos_];
    switch (c) {
      case '{': return parse_object(depth);
      case '[': return parse_array(depth);
      case '"': return Json(parse_string());
      // A word that does not match breaks out of the switch to the common failure below, with pos_
      // still at its first letter.
      case 'n': if (consume("null")) return Json(nullptr); break;
      case 't': if (consume("true")) return Json(true); break;
      case 'f': if (consume("false")) return Json(false); break;
      case 'N': if (consume("NaN")) return Json(std::numeric_limits<double>::quiet_NaN()); break;
      case 'I': if (consume("Infinity")) return Json(std::numeric_limits<double>::infinity()); break;
      case '-':
        // Must be tried before parse_number, which accepts only a digit after the minus sign.
        if (consume("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
    }
    fail("Expecting value");
  }

  Json parse_object(int depth) {
    ++pos_;
    Json obj = Json::object();
    skip_ws();
    // The empty object is handled here, outside the loop, so that a closing brace after a comma is
    // refused: {"a":1,} fails because the loop demands another quoted key.
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return obj; }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes");
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      Json value = parse_value(depth + 1);
      // A repeated key keeps its first position and takes the last value.
      obj[key] = std::move(value);
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return obj; }
      fail("Expecting ',' delimiter");
    }
  }

  Json parse_array(int depth) {
    ++pos_;
    Json arr = Json::array();
    skip_ws();
    // As with objects, only an empty array may close at this point. In [1,] the loop calls
    // parse_value on the bracket, which fails with "Expecting value".
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return arr; }
    while (true) {
      skip_ws();
      arr.push_back(parse_value(depth + 1));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return arr; }
      fail("Expecting ',' delimiter");
    }
  }

  unsigned hex4() {
    // pos_ never exceeds the size, so the unsigned subtraction cannot wrap.
    if (s_.size() - pos_ < 4) fail("Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else { pos_ -= k + 1; fail("Invalid \\uXXXX escape"); }
    }
    return v;
  }

  // Expects a code point up to U+10FFFF that is not a surrogate; parse_string ensures both. U+00E9
  // takes the two-byte branch and becomes C3 A9.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Returns the decoded text, for values and object keys alike. Unescaped bytes from 0x80 up are
  // copied without a UTF-8 check; is_valid_utf8 is a separate test.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at");
      const char c = s_[pos_++];
      if (c == '"') return out;
      // The cast matters where char is signed: bytes of non-ASCII characters would be negative and
      // be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) { --pos_; fail("Invalid control character at"); }
      if (c != '\\') { out.push_back(c); continue; }
      if (pos_ >= s_.size()) fail("Unterminated string starting at");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            const unsigned lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape was no low surrogate, so it is given back, and the lone high
              // surrogate is refused below.
              pos_ = save;
            }
          }
          // A lone surrogate has no UTF-8 form; the text could not be
          // written back, so it is refused here.
          if (cp >= 0xD800 && cp < 0xE000) {
            // The escape is six characters long, so this puts the reported position on its
            // backslash.
            pos_ -= 6;
            fail("Invalid \\uXXXX escape: unpaired surrogate");
          }
          put_utf8(out, cp);
          break;
        }
        default: --pos_; fail("Invalid \\escape");
      }
    }
  }

  // First finds the end of the number by JSON's grammar, then converts just that token. A fraction
  // or exponent lacking digits is not taken into the token: "1." reads as 1 and leaves the point
  // for the caller to reject.
  Json parse_number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) fail("Expecting value");
    // A leading zero stands alone, so "012" yields 0 and the remaining "12" is refused by the
    // caller.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      pos_ = start;
      fail("Expecting value");
    }
    bool is_real = false;
    if (pos_ < s_.size() && s_[pos_] == '.' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
      is_real = true;
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // A separate cursor looks ahead, so that pos_ stays before the e when no digit follows.
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
        is_real = true;
        pos_ = p;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      }
    }
    const std::string_view tok = s_.substr(start, pos_ - start);
    if (!is_real) {
      // Tries int64, then uint64, then double. 9223372036854775807 is signed, 9223372036854775808
      // is unsigned, and 18446744073709551616 becomes a real. Negative numbers below the int64
      // range go straight to a real, because from_chars takes no minus sign for an unsigned type.
      std::int64_t iv = 0;
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), iv);
      if (ec == std::errc() && p == tok.data() + tok.size()) return Json(iv);
      std::uint64_t uv = 0;
      auto [p2, ec2] = std::from_chars(tok.data(), tok.data() + tok.size(), uv);
      if (ec2 == std::errc() && p2 == tok.data() + tok.size()) return Json(uv);
      // Beyond 64 bits: keep the nearest real.
    }
    double dv = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), dv);
    if (ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity, underflow as zero, as Python does.
      const bool neg = tok.front() == '-';
      bool big = false;
      const auto epos = tok.find_first_of("eE");
      if (epos != std::string_view::npos) big = tok[epos + 1] != '-';
      else big = true;
      dv = big ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
    } else if (ec != std::errc()) {
      pos_ = start;
      fail("Expecting value");
    }
    return Json(dv);
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  // Index of the next unread byte, at most s_.size(); equality means the end of the text, so it is
  // compared with the size before indexing.
  std::size_t pos_ = 0;
};

// Strips ASCII blanks only and returns a view into the argument, valid only as long as the
// argument's text is.
std::string_view strip_blanks(std::string_view s) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  write_value(out, value, options, 0);
  return out;
}

// Leaves ensure_ascii at its default, so non-ASCII text is written as it is.
std::string dumps(const Json& value, int indent) { return dumps(value, DumpOptions{.indent = indent}); }

Json loads(std::string_view text) { return Parser(text).parse_document(); }

// Decodes each sequence and then checks the code point, since well-placed continuation bytes alone
// do not rule out overlong forms or surrogates.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) { ++i; continue; }
    int extra;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and those above F4 only code
    // points past U+10FFFF, so both are refused at once.
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
    else return false;
    if (i + static_cast<std::size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below the three-byte minimum
    // of 0x800, and ED A0 80 decodes to the surrogate U+D800.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// --------------------------------------------------------------- conversions

std::string py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "bytes";
  }
}

// Collects the sign and digits without underscores, then converts them. Text that is no integer
// gives nullopt, but a well-formed integer outside int64 throws ValueError, so callers must expect
// both outcomes.
std::optional<std::int64_t> parse_py_int(std::string_view text) {
  std::string_view s = strip_blanks(text);
  std::string digits;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // A plus sign is dropped because from_chars does not accept one.
    if (s[0] == '-') digits.push_back('-');
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i]));
    if (digit) {
      // Underscores are skipped only between two digits: "1_000" gives 1000, while "_1", "1_" and
      // "1__0" give nullopt.
      digits.push_back(s[i]);
    } else if (s[i] == '_' && !digits.empty() && digits.back() != '-' && i + 1 < s.size() &&
               std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc() && p == digits.data() + digits.size()) return out;
  if (ec == std::errc::result_out_of_range) throw ValueError("integer out of range: " + std::string(s));
  return std::nullopt;
}

std::int64_t to_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ValueError("integer out of range: " + std::to_string(u));
      }
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // NaN must be caught before the range test, because its comparisons are false and it would
      // reach the cast.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // The limits are 2^63 and -2^63, both exact as doubles. The int64 maximum is not, hence >=
      // at the top, while -2^63 itself is valid. Casting a value outside the range would be
      // undefined behavior.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        throw ValueError("integer out of range: " + float_repr(d));
      }
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::string: {
      if (auto i = parse_py_int(v.get_ref<const std::string&>())) return *i;
      throw ValueError("invalid literal for int() with base 10: " + repr_prefix(v.get_ref<const std::string&>()));
    }
    default:
      throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                      py_type_name(v) + "'");
  }
}

// Checks the form itself and leaves only the conversion to from_chars, whose grammar differs from
// Python's: it takes no underscores and no leading plus.
std::optional<double> parse_py_float(std::string_view raw) {
  std::string_view s = strip_blanks(raw);
  if (s.empty()) return std::nullopt;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view body = lower;
  bool neg = false;
  // The sign is set aside here and applied to the final result. A second sign, as in "+-5", stays
  // in the mantissa and is refused below.
  if (body[0] == '+' || body[0] == '-') { neg = body[0] == '-'; body.remove_prefix(1); }
  // The words are compared before the character filter, which would reject their letters.
  if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // Decimal: digits with optional single underscores between them, optional
  // fraction, optional exponent.
  std::string clean;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      if (i == 0 || i + 1 >= body.size() || !std::isdigit(static_cast<unsigned char>(body[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(body[i + 1]))) {
        return std::nullopt;
      }
      continue;
    }
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
    clean.push_back(c);
  }
  // Python accepts "5." and ".5" but not "." or "e5".
  const auto epos = clean.find('e');
  // Without an exponent epos is npos and substr takes the whole text.
  const std::string mant = clean.substr(0, epos);
  if (mant.empty() || mant == "." || mant.find_first_of("+-") != std::string::npos ||
      std::count(mant.begin(), mant.end(), '.') > 1) {
    return std::nullopt;
  }
  if (epos != std::string::npos) {
    std::string_view ex = std::string_view(clean).substr(epos + 1);
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    // Requires pure digits after the optional sign, so "1e", "1e+" and "1e2e3" all give nullopt.
    if (ex.empty() || ex.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  std::string text = clean;
  // Turns ".5" into "0.5" before the conversion.
  if (text[0] == '.') text.insert(text.begin(), '0');
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    const bool big = epos == std::string::npos || clean[epos + 1] != '-';
    d = big ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || p != text.data() + text.size()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

// Integers beyond 2^53 may lose their low digits, since a double holds 53 significant bits.
double to_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      if (auto d = parse_py_float(v.get_ref<const std::string&>())) return *d;
      throw ValueError("could not convert string to float: " + repr_prefix(v.get_ref<const std::string&>()));
    }
    default:
      throw TypeError("float() argument must be a string or a real number, not '" + py_type_name(v) + "'");
  }
}

// Unlike dumps, this gives Python's spelling: True, False and None, and a string without quotes at
// the top level. Arrays and objects go through repr.
std::string to_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return float_repr(v.get<double>());
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::null: return "None";
    default: return repr(v);
  }
}

// Tests the value, not its text: the strings "0" and "false" are true because they are not empty.
// NaN is true as well, since it differs from 0.0.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

Json list_copy(const Json& v) {
  if (v.is_array()) return v;
  Json out = Json::array();
  if (v.is_string()) {
    // One element per character (code point), as Python's list(str).
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The lead byte alone sets the length, so C3 A9 forms one item; a stray continuation byte
      // becomes an item of its own.
      std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // Clamps a sequence cut off at the end of the text. The length is at least 1, so the loop
      // always advances.
      len = std::min(len, s.size() - i);
      out.push_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  if (v.is_object()) {
    for (const auto& [key, _] : v.items()) out.push_back(key);
    return out;
  }
  throw TypeError("'" + py_type_name(v) + "' object is not iterable");
}

Json object_copy(const Json& v) {
  if (v.is_object()) return v;
  throw TypeError("'" + py_type_name(v) + "' object is not a mapping");
}

void require_object(const Json& v, std::string_view name) {
  if (!v.is_object()) {
    throw TypeError(fmt::format("{} must be a dict, got {}", name, py_type_name(v)));
  }
}

const Json* find(const Json& obj, std::string_view key) {
  // A value that is not an object counts as having no members, so require reports KeyError for it
  // rather than TypeError.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Points into obj, so it lives no longer than obj does. Adding or removing members can
  // invalidate it, as ordered_json keeps them in a vector.
  return it == obj.end() ? nullptr : &*it;
}

// The reference refers into obj under the same limits as find's pointer; binding it to a member of
// a temporary leaves it dangling.
const Json& require(const Json& obj, std::string_view key) {
  if (const Json* v = find(obj, key)) return *v;
  throw KeyError(std::string(key));
}

}  // namespace qorv::core
