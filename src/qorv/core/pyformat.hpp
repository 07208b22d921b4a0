// Python text forms used by messages and reports: the quoted form (repr) of
// texts, numbers, lists and None, the float repr, printf-style numbers,
// thousands grouping and round-half-to-even.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qorv/core/json.hpp"

namespace qorv::core {

// Shortest text that reads back to the same double, always with "." or an
// exponent; exponent form below 1e-4 and from 1e16, exponent signed with at
// least two digits; "nan", "inf", "-inf" for non-finite values (Python repr).
std::string float_repr(double x);
// A real in a message or log line: the shortest text that reads back as x
// once x is rounded to 15 significant digits, the most every decimal keeps
// through a double. A value read from a decimal text prints as that text;
// arithmetic noise does not show (0.002 - 0.00005 prints as 0.00195, where
// float_repr gives 0.0019500000000000001). Stored and exchanged texts (JSON,
// YAML) keep float_repr, which reads back exactly.
std::string float_text(double x);
// As float_repr but the JSON writer's non-finite words: NaN, Infinity, -Infinity.
std::string json_float(double x);

// Quoted form of a text: 'lat', "it's", escapes as Python's repr.
std::string repr_str(std::string_view s);
// A text as a line shows it bare: every character repr_str would escape
// but the quotes and the backslash (a control such as ESC, a line break, a
// byte that is no UTF-8) escaped as it escapes it ("\x1b", "\n", "\xff"),
// so nothing read from a file reaches a terminal as a control sequence or
// breaks a line. Every text from outside printed bare goes through it.
std::string escaped_text(std::string_view s);
// repr_str of at most the first `max_bytes` bytes of a text from outside
// (cut at a character boundary), followed by "... (N bytes)" when cut, so a
// corrupted length cannot put a whole file into one message.
std::string repr_prefix(std::string_view s, std::size_t max_bytes = 80);
// The same for a value read from a document: a text as above; any other
// value as repr, cut after `max_bytes` bytes of it the same way. (A template,
// so a text argument never converts to Json.)
namespace detail {
std::string repr_json_prefix(const Json& v, std::size_t max_bytes);
}
template <class J>
  requires std::same_as<J, Json>
std::string repr_prefix(const J& v, std::size_t max_bytes = 80) {
  return detail::repr_json_prefix(v, max_bytes);
}
// The repr of a list of names from outside, cut as repr_prefix cuts texts:
// whole when it takes at most `max_bytes`, else the whole names that fit
// (each itself cut by repr_prefix), then ", ...]" and "(N <noun>)", so a
// file with thousands of names cannot put them all into one line.
std::string repr_list_prefix(const std::vector<std::string>& items, std::string_view noun,
                             std::size_t max_bytes = 200);
// A text from outside written bare, where a message gives it unquoted
// ("Unsupported quantization mode: int4"), cut as repr_prefix cuts and
// escaped as escaped_text escapes.
std::string text_prefix(std::string_view s, std::size_t max_bytes = 80);
// The JSON text of a value from outside (core::dumps), cut as repr_prefix
// cuts: `[1, 2]` whole, a longer text to its first `max_bytes` bytes and
// "... (N bytes)".
std::string dumps_prefix(const Json& v, std::size_t max_bytes = 80);
// Quoted form of a JSON value: text quoted, integers decimal, reals by
// float_repr, True/False/None, lists and objects as Python shows them.
std::string repr(const Json& v);
std::string repr(std::int64_t v);
std::string repr(double v);
std::string repr(bool v);
std::string repr(std::string_view v);
inline std::string repr(const char* v) { return repr_str(v); }
std::string repr(const std::vector<std::string>& v);
std::string repr(const std::vector<std::int64_t>& v);
std::string repr(const std::vector<double>& v);

// Python str() of a float: same as repr.
inline std::string py_str(double x) { return float_repr(x); }

// printf "%.Nf" (correctly rounded, as Python's % operator).
std::string fixed(double x, int decimals);
// fixed for a line, except a value of 1e16 or more in magnitude, whose
// fixed form runs to hundreds of digits (1e308): there float_text's form
// (1e+308), so a figure read from a file never makes a line of any length.
std::string fixed_text(double x, int decimals);
// As fixed_text, except a value that is not zero but under 10^-decimals in
// magnitude, which fixed would show as (nearly) zero: there `decimals`
// significant digits, "%.Ng" (3e-09, 5.65e-09), so a log line never reads
// 0.0000 for values that are not 0.
std::string fixed_or_significant(double x, int decimals);
// "{:,}" of an integer: 1234567 -> "1,234,567".
std::string group_thousands(std::int64_t v);
// "{:,.Nf}" of a real.
std::string group_thousands(double v, int decimals);
// Python's round(x): half to even on the exact binary value.
double round_half_even(double x);
// Python's round(x, ndigits) for ndigits >= 0.
double round_half_even(double x, int ndigits);

}  // namespace qorv::core
