// JSON values, text form and value conversions shared by every stored record.
//
// Values are nlohmann::ordered_json (insertion-ordered objects). The writer
// and reader are our own: the stored text form (", " and ": " separators,
// float repr with "." or exponent, bare NaN/Infinity) and the reader's
// acceptance of NaN/Infinity/-Infinity differ from nlohmann's dump/parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qorv::core {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  // Negative: one line. Zero or more: one member per line, this many spaces
  // deeper per level.
  int indent = -1;
  // Write every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF).
  bool ensure_ascii = false;
};

std::string dumps(const Json& value, const DumpOptions& options = {});
std::string dumps(const Json& value, int indent);

// Parses any JSON text plus the bare words NaN, Infinity and -Infinity,
// keeping key order. Integers that fit int64 stay integers, larger ones
// become unsigned or real; numbers with a fraction or exponent are reals.
// Malformed text raises ValueError; nesting is bounded.
Json loads(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// --- value conversions of stored records --------------------------------
// Integer: ints unchanged, reals truncated toward zero, true/false 1/0, text
// holding a decimal integer (sign, surrounding blanks) parsed; other text
// ValueError; null/array/object TypeError.
std::int64_t to_int(const Json& v);
// Real: reals unchanged, ints to nearest, true/false 1.0/0.0, decimal text or
// inf/infinity/nan (any case, optional sign) parsed; other text ValueError;
// null/array/object TypeError.
double to_float(const Json& v);
// Text: text unchanged, integers as decimal digits, other kinds in their
// Python str() form.
std::string to_text(const Json& v);
// Truth: false, null, 0, 0.0, "", [] and {} are false; all else true.
bool truthy(const Json& v);
// List copy: array -> same items; text -> its characters; object -> its keys;
// numbers, booleans and null raise TypeError.
Json list_copy(const Json& v);
// Object copy: an object unchanged in order; anything else TypeError.
Json object_copy(const Json& v);

// Python float() / int() of a text: surrounding blanks, sign, underscores
// between digits; nullopt when the text holds no such number.
std::optional<double> parse_py_float(std::string_view text);
std::optional<std::int64_t> parse_py_int(std::string_view text);

// Record helpers.
// TypeError "<name> must be a dict, got <type>" unless `v` is an object.
void require_object(const Json& v, std::string_view name);
// The member or nullptr when absent.
const Json* find(const Json& obj, std::string_view key);
// The member, or KeyError(key) when absent.
const Json& require(const Json& obj, std::string_view key);
// The Python type name of a JSON value ("dict", "list", "str", "int",
// "float", "bool", "NoneType").
std::string py_type_name(const Json& v);

// True for JSON integers (signed or unsigned), false for reals.
inline bool is_int(const Json& v) { return v.is_number_integer(); }

}  // namespace qorv::core
